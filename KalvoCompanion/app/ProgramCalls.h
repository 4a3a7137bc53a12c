#pragma once

#include "KalvoCompanion/calls/IncomingCallController.h"
#include "KalvoCompanion/calls/PeerConnectionClient.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/calls/WebRTCManager.h"
#include "KalvoCompanion/calls/WebRTCOutputViewController.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// The companion window's calls between users: the window's one call manager on a real peer
// connection, presence through it, the incoming-call panel, the outgoing call to a companion's
// owner and the call video in the content view. The window's controller follows the manager's
// published state itself (activity, remote media, the avatar's voice). Main thread.
class ProgramCalls : public QObject {
public:
    struct Dependencies {
        // The STUN/TURN servers from the configuration.
        std::vector<WebRTCClient::IceServer> iceServers;
        // The signed-in user as the caller; none when nobody is signed in (calls are not set up).
        std::function<std::optional<WebRTCSocketClient::User>()> callerInfo;
        // Makes each call's peer connection; libwebrtc with `peerConnection` when empty.
        WebRTCClientFactory makeWebRTCClient;
        // The libwebrtc peer connections' options (the default sound devices and camera when
        // empty); their camera follows `selectedVideoDevice`.
        PeerConnectionOptions peerConnection;
        // The camera chosen in the settings; the capture-device manager's when null.
        platform::Published<std::optional<CaptureDevice>>* selectedVideoDevice = nullptr;
        // What decides the call video's depth rendering on the 3D display (the window manager's
        // mode, the 3D view and depth effect settings, the accessories); the program's when null.
        DepthRenderingFollower::Sources depth;
        // The call video's depth side (pipeline handler, accessories); the process-wide ones when empty.
        DepthVideoRenderer::Options remoteDepth;
        // Shows and closes the incoming-call panel (the window manager's, filled in by the program).
        std::function<void(const WebRTCSocketClient::User&, IncomingCallController::ResolveCallHandler)>
            showIncomingCall;
        std::function<void(std::optional<IncomingCallController::Result>)> closeIncomingCallWindow;
        // Negotiates the signalling socket; the shared backend client when null.
        KalvoAPIClient* api = nullptr;
    };

    explicit ProgramCalls(Dependencies dependencies);
    ~ProgramCalls() override;

    // Once, with the window's controller: the caller, the signalling connection and the
    // incoming-call handler. Nothing without a caller.
    void setUp(LiveMentorViewController& controller);
    // Presence through this manager.
    void startPresence();
    bool isSetUp() const { return m_isSetUp; }

    WebRTCManager& manager() { return *m_manager; }
    WebRTCOutputViewController* outputViewController() const { return m_output; }

    // What the window's environment forwards.
    void startCall(const MentorInfoRef& mentor);
    void presentIncomingCall(const WebRTCManager::Call::Request& request);
    void resolveIncomingCall(IncomingCallController::Result result, const WebRTCManager::Call::Request& request);
    void attachWebRTCOutputView();
    bool detachWebRTCOutputView();
    void toggleLocalVideo();
    void setMicrophoneEnabled(bool enabled);
    void setRemoteVideoHidden(bool hidden);
    void setLocalVideoHidden(bool hidden);
    void setRemoteAudioDisabledIcon(bool displays, WindowMode mode);
    void closeIncomingCallWindow(IncomingCallResult result);

    // "Call started.", "Call declined with reason: busy." and so on.
    static QString describe(const WebRTCManager::CallResult& result);

private:
    class Provider;

    void logResult(const WebRTCManager::CallResult& result);
    void outgoingCallResult(const WebRTCManager::CallResult& result, const MentorInfoRef& called);
    void answeredCallResult(const WebRTCManager::CallResult& result);
    CallWindowWiring* wiring() const;
    // What the user is told of a camera that did not start.
    static QString cameraFailureText(std::exception_ptr error);
    // Tells the user what happened to the call (a modal alert on the companion window).
    void tellUser(const QString& message, const QString& details);
    void callLost(const std::optional<WebRTCSocketClient::User>& remote, WebRTCManager::Loss loss);
    DepthRenderingFollower::Sources depthSources() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    Dependencies m_dependencies;
    std::unique_ptr<WebRTCManager> m_manager;
    std::shared_ptr<Provider> m_provider;
    LiveMentorViewController* m_controller = nullptr;
    QPointer<WebRTCOutputViewController> m_output;
    std::vector<platform::Subscription> m_subscribers;
    bool m_isSetUp = false;
    platform::LifetimeGuard m_alive;
    platform::Logger m_logger { "MentorViewController" };
};

} // namespace kalvo
