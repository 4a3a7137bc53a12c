/*
 * Drives the companion window from a single activity value. Button presses, call states and
 * session requests end up in setActivity, which looks the change up in a table, stores the new
 * activity, refreshes the panel and sleep prevention, and then runs the effects listed for that
 * change. The feature controllers reach one another through callbacks that this class wires up,
 * and viewDidLoad subscribes them to the environment's and the call manager's published values.
 * Deferred and subscribed callbacks carry a lifetime token, because they can still fire while the
 * destructor is taking the features apart.
 */
#include "LiveMentorViewController.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "platform/core/NotificationCenter.h"

#include <QEvent>
#include <QGridLayout>

namespace kalvo {

// The delegated constructor gets the raw pointer while the unique_ptr still owns the session;
// ownership moves to the content view only in the body below. From then on m_session is valid as
// long as the content view lives.
LiveMentorViewController::LiveMentorViewController(
    std::shared_ptr<MentorWindowEnvironment> environment, std::unique_ptr<MentorLiveSession> session, QObject* parent)
    : LiveMentorViewController(std::move(environment), session.get(), parent)
{
    m_view = new QWidget;
    m_contentView = new LiveMentorContentView(std::move(session), m_view);
    auto* layout = new QGridLayout(m_view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_contentView, 0, 0);
    // Both controllers already exist, since the delegated constructor has run. They stay owned
    // here, and the destructor deletes the content view before they go.
    m_contentView->setPanelControllers(m_buttonsController.get(), m_navigationController.get());
}

// The environment must not be null: m_activityEnvironment is a reference bound to it. It is taken
// from the member because the parameter has been moved from by then, which relies on m_environment
// being declared first.
LiveMentorViewController::LiveMentorViewController(
    std::shared_ptr<MentorWindowEnvironment> environment, MentorLiveSession* session, QObject* parent)
    : MentorViewController(parent)
    , m_environment(std::move(environment))
    , m_activityEnvironment(*m_environment)
    , m_session(session)
{
    m_menuDataProvider = std::make_shared<MentorMenuDataProvider>(m_environment, m_activity);
    // The panel controllers come before the features because SharingController and
    // CallPanelController are constructed with a reference to the buttons controller.
    setUpPanelControllers();
    setUpFeatures();
    m_canvasButtonUnlockTimer.setSingleShot(true);
    m_canvasButtonUnlockTimer.setInterval(canvasUnlockDelayMs);
    QObject::connect(&m_canvasButtonUnlockTimer, &QTimer::timeout, this, [this] { isCanvasEnabled = true; });
    if (m_session) {
        // The session may be owned elsewhere and outlive this object, so its callback checks the
        // token before touching this.
        auto alive = m_alive.token();
        m_session->buttonsController = m_buttonsController.get();
        m_session->onCanvasGenerationStateChanged = [this, alive](bool isGenerating) {
            if (!alive.expired())
                handleCanvasGenerationStateChange(isGenerating);
        };
    }
}

LiveMentorViewController::~LiveMentorViewController()
{
    // Expiring the tokens first turns guarded callbacks into no-ops, so none of them reaches a
    // feature that has been reset below.
    m_alive.reset();
    // The features let go of the live session before the content view (and the session with it) goes.
    m_keysAndGestures.reset();
    // The features go in the reverse of the order in which setUpFeatures built them. The call
    // panel's callbacks use companions and downloads, and sharing's uses the session socket, so
    // those must still exist while the later ones are torn down.
    m_callPanel.reset();
    m_sharing.reset();
    m_sessionSocket.reset();
    m_downloads.reset();
    m_companions.reset();
    // A borrowed session lives on after this object, so the pointer and callback that lead back
    // here are cleared. An owned session is still alive at this point too, as the content view has
    // not been deleted yet.
    if (m_session) {
        m_session->onCanvasGenerationStateChanged = nullptr;
        m_session->buttonsController = nullptr;
    }
    // The content view (and with it the session) may sit in the 3D display window by now.
    if (m_contentView)
        delete m_contentView.data();
    // The QPointer reads null if the widget has already been deleted, which avoids a double
    // delete. If the content view was still a child of this widget, deleting it first has already
    // removed it from the children.
    if (m_view)
        delete m_view.data();
}

// Each callback looks its target up through the member when it is called, not when it is made.
// That lets companions refer to downloads before downloads exists, but no callback may be invoked
// before its target has been built.
void LiveMentorViewController::setUpFeatures()
{
    CompanionsController::Window companions;
    companions.startSession = [this](const MentorInfoRef& mentor) { startSession(mentor); };
    companions.stopSession = [this](StopReason reason) { stopSession(reason); };
    companions.updateActiveUser = [this](const MentorInfoRef& mentor) { updateActiveUser(mentor); };
    companions.startObservingDownloads = [this] { m_downloads->startObservingDownloads(); };
    companions.stopObservingDownloads = [this] { m_downloads->stopObservingDownloads(); };
    companions.hideDownloadProgress = [this] { m_downloads->hideDownloadProgress(); };
    m_companions = std::make_unique<CompanionsController>(m_environment, *this, m_session, std::move(companions));

    DownloadsController::Window downloads;
    downloads.performPostponedAction
        = [this](const MentorInfoRef& mentor) { return m_companions->performPostponedAction(mentor); };
    m_downloads = std::make_unique<DownloadsController>(m_environment, *this, m_session, std::move(downloads));

    SessionSocketController::Window socket;
    socket.reconnect = [this](const MentorInfoRef& mentor) { reconnectSession(mentor); };
    m_sessionSocket = std::make_unique<SessionSocketController>(m_environment, m_session, std::move(socket));

    SharingController::Window sharing;
    // The socket is fetched on each request, so sharing sees the current one after a reconnect and
    // not one captured at start-up.
    sharing.sessionSocket = [this] { return m_sessionSocket->sessionSocket(); };
    m_sharing = std::make_unique<SharingController>(
        m_environment, *this, m_session, *m_buttonsController, std::move(sharing));

    CallPanelController::Window calls;
    calls.updateAvatarRenderingMode = [this] { m_companions->updateAvatarRenderingMode(); };
    calls.setAvatarRegularRendering = [this] { m_companions->setAvatarRegularRendering(); };
    calls.showAppIconOverAvatar = [this] { m_downloads->showAppIcon(); };
    m_callPanel = std::make_unique<CallPanelController>(
        m_environment, *this, m_session, *m_buttonsController, std::move(calls));

    KeysAndGesturesController::Actions keys;
    keys.toggleMicrophoneMute = [this] { toggleMicrophoneMute(); };
    keys.showNextCompanion = [this] { m_companions->showNextCompanion(); };
    keys.showPreviousCompanion = [this] { m_companions->showPreviousCompanion(); };
    keys.selectMentor = [this](int index) { m_companions->selectMentor(index); };
    keys.toggleRemoteAudioAvatarMode = [this] { m_callPanel->toggleRemoteAudioAvatarMode(); };
    m_keysAndGestures = std::make_unique<KeysAndGesturesController>(m_environment, *this, std::move(keys));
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
    // Reached when the value matches no enumerator, which the cast from the call manager's own
    // state type in bindPublishers does not rule out.
    return Activity::idle;
}

MentorInfoRef LiveMentorViewController::mentor() const
{
    return m_session ? m_session->mentor : nullptr;
}

// Starts the task without waiting for it, so the remaining effects of a change run on. The wrapper
// ignores the cancel token it receives and simply hands back the inner task.
void LiveMentorViewController::runDetached(QCoro::Task<> task)
{
    m_interruptTask.start(
        [](platform::CancelToken, QCoro::Task<> inner) -> QCoro::Task<> { return inner; }, std::move(task));
}

void LiveMentorViewController::setActivity(Activity activity)
{
    const ActivityTransitions::Transition* transition = ActivityTransitions::find(m_activity, activity);
    // A refused change leaves everything as it was: no panel refresh, no effects and no download
    // check. Callers get no result and must read m_activity if it matters to them.
    if (!transition) {
        m_logger.logDebug(QStringLiteral("ACTIVITY: %1 > %2 refused").arg(toString(m_activity), toString(activity)));
        return;
    }
    const Activity old = m_activity;
    // The new value is stored before the effects run because they depend on it. When a session
    // gives way to a call, stopSessionForCall calls stopSession, which sees a call activity and so
    // does not switch the window to idle.
    m_activity = activity;
    activityDidChange();
    m_logger.logDebug(QStringLiteral("ACTIVITY: %1 > %2").arg(toString(old), toString(activity)));
    for (Effect effect : transition->effects)
        run(effect);
    // The download check runs after this change has settled, so it sees the latest activity.
    auto alive = m_alive.token();
    // Queued, so it runs from the event loop once the current call chain has returned, including
    // any nested setActivity started by an effect.
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (!alive.expired())
                m_downloads->queueShownMentorDownloadIfNeeded();
        },
        Qt::QueuedConnection);
}

void LiveMentorViewController::activityDidChange()
{
    if (m_menuDataProvider)
        m_menuDataProvider->publishedActivity = m_activity;
    // The person is unchanged, but the panel mode is derived from the activity and has to be
    // worked out again.
    updatePanelModes(m_activeUser);
    // A change from one session activity to another asks for sleep prevention again, so the
    // environment sees repeated enable calls without a disable in between.
    if (isSessionActivity(m_activity))
        m_activityEnvironment.enableSleepPrevention(QString::fromLatin1(sleepPreventionReason));
    else
        m_activityEnvironment.disableSleepPrevention();
}

// Carries out one effect of a change. Order within a table row matters: the two "ended" events
// need m_currentCallStartTime, so forgetStartTime has to come after them or they are not recorded.
void LiveMentorViewController::run(Effect effect)
{
    ActivityEnvironment& environment = m_activityEnvironment;
    const MentorInfoRef shown = mentor();
    switch (effect) {
    case Effect::stopScreenCapture:
        m_sharing->stopContentCapture();
        break;
    case Effect::showRadialMenuIfHovered: {
        auto alive = m_alive.token();
        // The check is put off until the change has settled and then tests the activity again,
        // since another change may have left idle in the meantime.
        QMetaObject::invokeMethod(
            this,
            [this, alive] {
                if (!alive.expired() && m_activity == Activity::idle
                    && m_activityEnvironment.isHoveringOverRelevantView())
                    m_activityEnvironment.showRadialMenu();
            },
            Qt::QueuedConnection);
        break;
    }
    case Effect::startIdleObserver:
        environment.startIdleObserver();
        break;
    case Effect::announceAvailable:
        m_sessionSocket->setOwnStatus(PresenceStatus::online);
        break;
    case Effect::announceBusy:
        m_sessionSocket->setOwnStatus(PresenceStatus::busy);
        break;
    case Effect::stopRingbackIfCaller:
        m_callPanel->stopRingbackIfCaller();
        break;
    case Effect::recordSessionEnded:
        // The last argument is the length in whole seconds: a session started at 10:00:00 and
        // ended at 10:02:05 reports 125. Without a shown companion or a start time there is no
        // event.
        if (shown && m_currentCallStartTime)
            environment.recordEvent(
                QStringLiteral("regular_session_ended"), shown, m_currentCallStartTime->secsTo(environment.now()));
        break;
    case Effect::recordCallEnded:
        if (shown && m_currentCallStartTime)
            environment.recordEvent(
                QStringLiteral("call_session_ended"), nullptr, m_currentCallStartTime->secsTo(environment.now()));
        break;
    case Effect::forgetStartTime:
        m_currentCallStartTime.reset();
        break;
    // A session counts as still running if it has a session socket or either live API client. Then
    // stopSession ends it and, outside a call, also clears the mute flags. Otherwise just the
    // buffer mute set by interruptCompanionIfCaller is lifted, and a mute chosen by the user
    // stays.
    case Effect::stopSessionLeftByCall:
        // The window never shows idle over a running session; the microphone was zeroed while
        // the call rang.
        if (m_sessionSocket->sessionSocket()
            || (m_session && (m_session->kalvoLiveAPIClient() || m_session->realtimeAPIClient())))
            stopSession(StopReason::finishingCompanionSession);
        else if (m_session)
            m_session->audioEngine().isMicMuteBuffers = false;
        break;
    case Effect::hideRadialMenu:
        environment.hideRadialMenu();
        break;
    case Effect::restartIdleTimer:
        environment.stopIdleTimer(true);
        environment.restartIdleTimer();
        break;
    case Effect::deminiaturizeWindow:
        // A window shown in external mode is left alone. Without a content view the mode is
        // unknown and the window is restored.
        if (!contentView() || contentView()->windowDisplayMode() != WindowMode::external)
            environment.deminiaturizeWindow();
        break;
    case Effect::recordSessionStarted:
        if (shown) {
            environment.recordEvent(QStringLiteral("regular_session_started"), shown, std::nullopt);
            // Sessions and calls share this one start time, so it belongs to whichever was
            // recorded last.
            m_currentCallStartTime = environment.now();
        }
        break;
    case Effect::interruptCompanionIfCaller:
        // On the receiving side nothing is interrupted here and the microphone buffers stay as
        // they are.
        if (!m_callPanel->isCaller())
            break;
        m_logger.logDebug(QStringLiteral("Interrupting mentor…"));
        if (m_session) {
            runDetached(m_session->interruptAssistant());
            // Stays set while the call is being placed; stopSessionLeftByCall or
            // resetMicrophoneMute clears it.
            m_session->audioEngine().isMicMuteBuffers = true;
        }
        break;
    case Effect::ring:
        m_callPanel->ring();
        break;
    case Effect::attachCallOutput:
        m_callPanel->attachCallOutput();
        break;
    case Effect::stopSessionForCall:
        // With this reason stopSession also pauses the avatar's playback, which restoreAvatar can
        // resume later.
        stopSession(StopReason::startingWebRTCCall);
        break;
    case Effect::leaveIdleMode:
        environment.setIdleModeActive(false);
        environment.stopIdleObserver();
        break;
    case Effect::recordCallStarted:
        environment.recordEvent(QStringLiteral("call_session_started"), nullptr, std::nullopt);
        m_currentCallStartTime = environment.now();
        break;
    case Effect::stopRinging:
        m_callPanel->stopRinging();
        break;
    case Effect::detachCallOutput:
        m_callPanel->detachCallOutput();
        break;
    case Effect::restoreAvatar: {
        // Puts the companion back in the panel in place of the call partner set by showActiveUser.
        // With no companion shown it clears the active user.
        updateActiveUser(shown);
        AvatarPlayback* player = m_session ? m_session->playerView : nullptr;
        if (shown && shown->cache && shown->cache->isValid() && player && player->isPaused() && player->hasCache())
            player->resume();
        break;
    }
    }
}

void LiveMentorViewController::handleCallStateChange(CallState state)
{
    // Indexed by the numeric value of the state, so the order and number of names must match
    // CallState. A new state needs its name here as well as a case in activityFor.
    static const char* const names[] = { "idle", "calling", "negotiating", "connected", "terminating", "failed" };
    m_logger.logDebug(QStringLiteral("WebRTC STATE: %1").arg(QLatin1String(names[static_cast<int>(state)])));
    setActivity(activityFor(state));
    // Runs even if the table refused the activity change, as the camera selection follows the call
    // and not the activity.
    m_callPanel->updateCameraSelection();
}

// Works on a copy, because callers often pass m_activeUser itself. The status is read afresh from
// the environment, so a stale one in the argument does no harm; a person without an ID is looked
// up as "Unknown".
void LiveMentorViewController::updatePanelModes(const std::optional<UserInfoModel>& userInfo)
{
    std::optional<UserInfoModel> person = userInfo;
    if (person)
        person->status = m_activityEnvironment.remoteStatus(person->userID.value_or(QStringLiteral("Unknown")));
    using Mode = CompanionButtonsController::Mode;
    // A call takes precedence over a companion session, and both over the initial mode, which
    // depends on whether the person is a real user. With no person it counts as not real.
    Mode mode = Mode::initial(person ? person->isRealUser : false);
    if (isCallActivity(m_activity))
        mode = Mode::webRTCCall();
    else if (m_activity == Activity::talkingToMentor)
        mode = Mode::mentorSession();
    m_buttonsController->currentMode = mode;
    m_navigationController->currentMode = mode;
    if (person) {
        // The fresh status is written back only if the argument is the active user; otherwise
        // m_activeUser would take on someone else's presence.
        if (m_activeUser && userInfo && m_activeUser->userID == userInfo->userID)
            m_activeUser->status = person->status;
        m_navigationController->userInfo = std::make_shared<UserInfoModel>(*person);
    }
}

// Makes the companion the panel's person, with first and last name joined by a space: "Ann" and
// "Lee" give "Ann Lee". Null clears the active user, and the mode then follows from the activity
// alone.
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
    person.status = m_activityEnvironment.remoteStatus(person.userID.value_or(QStringLiteral("Unknown")));
    m_activeUser = person;
    updatePanelModes(m_activeUser);
}

// Changes the panel's person but not the session's companion, so mentor() still returns the
// companion and restoreAvatar can bring it back.
void LiveMentorViewController::showActiveUser(const UserInfoModel& person)
{
    m_activeUser = person;
    updatePanelModes(m_activeUser);
}

void LiveMentorViewController::startCompanionSession(QWidget*)
{
    // Without a session or a companion the request is dropped.
    if (const MentorInfoRef shown = mentor())
        startSession(shown);
}

void LiveMentorViewController::startSession(const MentorInfoRef& companion)
{
    // The effects of the change run inside this call, so the start event and start time are in
    // place before the socket is asked to connect.
    setActivity(Activity::talkingToMentor);
    m_sessionSocket->connectSessionSocket(companion);
}

// Ends the voice session in any activity, with or without a session or content view. Outside a
// call it also returns the window to idle and clears the mute; during a call the activity and the
// mute flags are left alone.
void LiveMentorViewController::stopSession(StopReason reason)
{
    m_logger.logDebug(QStringLiteral("Stopping session… Reason: %1.").arg(kalvo::toString(reason)));
    if (contentView())
        contentView()->stopLiveSession(reason);
    else if (m_session)
        m_session->stopLiveSession(reason);
    if (m_session) {
        // Playback is paused when something else takes over, such as a call, but not when the
        // companion session simply ends.
        if (reason != StopReason::finishingCompanionSession && m_session->playerView)
            m_session->playerView->pause();
        m_session->generationTask().cancel();
    }
    // Closed before the change to idle: stopSessionLeftByCall tests for this socket, and finding
    // it open would call stopSession again.
    m_sessionSocket->closeSessionSocket();
    if (!isCallActivity(m_activity)) {
        setActivity(Activity::idle);
        resetMicrophoneMute();
    }
}

void LiveMentorViewController::reconnectSession(const MentorInfoRef& companion)
{
    // Going through idle makes the restart an ordinary change to talkingToMentor, with its own
    // effects, and not a change from that activity to itself.
    stopSession(StopReason::finishingCompanionSession);
    // The new session is a session like the first: the window shows it as one. A call that
    // started meanwhile keeps the window to itself.
    if (m_activity != Activity::idle)
        return;
    startSession(companion);
}

// Clears three separate flags, the user's mute, the voice-processing input mute and the buffer
// mute, so that none carries over into the next session. The button is reset even without a
// session.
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
    // This branch does not set the activity itself; it follows as the call manager publishes new
    // states to handleCallStateChange.
    if (isCallActivity(m_activity)) {
        m_callPanel->endCall();
    } else if (m_activity == Activity::talkingToMentor) {
        m_activityEnvironment.recordEvent(QStringLiteral("regular_session_end_btn_clicked"), nullptr, std::nullopt);
        stopSession(StopReason::finishingCompanionSession);
    } else {
        setActivity(Activity::idle);
    }
}

void LiveMentorViewController::idleModeDidChange(bool isIdleModeActive)
{
    // Calls are not ended by idle mode, and leaving idle mode does not restart a session.
    if (isIdleModeActive && m_activity == Activity::talkingToMentor)
        stopSession(StopReason::finishingCompanionSession);
}

// Sets a given value and records the button event, whether muting or unmuting. The hot key goes
// through toggleMicrophoneMute, which flips the session's flag and records nothing.
void LiveMentorViewController::setMicrophoneMuted(bool muted)
{
    if (m_session)
        m_session->isVoiceProcessingInputMuted = muted;
    m_buttonsController->isMuteSelected = muted;
    m_activityEnvironment.recordEvent(QStringLiteral("regular_session_mute_btn_clicked"), nullptr, std::nullopt);
}

void LiveMentorViewController::toggleMicrophoneMute()
{
    if (m_session)
        m_session->isVoiceProcessingInputMuted = !m_session->isVoiceProcessingInputMuted.load();
    syncMuteSelection();
}

void LiveMentorViewController::syncMuteSelection()
{
    // The session's flag is the source and the button follows it, so without a session the button
    // keeps its state.
    if (m_session)
        m_buttonsController->isMuteSelected = m_session->isVoiceProcessingInputMuted.load();
}

void LiveMentorViewController::handleCanvasGenerationStateChange(bool isGenerating)
{
    // Stopped in both cases so that an unlock left over from an earlier canvas cannot fire during
    // a new one. If one canvas ends at 0 s and another runs from 2 s to 5 s, the entry comes back
    // at 8 s, not at 3 s.
    m_canvasButtonUnlockTimer.stop();
    if (isGenerating)
        isCanvasEnabled = false;
    else
        m_canvasButtonUnlockTimer.start();
}

// Subscribes a handler for the controller's lifetime; an empty source is skipped. The
// type_identity_t keeps the handler out of template deduction, so T comes from the source alone
// and a plain lambda converts to the std::function.
template <class T>
void LiveMentorViewController::follow(
    const MentorWindowSource<T>& source, std::type_identity_t<std::function<void(const T&)>> handler)
{
    if (!source)
        return;
    // The subscriptions are members and outlive the features, which the destructor body resets.
    // The token stops a value arriving in between from reaching a handler that refers to a deleted
    // feature.
    auto alive = m_alive.token();
    m_observableSubscribers.push_back(source([alive, handler = std::move(handler)](const T& value) {
        if (!alive.expired())
            handler(value);
    }));
}

QCoro::Task<> LiveMentorViewController::performCallAction(QString mentorID, bool callRealUser)
{
    // The lookup runs in the companions' own task, which the controller can cancel.
    m_companions->performCallAction(mentorID, callRealUser);
    // The task finishes at once, so awaiting it does not wait for the lookup or the call.
    co_return;
}

void LiveMentorViewController::viewDidLoad()
{
    // A second load would subscribe everything again and run each handler twice per value.
    if (m_isLoaded)
        return;
    m_isLoaded = true;
    m_sessionSocket->startPresence();
    m_keysAndGestures->watch(m_view);
    bindPublishers();
    // Picks up a deep link handled before the subscriptions existed; later ones arrive through the
    // notification set up in bindPublishers.
    m_companions->selectHandedOverMentor();
    m_callPanel->wireCalls();
}

