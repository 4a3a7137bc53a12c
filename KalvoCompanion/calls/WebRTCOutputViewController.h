#pragma once

#include "KalvoCompanion/calls/CallVideoLayout.h"
#include "KalvoCompanion/calls/CallWindowWiring.h"
#include "KalvoCompanion/calls/WebRTCOutputView.h"
#include "KalvoCompanion/display3d/depth/DepthRenderingDecision.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "platform/core/Logger.h"
#include "platform/core/Subscription.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace kalvo {

class CallerAvatarView;

// The crossed-out microphone over the remote video: a dark circle with the symbol.
class DisabledMicrophoneIconView : public QWidget {
public:
    explicit DisabledMicrophoneIconView(int iconSize, QWidget* parent = nullptr);
    int iconSize() const { return m_iconSize; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_iconSize;
};

// The call as the companion window shows it: the remote video, a preview of the local camera, a
// spinner until the first remote frame, the remote person's placeholder while their camera is off
// and a badge while their microphone is off. Follows the call's state and the window's mode. Main
// thread; frames reach the two video views on the stack's threads and never touch widgets there.
class WebRTCOutputViewController : public QWidget, public CallVideoOutput {
public:
    struct Services {
        // The companion window's display mode; none without a companion window.
        platform::Published<WindowMode>* windowDisplayMode = nullptr;
        // The camera chosen in the settings.
        std::function<std::optional<CaptureDevice>()> selectedVideoDevice;
        // What decides whether the remote video goes to the 3D display's depth pipeline (the
        // display's mode, the 3D view setting, the connected accessories) and the depth effect
        // level. A change of the mode or the setting decides again; regular rendering when empty.
        DepthRenderingFollower::Sources depth;
        // The remote view's depth side (pipeline handler, accessories, level); the process-wide
        // ones when empty.
        DepthVideoRenderer::Options remoteDepth;
    };

    WebRTCOutputViewController(WebRTCManager& manager, Services services, QWidget* parent = nullptr);
    ~WebRTCOutputViewController() override;

    WebRTCOutputView* remoteView() const { return m_remoteView; }
    WebRTCOutputView* localView() const { return m_localView; }
    QWidget* localViewContainer() const { return m_localViewContainer; }
    SpinnerView* spinner() const { return m_spinner; }
    CallerAvatarView* avatarIconView() const { return m_avatarIcon; }
    DisabledMicrophoneIconView* remoteAudioDisabledIconView() const { return m_badge; }
    bool isSpinning() const;

    bool displaysRemoteVideoDisabledIcon = false;
    bool displaysRemoteAudioDisabledIcon = false;

    void updateLayout(std::optional<WindowMode> mode);
    void updateRemoteAudioDisabledIcon(std::optional<WindowMode> mode);

    void setDisplaysRemoteVideoDisabledIcon(bool displays) override { displaysRemoteVideoDisabledIcon = displays; }
    void updateRemoteVideoDisabledIcon() override;
    void updateRemoteRenderingMode() override;
    void stopRemoteDepthRendering() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateSpinner();
    void callStateDidChange(WebRTCManager::State state);
    bool wantsDepthRendering() const;
    void detachFromClient();
    std::optional<WindowMode> currentWindowDisplayMode() const;

    WebRTCManager& m_manager;
    Services m_services;
    WebRTCOutputView* m_remoteView;
    QWidget* m_localViewContainer;
    WebRTCOutputView* m_localView;
    SpinnerView* m_spinner;
    CallerAvatarView* m_avatarIcon;
    DisabledMicrophoneIconView* m_badge = nullptr;
    // The client whose tracks draw into the views.
    WebRTCClient* m_attachedClient = nullptr;
    std::vector<platform::Subscription> m_subscribers;
    std::unique_ptr<DepthRenderingFollower> m_depthFollower;
    platform::Logger m_logger { "WebRTCOutputViewController" };
};

} // namespace kalvo
