#pragma once

#include "KalvoCompanion/calls/CallWindowWiring.h"
#include "KalvoCompanion/calls/IncomingCallController.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/calls/WebRTCManager.h"
#include "KalvoCompanion/calls/WebRTCOutputViewController.h"
#include "LiveMentorViewController.h"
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
// connection, the incoming-call panel, the outgoing call to a companion's owner, the call video in
// the content view and the avatar speaking with the remote voice while the remote camera is off.
// Main thread.
class ProgramCalls : public QObject, public CallWindowHost {
public:
    struct Dependencies {
        // The STUN/TURN servers from the configuration.
        std::vector<WebRTCClient::IceServer> iceServers;
        // The signed-in user as the caller; none when nobody is signed in (calls are not set up).
        std::function<std::optional<WebRTCSocketClient::User>()> callerInfo;
        // Makes each call's peer connection; libwebrtc on the default sound devices when empty.
        WebRTCClientFactory makeWebRTCClient;
        // The camera chosen in the settings.
        std::function<std::optional<CaptureDevice>()> selectedVideoDevice;
        // Shows the incoming-call panel; the window manager's when empty.
        std::function<void(const WebRTCSocketClient::User&, IncomingCallController::ResolveCallHandler)>
            showIncomingCall;
        std::function<void(std::optional<IncomingCallController::Result>)> closeIncomingCallWindow;
    };

    explicit ProgramCalls(Dependencies dependencies);
    ~ProgramCalls() override;

    // Once, with the window's controller: presence through this manager, the caller, the audio
    // route, the signalling connection and the incoming-call handler. Nothing without a caller.
    void setUp(LiveMentorViewController& controller);
    bool isSetUp() const { return m_isSetUp; }

    WebRTCManager& manager() { return *m_manager; }
    CallWindowWiring& wiring() { return *m_wiring; }
    WebRTCOutputViewController* outputViewController() const { return m_output; }

    // What the window's environment forwards.
    void startCall(const MentorInfoRef& mentor);
    void presentIncomingCall(const WebRTCManager::Call::Request& request);
    void resolveIncomingCall(IncomingCallController::Result result, const WebRTCManager::Call::Request& request);
    void attachWebRTCOutputView();
    bool detachWebRTCOutputView();
    void toggleLocalVideo();
    void closeIncomingCallWindow(IncomingCallResult result);

    // CallWindowHost.
    std::optional<QString> shownCompanionOwnerID() const override;
    void applyRemoteAudioAvatarMode() override;
    void updateAvatarRenderingMode() override;
    void setAvatarRegularRendering() override;
    void appendAvatarAudio(const platform::PcmBuffer& buffer) override;

    // "Call started.", "Call declined with reason: busy." and so on.
    static QString describe(const WebRTCManager::CallResult& result);

    // The avatar's player (the content view's when null).
    AvatarPlayback* avatarPlayback = nullptr;

private:
    class Provider;

    void logResult(const WebRTCManager::CallResult& result);
    void outgoingCallResult(const WebRTCManager::CallResult& result, const MentorInfoRef& called);
    void answeredCallResult(const WebRTCManager::CallResult& result);
    AvatarPlayback* player() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    Dependencies m_dependencies;
    std::unique_ptr<WebRTCManager> m_manager;
    std::unique_ptr<CallWindowWiring> m_wiring;
    std::shared_ptr<Provider> m_provider;
    LiveMentorViewController* m_controller = nullptr;
    QPointer<WebRTCOutputViewController> m_output;
    std::vector<platform::Subscription> m_subscribers;
    std::atomic<AvatarPlayback*> m_audioTarget { nullptr };
    bool m_isSetUp = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    platform::Logger m_logger { "MentorViewController" };
};

} // namespace kalvo