void LiveMentorViewController::bindPublishers()
{
    using UserStatus = WebRTCSocketClient::User::Status;
    using MediaState = WebRTCManager::MediaStatus::State;
    using StatusMap = WebRTCSocketClient::StatusMap;
    const MentorWindowSources sources = m_activityEnvironment.sources();
    // The handlers capture these references directly. That holds because the features are not
    // replaced after construction and the token check covers their destruction.
    CompanionsController& companions = *m_companions;
    SessionSocketController& presence = *m_sessionSocket;
    CallPanelController& calls = *m_callPanel;
    follow(sources.currentMentor,
        [&companions](const MentorInfoRef& mentor) { companions.handleCurrentMentorChange(mentor); });
    auto alive = m_alive.token();
    m_observableSubscribers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(MentorAPIManager::didHandleDeeplinkNotification),
        [&companions, alive](const platform::Notification&) {
            if (!alive.expired())
                companions.selectHandedOverMentor();
        }));
    // Without a call manager none of the call streams is followed, while the environment's streams
    // below still are.
    if (WebRTCManager* manager = calls.manager()) {
        follow(MentorWindowSource<WebRTCSocketClient::Status>(followSource(manager->socketStatus)),
            [this, &calls, &presence](WebRTCSocketClient::Status status) {
                calls.updateCameraSelection();
                // The activity is read when the status arrives, so the presence controller learns
                // whether a session or call is running at that moment.
                presence.handleSignallingStatusChange(status, isSessionActivity(m_activity));
            });
        follow(
            MentorWindowSource<WebRTCManager::State>(followSource(manager->state)), [this](WebRTCManager::State state) {
                // The cast goes by number, so the manager's State and CallState must keep the same
                // values in the same order.
                handleCallStateChange(static_cast<CallState>(state));
                m_callPanel->updateCameraSelection();
            });
        follow(MentorWindowSource<bool>(followSource(manager->isLocalVideoEnabled)),
            [&calls](bool enabled) { calls.handleLocalVideoChange(enabled); });
        follow(MentorWindowSource<MediaState>(followSource(manager->remoteVideoState)),
            [&calls](MediaState state) { calls.handleRemoteVideoStateChange(state); });
        follow(MentorWindowSource<MediaState>(followSource(manager->remoteAudioState)),
            [&calls](MediaState state) { calls.handleRemoteAudioStateChange(state); });
        follow(MentorWindowSource<StatusMap>(followSource(manager->remoteUsersStatuses)),
            [&presence](const StatusMap& statuses) { presence.forwardRemoteStatuses(statuses); });
    }
    follow(sources.isIdleModeActive, [this](bool active) { idleModeDidChange(active); });
    follow(sources.ownStatus, [&presence](UserStatus status) { presence.handleOwnStatusChange(status); });
    follow(sources.remoteStatuses, [this, &presence](const StatusMap& statuses) {
        presence.handleRemoteStatusesChange(statuses);
        // Comes after the presence controller has handled the new statuses, and rereads the active
        // user's status for the panel.
        updatePanelModes(m_activeUser);
    });
    follow(sources.isVeyraModeActive, [&companions](bool active) { companions.veyraModeDidChange(active); });
    follow(sources.isViewMode3DEnabled, [&companions](bool enabled) { companions.viewMode3DDidChange(enabled); });
    follow(sources.depthEffectLevel, [&companions](double level) { companions.handleDepthEffectLevelChange(level); });
    // The controller can run without views; then there is no window mode for the download progress
    // indicator to follow.
    if (contentView()) {
        DownloadsController& downloads = *m_downloads;
        follow(MentorWindowSource<WindowMode>(followSource(contentView()->windowDisplayMode)),
            [&downloads](WindowMode mode) { downloads.updateProgressIndicatorMode(mode); });
    }
}

void LiveMentorViewController::setUpPanelControllers()
{
    m_buttonsController = std::make_unique<CompanionButtonsController>();
    m_navigationController = std::make_unique<CompanionNavigationController>();
    m_buttonsController->setDelegate(this);
    m_navigationController->setDelegate(this);
    // Called when a panel needs the button, by which time m_menuDataProvider has been set; each
    // call makes a new button.
    m_buttonsController->makeStatusProfileButton = [this] { return makeStatusProfileButton(); };
}

namespace {

// Reports the status/profile popover opening and closing to the buttons controller.
class PopoverWatcher : public QObject {
public:
    // The popover is the watcher's parent, so the watcher is deleted with it and nobody has to
    // keep a pointer to it.
    PopoverWatcher(QWidget* popover, CompanionButtonsController& controller)
        : QObject(popover)
        , m_controller(&controller)
    {
        popover->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The popover can outlive the controller; the QPointer is then null and the event is
        // ignored.
        if (!m_controller)
            return false;
        if (event->type() == QEvent::Show)
            m_controller->popoverWillShow();
        else if (event->type() == QEvent::Hide)
            m_controller->popoverDidClose();
        // False lets the event go on to the popover, which still has to show or hide itself.
        return false;
    }

private:
    QPointer<CompanionButtonsController> m_controller;
};

} // namespace

// The button is not kept here, so it is up to the caller to place it and own it.
QWidget* LiveMentorViewController::makeStatusProfileButton()
{
    auto* button = new CompanionStatusProfileViewButton(
        nullptr, m_activityEnvironment.companionMenuState(), m_activityEnvironment.companionMenuActions());
    // The one shared provider is bound to each button made here, so their menus follow the same
    // published activity.
    button->viewModel().bind(m_menuDataProvider);
    new PopoverWatcher(button->popover(), *m_buttonsController);
    return button;
}

} // namespace kalvo
