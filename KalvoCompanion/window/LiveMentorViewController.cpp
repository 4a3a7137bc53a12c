#include "LiveMentorViewController.h"

#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"

#include <QEvent>
#include <QGridLayout>

namespace kalvo {

QString presenceLabel(PresenceStatus status)
{
    return signalling::displayText(status);
}

LiveMentorViewController::MentorMenuDataProvider::MentorMenuDataProvider(
    MentorWindowEnvironment& environment, Activity initial)
    : m_environment(environment)
{
    publishedActivity = initial;
}

void LiveMentorViewController::MentorMenuDataProvider::updateStatus(PresenceStatus status)
{
    m_environment.setOwnStatus(status);
}

UserStatusHandler& LiveMentorViewController::MentorMenuDataProvider::userStatusHandler()
{
    return UserStatusHandler::shared();
}

platform::Subscription LiveMentorViewController::MentorMenuDataProvider::subscribeActivity(
    std::function<void(Activity)> callback)
{
    return publishedActivity.subscribe([callback = std::move(callback)](const Activity& value) { callback(value); });
}

LiveMentorViewController::Activity LiveMentorViewController::MentorMenuDataProvider::activity() const
{
    return publishedActivity.value();
}

LiveMentorViewController::LiveMentorViewController(
    std::shared_ptr<MentorWindowEnvironment> environment, std::unique_ptr<MentorLiveSession> session, QObject* parent)
    : LiveMentorViewController(std::move(environment), session.get(), parent)
{
    m_view = new QWidget;
    m_contentView = new LiveMentorContentView(std::move(session), m_view);
    auto* layout = new QGridLayout(m_view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_contentView, 0, 0);
    m_contentView->setPanelControllers(m_buttonsController.get(), m_navigationController.get());
}

LiveMentorViewController::LiveMentorViewController(
    std::shared_ptr<MentorWindowEnvironment> environment, MentorLiveSession* session, QObject* parent)
    : MentorViewController(parent)
    , m_environment(std::move(environment))
    , m_session(session)
{
    m_menuDataProvider = std::make_shared<MentorMenuDataProvider>(*m_environment, m_activity);
    setUpPanelControllers();
    m_canvasButtonUnlockTimer.setSingleShot(true);
    m_canvasButtonUnlockTimer.setInterval(canvasUnlockDelayMs);
    QObject::connect(&m_canvasButtonUnlockTimer, &QTimer::timeout, this, [this] { isCanvasEnabled = true; });
    bindLiveSessionCallbacks();
    setUpContentCapture();
}

LiveMentorViewController::~LiveMentorViewController()
{
    m_alive.reset();
    if (m_session) {
        m_session->onApiClientConnect = nullptr;
        m_session->onConnectionError = nullptr;
        m_session->onUpdateTranscript = nullptr;
        m_session->onCanvasGenerationStateChanged = nullptr;
        m_session->buttonsController = nullptr;
    }
    // The content view (and with it the session) may sit in the 3D display window by now.
    if (m_contentView)
        delete m_contentView.data();
    if (m_view)
        delete m_view.data();
}

QString LiveMentorViewController::toString(Activity activity)
{
    switch (activity) {
    case Activity::idle:
        return QStringLiteral("idle");
    case Activity::talkingToMentor:
        return QStringLiteral("talkingToMentor");
    case Activity::initiatingCall:
        return QStringLiteral("initiatingCall");
    case Activity::preparingCall:
        return QStringLiteral("preparingCall");
    case Activity::talkingToUser:
        return QStringLiteral("talkingToUser");
    case Activity::finishingCall:
        return QStringLiteral("finishingCall");
    }
    return {};
}

LiveMentorViewController::Activity LiveMentorViewController::activityFor(CallState state)
{
    switch (state) {
    case CallState::idle:
        return Activity::idle;
    case CallState::calling:
        return Activity::initiatingCall;
    case CallState::negotiating:
        return Activity::preparingCall;
    case CallState::connected:
        return Activity::talkingToUser;
    case CallState::terminating:
    case CallState::failed:
        return Activity::finishingCall;
    }
    return Activity::idle;
}

MentorInfoRef LiveMentorViewController::mentor() const
{
    return m_session ? m_session->mentor : nullptr;
}

void LiveMentorViewController::runDetached(QCoro::Task<> task)
{
    m_interruptTask.start(
        [](platform::CancelToken, QCoro::Task<> inner) -> QCoro::Task<> { return inner; }, std::move(task));
}

void LiveMentorViewController::setActivity(Activity activity)
{
    if (activity == m_activity)
        return;
    const Activity old = m_activity;
    m_activity = activity;
    activityDidChange();
    m_logger.logDebug(QStringLiteral("ACTIVITY: %1 > %2").arg(toString(old), toString(activity)));
    enterActivity(old, activity);
    // The download check runs after this change has settled, so it sees the latest activity.
    auto alive = m_alive.token();
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (!alive.expired())
                queueShownMentorDownloadIfNeeded();
        },
        Qt::QueuedConnection);
}

void LiveMentorViewController::activityDidChange()
{
    if (m_menuDataProvider)
        m_menuDataProvider->publishedActivity = m_activity;
    updatePanelModes(m_activeUser);
    if (isSessionActivity(m_activity))
        m_environment->enableSleepPrevention(QString::fromLatin1(sleepPreventionReason));
    else
        m_environment->disableSleepPrevention();
}

void LiveMentorViewController::enterActivity(Activity old, Activity current)
{
    MentorWindowEnvironment& environment = *m_environment;
    const MentorInfoRef shown = mentor();
    switch (current) {
    case Activity::idle: {
        stopContentCapture();
        auto alive = m_alive.token();
        QMetaObject::invokeMethod(
            this,
            [this, alive] {
                if (!alive.expired() && m_activity == Activity::idle && m_environment->isHoveringOverRelevantView())
                    m_environment->showRadialMenu();
            },
            Qt::QueuedConnection);
        environment.startIdleObserver();
        environment.setOwnStatus(PresenceStatus::online);
        if (old == Activity::initiatingCall && environment.isCaller())
            environment.stopRingbackSound();
        if (shown && m_currentCallStartTime) {
            const qint64 duration = m_currentCallStartTime->secsTo(environment.now());
            if (old == Activity::talkingToMentor) {
                environment.recordEvent(QStringLiteral("regular_session_ended"), shown, duration);
            } else if (old == Activity::finishingCall || old == Activity::talkingToUser) {
                environment.recordEvent(QStringLiteral("call_session_ended"), nullptr, duration);
            }
        }
        m_currentCallStartTime.reset();
        if (isCallActivity(old)) {
            // A call that ends before it connected leaves a voice session behind it: stop that
            // too, so the window never shows idle over a running session, and give the
            // microphone back (it was zeroed while the call rang).
            if (m_sessionSocket || (m_session && m_session->kalvoLiveAPIClient()))
                stopSession(StopReason::finishingCompanionSession);
            else if (m_session)
                m_session->audioEngine().isMicMuteBuffers = false;
        }
        break;
    }
    case Activity::talkingToMentor:
        environment.setOwnStatus(PresenceStatus::busy);
        environment.hideRadialMenu();
        environment.stopIdleTimer(true);
        environment.restartIdleTimer();
        if (!contentView() || contentView()->windowDisplayMode() != WindowMode::external)
            environment.deminiaturizeWindow();
        if (shown) {
            environment.recordEvent(QStringLiteral("regular_session_started"), shown, std::nullopt);
            m_currentCallStartTime = environment.now();
        }
        break;
    case Activity::initiatingCall:
        environment.hideRadialMenu();
        environment.setOwnStatus(PresenceStatus::busy);
        if (environment.isCaller()) {
            m_logger.logDebug(QStringLiteral("Interrupting mentor…"));
            if (m_session) {
                runDetached(m_session->interruptAssistant());
                m_session->audioEngine().isMicMuteBuffers = true;
            }
            if (!environment.isRingbackSoundActive())
                environment.startRingbackSound();
        } else {
            if (!environment.isIncomingCallSoundActive())
                environment.startIncomingCallSound();
            environment.requestUserAttention();
        }
        break;
    case Activity::preparingCall:
        environment.attachCallOutputView();
        stopSession(StopReason::startingWebRTCCall);
        environment.setOwnStatus(PresenceStatus::busy);
        if (environment.isCaller())
            environment.stopRingbackSound();
        environment.setIdleModeActive(false);
        environment.stopIdleObserver();
        break;
    case Activity::talkingToUser:
        environment.setOwnStatus(PresenceStatus::busy);
        if (!contentView() || contentView()->windowDisplayMode() != WindowMode::external)
            environment.deminiaturizeWindow();
        environment.recordEvent(QStringLiteral("call_session_started"), nullptr, std::nullopt);
        m_currentCallStartTime = environment.now();
        break;
    case Activity::finishingCall:
        if (old == Activity::idle || old == Activity::initiatingCall) {
            if (environment.isCaller())
                environment.stopRingbackSound();
            else
                environment.closeIncomingCallWindow(IncomingCallResult::declinedByRemote);
        } else if (old == Activity::preparingCall || old == Activity::talkingToUser) {
            environment.detachCallOutputView();
            updateActiveUser(shown);
            AvatarPlayback* player = m_session ? m_session->playerView : nullptr;
            if (shown && shown->cache && shown->cache->isValid() && player && player->isPaused() && player->hasCache())
                player->resume();
        }
        break;
    }
}

void LiveMentorViewController::updatePanelModes(const std::optional<UserInfoModel>& userInfo)
{
    std::optional<UserInfoModel> person = userInfo;
    if (person)
        person->status = m_environment->remoteStatus(person->userID.value_or(QStringLiteral("Unknown")));
    using Mode = CompanionButtonsController::Mode;
    Mode mode = Mode::initial(person ? person->isRealUser : false);
    if (isCallActivity(m_activity))
        mode = Mode::webRTCCall();
    else if (m_activity == Activity::talkingToMentor)
        mode = Mode::mentorSession();
    m_buttonsController->currentMode = mode;
    m_navigationController->currentMode = mode;
    if (person) {
        if (m_activeUser && userInfo && m_activeUser->userID == userInfo->userID)
            m_activeUser->status = person->status;
        m_navigationController->userInfo = std::make_shared<UserInfoModel>(*person);
    }
}

void LiveMentorViewController::updateActiveUser(const MentorInfoRef& companion)
{
    if (!companion) {
        m_activeUser.reset();
        updatePanelModes(std::nullopt);
        return;
    }
    UserInfoModel person(companion->details.userId,
        companion->details.firstName + QLatin1Char(' ') + companion->details.lastName, companion->details.jobTitle,
        std::nullopt);
    person.status = m_environment->remoteStatus(person.userID.value_or(QStringLiteral("Unknown")));
    m_activeUser = person;
    updatePanelModes(m_activeUser);
}

void LiveMentorViewController::stopSession(StopReason reason)
{
    m_logger.logDebug(QStringLiteral("Stopping session… Reason: %1.").arg(kalvo::toString(reason)));
    if (contentView())
        contentView()->stopLiveSession(reason);
    else if (m_session)
        m_session->stopLiveSession(reason);
    if (m_session) {
        if (reason != StopReason::finishingCompanionSession && m_session->playerView)
            m_session->playerView->pause();
        m_session->generationTask().cancel();
    }
    if (m_sessionSocket) {
        m_sessionSocket->disconnect();
        m_sessionSocket.reset();
    }
    m_sessionSocketConnectionTask.cancel();
    if (!isCallActivity(m_activity)) {
        setActivity(Activity::idle);
        resetMicrophoneMute();
    }
}

void LiveMentorViewController::resetMicrophoneMute()
{
    if (m_session) {
        AudioEngine& engine = m_session->audioEngine();
        engine.isMutedByUser = false;
        m_session->isVoiceProcessingInputMuted = false;
        engine.isMicMuteBuffers = false;
    }
    m_buttonsController->isMuteSelected = false;
}

void LiveMentorViewController::handleEndButton()
{
    if (!isCallActivity(m_activity)) {
        if (m_activity == Activity::talkingToMentor) {
            m_environment->recordEvent(QStringLiteral("regular_session_end_btn_clicked"), nullptr, std::nullopt);
            stopSession(StopReason::finishingCompanionSession);
        } else {
            setActivity(Activity::idle);
        }
        return;
    }
    const CallState state = m_environment->callState();
    if (state != CallState::calling && state != CallState::negotiating && state != CallState::connected)
        return;
    if (!m_environment->isCaller() && state == CallState::calling) {
        m_environment->closeIncomingCallWindow(IncomingCallResult::decline);
        return;
    }
    m_environment->endCall();
    m_environment->recordEvent(QStringLiteral("call_session_end_btn_clicked"), nullptr, std::nullopt);
}

void LiveMentorViewController::idleModeDidChange(bool isIdleModeActive)
{
    if (isIdleModeActive && m_activity == Activity::talkingToMentor)
        stopSession(StopReason::finishingCompanionSession);
}

void LiveMentorViewController::setUpPanelControllers()
{
    m_buttonsController = std::make_unique<CompanionButtonsController>();
    m_navigationController = std::make_unique<CompanionNavigationController>();
    m_buttonsController->setDelegate(this);
    m_navigationController->setDelegate(this);
    m_buttonsController->makeStatusProfileButton = [this] { return makeStatusProfileButton(); };
}

namespace {

// Reports the status/profile popover opening and closing to the buttons controller.
class PopoverWatcher : public QObject {
public:
    PopoverWatcher(QWidget* popover, CompanionButtonsController& controller)
        : QObject(popover)
        , m_controller(&controller)
    {
        popover->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (!m_controller)
            return false;
        if (event->type() == QEvent::Show)
            m_controller->popoverWillShow();
        else if (event->type() == QEvent::Hide)
            m_controller->popoverDidClose();
        return false;
    }

private:
    QPointer<CompanionButtonsController> m_controller;
};

} // namespace

QWidget* LiveMentorViewController::makeStatusProfileButton()
{
    auto* button = new CompanionStatusProfileViewButton(
        nullptr, m_environment->companionMenuState(), m_environment->companionMenuActions());
    button->viewModel().bind(m_menuDataProvider);
    new PopoverWatcher(button->popover(), *m_buttonsController);
    return button;
}

} // namespace kalvo
