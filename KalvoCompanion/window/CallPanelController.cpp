#include "CallPanelController.h"

#include "platform/core/Async.h"

#include <QCoreApplication>

namespace kalvo {

namespace {

using MediaState = WebRTCManager::MediaStatus::State;

const char* mediaStateName(MediaState state)
{
    switch (state) {
    case MediaState::unknown:
        return "unknown";
    case MediaState::on:
        return "on";
    case MediaState::off:
        return "off";
    }
    return "unknown";
}

} // namespace

CallPanelController::CallPanelController(std::shared_ptr<CallPanelEnvironment> environment,
    MentorViewController& window, MentorLiveSession* session, CompanionButtonsController& buttons, Window hooks)
    : m_environment(std::move(environment))
    , m_window(window)
    , m_session(session)
    , m_buttons(buttons)
    , m_hooks(std::move(hooks))
{
}

CallPanelController::~CallPanelController()
{
    m_alive.reset();
}

void CallPanelController::wireCalls()
{
    if (WebRTCManager* manager = m_environment->rtcManager())
        m_callWiring = std::make_unique<CallWindowWiring>(*manager, *this);
}

WindowMode CallPanelController::displayMode() const
{
    const MentorContentView* content = m_window.contentView();
    return content ? content->windowDisplayMode() : WindowMode::compact;
}

CallPanelController::HangUp CallPanelController::hangUp()
{
    const CallState state = m_environment->callState();
    if (state != CallState::calling && state != CallState::negotiating && state != CallState::connected)
        return HangUp::none;
    if (!m_environment->isCaller() && state == CallState::calling) {
        m_environment->closeIncomingCallWindow(IncomingCallResult::decline);
        return HangUp::declined;
    }
    m_environment->endCall();
    return HangUp::ended;
}

void CallPanelController::endCall()
{
    if (hangUp() == HangUp::ended)
        m_environment->recordEvent(QStringLiteral("call_session_end_btn_clicked"), nullptr, std::nullopt);
}

QCoro::Task<> CallPanelController::endCallBeforeQuit()
{
    if (hangUp() == HangUp::none)
        co_return;
    auto alive = m_alive.token();
    for (int waited = 0; waited < 60; ++waited) {
        co_await platform::sleepFor(std::chrono::milliseconds(50));
        if (alive.expired() || m_environment->callState() == CallState::idle)
            co_return;
    }
    m_logger.logError(QStringLiteral("The call was still ending when the program quit."));
}

void CallPanelController::setCallMicrophoneMuted(bool muted)
{
    if (MentorViewController::isCallActivity(m_window.activity()))
        m_environment->setCallMicrophoneEnabled(!muted);
    m_buttons.isRtcMuteSelected = muted;
    m_environment->recordEvent(QStringLiteral("call_session_mute_btn_clicked"), nullptr, std::nullopt);
}

void CallPanelController::toggleCallCamera()
{
    m_environment->toggleLocalVideo();
    if (m_window.activity() == MentorViewController::Activity::talkingToUser)
        m_environment->recordEvent(QStringLiteral("call_session_camera_btn_clicked"), nullptr, std::nullopt);
}

void CallPanelController::callCompanionOwner()
{
    const MentorInfoRef shown = m_session ? m_session->mentor : nullptr;
    if (shown && m_environment->callState() == CallState::idle)
        m_environment->startCall(shown);
}

void CallPanelController::updateCameraSelection()
{
    const WebRTCManager* manager = m_environment->rtcManager();
    if (!manager)
        return;
    const WebRTCManager::State state = manager->state.value();
    if (MentorViewController::isCallActivity(m_window.activity()) || state == WebRTCManager::State::negotiating
        || state == WebRTCManager::State::connected) {
        m_buttons.isCameraSelected = !manager->isLocalVideoEnabled.value();
        // Also when the value stays: a click on the button has flipped its look meanwhile.
        m_buttons.setSelected(m_buttons.isCameraSelected(), CompanionButtonsController::Toggle::cameraButton);
    }
}

void CallPanelController::ring()
{
    if (m_environment->isCaller()) {
        if (!m_environment->isRingbackSoundActive())
            m_environment->startRingbackSound();
        return;
    }
    if (!m_environment->isIncomingCallSoundActive())
        m_environment->startIncomingCallSound();
    m_environment->requestUserAttention();
}

void CallPanelController::stopRingbackIfCaller()
{
    if (m_environment->isCaller())
        m_environment->stopRingbackSound();
}

void CallPanelController::stopRinging()
{
    if (m_environment->isCaller())
        m_environment->stopRingbackSound();
    else
        m_environment->closeIncomingCallWindow(IncomingCallResult::declinedByRemote);
}

void CallPanelController::attachCallOutput()
{
    m_environment->attachCallOutputView();
}

void CallPanelController::detachCallOutput()
{
    m_environment->detachCallOutputView();
}

void CallPanelController::handleLocalVideoChange(bool isLocalVideoEnabled)
{
    if (m_environment->hasCallOutputView())
        m_environment->setLocalVideoHidden(!(isLocalVideoEnabled && displayMode() != WindowMode::external));
    updateCameraSelection();
}

void CallPanelController::handleRemoteVideoStateChange(MediaState state)
{
    if (m_callWiring)
        m_callWiring->remoteVideoStateDidChange(state);
    m_logger.logDebug(QStringLiteral("Remote RTC video state: %1.").arg(QLatin1String(mediaStateName(state))));
}

void CallPanelController::handleRemoteAudioStateChange(MediaState state)
{
    if (m_environment->hasCallOutputView())
        m_environment->setRemoteAudioDisabledIcon(state != MediaState::on, displayMode());
    m_logger.logDebug(QStringLiteral("Remote RTC audio state: %1.").arg(QLatin1String(mediaStateName(state))));
}

bool CallPanelController::animatesAvatarWithRemoteAudio() const
{
    return m_callWiring ? m_callWiring->animatesAvatarWithRemoteAudio.load() : m_animatesAvatarWithRemoteAudio;
}

void CallPanelController::toggleRemoteAudioAvatarMode()
{
    const bool flipped = !animatesAvatarWithRemoteAudio();
    m_animatesAvatarWithRemoteAudio = flipped;
    if (m_callWiring)
        m_callWiring->animatesAvatarWithRemoteAudio = flipped;
    applyRemoteAudioAvatarMode();
}

void CallPanelController::applyRemoteAudioAvatarMode()
{
    const bool animates = animatesAvatarWithRemoteAudio();
    if (m_environment->hasCallOutputView())
        m_environment->setRemoteVideoHidden(animates);
    AvatarPlayback* playback = player();
    if (!animates) {
        if (playback)
            playback->pause();
        return;
    }
    if (playback && playback->hasCache()) {
        if (playback->isPaused())
            playback->resume();
    } else if (m_hooks.showAppIconOverAvatar) {
        m_hooks.showAppIconOverAvatar();
    }
}

void CallPanelController::updateAvatarRenderingMode()
{
    if (m_hooks.updateAvatarRenderingMode)
        m_hooks.updateAvatarRenderingMode();
}

void CallPanelController::setAvatarRegularRendering()
{
    if (m_hooks.setAvatarRegularRendering)
        m_hooks.setAvatarRegularRendering();
}

std::optional<QString> CallPanelController::shownCompanionOwnerID() const
{
    const MentorInfoRef shown = m_session ? m_session->mentor : nullptr;
    return shown ? shown->details.userId : std::nullopt;
}

void CallPanelController::appendAvatarAudio(const platform::PcmBuffer& buffer)
{
    // The call's audio thread: the player is reached on the main thread, where it may change.
    // The application, not this controller, carries the call: the controller may be going.
    auto alive = m_alive.token();
    QMetaObject::invokeMethod(
        qApp,
        [this, alive, buffer] {
            if (!alive.expired() && player())
                player()->appendAudio(buffer);
        },
        Qt::QueuedConnection);
}

} // namespace kalvo
