#pragma once

#include "CallPanelEnvironment.h"
#include "KalvoCompanion/calls/CallWindowWiring.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "MentorLiveSession.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

// The companion window's side of calls between users: the call buttons of the panel (end,
// microphone, camera, calling the companion's owner), the ring tones and the incoming-call window
// while a call rings, the call's video in the content view with its camera and media state, and
// the avatar that speaks with the caller's voice while their camera is off. Main thread, except
// the call's audio.
class CallPanelController : public CallWindowHost {
public:
    // What it needs of the window: the avatar's rendering and the application's icon over it.
    struct Window {
        std::function<void()> updateAvatarRenderingMode;
        std::function<void()> setAvatarRegularRendering;
        std::function<void()> showAppIconOverAvatar;
    };

    // `session` (the shown companion and its player) may be null and outlives the controller.
    CallPanelController(std::shared_ptr<CallPanelEnvironment> environment, MentorViewController& window,
        MentorLiveSession* session, CompanionButtonsController& buttons, Window hooks);
    ~CallPanelController() override;
    CallPanelController(const CallPanelController&) = delete;
    CallPanelController& operator=(const CallPanelController&) = delete;

    // The window's call manager; none without calls.
    WebRTCManager* manager() const { return m_environment->rtcManager(); }
    bool isCaller() const { return m_environment->isCaller(); }
    // Hooks the window to its call manager (once loaded); nothing without calls.
    void wireCalls();
    CallWindowWiring* callWiring() const { return m_callWiring.get(); }

    // The panel's buttons during a call.
    void endCall();
    // Before the program ends: the call ends as with the end button (a ringing one is declined),
    // so that its other side is told; completes once it has, or after a few seconds at most.
    QCoro::Task<> endCallBeforeQuit();
    void setCallMicrophoneMuted(bool muted);
    void toggleCallCamera();
    void callCompanionOwner();
    // The camera button is selected while the call's own camera is off.
    void updateCameraSelection();

    // The ring tones and the call's video as the activity changes.
    void ring();
    void stopRingbackIfCaller();
    void stopRinging();
    void attachCallOutput();
    void detachCallOutput();

    // The call's media.
    void handleLocalVideoChange(bool isLocalVideoEnabled);
    void handleRemoteVideoStateChange(WebRTCManager::MediaStatus::State state);
    void handleRemoteAudioStateChange(WebRTCManager::MediaStatus::State state);

    // The avatar with the caller's voice (a hot key flips it).
    void toggleRemoteAudioAvatarMode();
    bool animatesAvatarWithRemoteAudio() const;

    // CallWindowHost
    std::optional<QString> shownCompanionOwnerID() const override;
    void applyRemoteAudioAvatarMode() override;
    void updateAvatarRenderingMode() override;
    void setAvatarRegularRendering() override;
    void appendAvatarAudio(const platform::PcmBuffer& buffer) override;

private:
    enum class HangUp { none, declined, ended };
    HangUp hangUp();
    AvatarPlayback* player() const { return m_session ? m_session->playerView : nullptr; }
    WindowMode displayMode() const;

    std::shared_ptr<CallPanelEnvironment> m_environment;
    MentorViewController& m_window;
    MentorLiveSession* m_session;
    CompanionButtonsController& m_buttons;
    Window m_hooks;
    std::unique_ptr<CallWindowWiring> m_callWiring;
    bool m_animatesAvatarWithRemoteAudio = false;
    platform::Logger m_logger { "MentorViewController" };
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo
