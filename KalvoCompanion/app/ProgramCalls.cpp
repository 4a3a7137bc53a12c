/*
 * Connects the window's call manager to the rest of the program: it presents and answers incoming
 * calls, places outgoing ones, reports lost ones and manages the call video over the content view.
 * The constructor builds the manager; setUp() then binds the window controller and, only when
 * caller info is known, starts the manager and installs its handlers. Call requests and call
 * results check a token from m_alive before they touch this object. The controller is tested
 * before use, and without it the steps that need a window are skipped.
 */
#include "ProgramCalls.h"

#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/calls/CallSoundsManager.h"
#include "KalvoCompanion/calls/WebRTCCallRules.h"
#include "KalvoCompanion/capture/CaptureDevicesManager.h"
#include "KalvoCompanion/display3d/VeyraDeviceManager.h"
#include "KalvoCompanion/shell/GenericError.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "KalvoCompanion/shell/services/ApplicationAttentionManager.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "platform/core/Error.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

namespace kalvo {

// Presence goes out through the window's call manager.
class ProgramCalls::Provider : public UserStatusHandler::DataProviderDelegate {
public:
    explicit Provider(WebRTCManager& manager)
        : m_manager(manager)
    {
    }
    QCoro::Task<> sendOwnStatus(UserStatusHandler::Status status) override
    {
        // The caller resumes only when the manager's own sending task is done; the two
        // subscription methods below work the same way.
        auto sending = m_manager.sendStatusUpdate(status);
        co_await std::move(sending);
    }
    QCoro::Task<> subscribeToStatuses(QStringList ids) override
    {
        auto sending = m_manager.subscribe(std::move(ids));
        co_await std::move(sending);
    }
    QCoro::Task<> unsubscribeFromStatuses(QStringList ids) override
    {
        auto sending = m_manager.unsubscribe(std::move(ids));
        co_await std::move(sending);
    }

private:
    WebRTCManager& m_manager;
};

ProgramCalls::ProgramCalls(Dependencies dependencies)
    : m_dependencies(std::move(dependencies))
{
    // Filled in before anything else, because the client options and the manager's getter below
    // both copy this pointer.
    if (!m_dependencies.selectedVideoDevice)
        m_dependencies.selectedVideoDevice = &CaptureDevicesManager::shared().selectedVideoDevice;
    WebRTCManager::Dependencies manager;
    // A supplied factory replaces the standard one whole; the peerConnection options are then not
    // used here.
    if (m_dependencies.makeWebRTCClient) {
        manager.makeWebRTCClient = m_dependencies.makeWebRTCClient;
    } else {
        PeerConnectionOptions options = m_dependencies.peerConnection;
        options.selectedVideoDevice = m_dependencies.selectedVideoDevice;
        manager.makeWebRTCClient = PeerConnectionClient::factory(std::move(options));
    }
    manager.iceServers = m_dependencies.iceServers;
    manager.api = m_dependencies.api;
    // The lambda copies the pointer, not the device, so each call reads the selection as it is at
    // that moment.
    manager.selectedVideoDevice = [selected = m_dependencies.selectedVideoDevice] { return selected->value(); };
    m_manager = std::make_unique<WebRTCManager>(std::nullopt, std::move(manager));
    m_provider = std::make_shared<Provider>(*m_manager);
}

ProgramCalls::~ProgramCalls()
{
    // The order matters: the video view was built on *m_manager, so it is deleted while the
    // manager still exists. Deleting is harmless when there is no view.
    m_subscribers.clear();
    delete m_output.data();
    m_manager->callRequestHandler = nullptr;
}

void ProgramCalls::setUp(LiveMentorViewController& controller)
{
    m_controller = &controller;
    const auto caller = m_dependencies.callerInfo ? m_dependencies.callerInfo() : std::nullopt;
    // Without caller info the controller is still remembered, but the manager is neither started
    // nor given handlers, and m_isSetUp is not set.
    if (!caller)
        return;
    m_isSetUp = true;
    // Assigned before start(), so the manager has the caller's identity from the moment it runs.
    m_manager->callerInfo = caller;
    m_manager->start({});
    // The handlers are stored in the manager, so each keeps a token and does nothing once that has
    // expired.
    auto alive = m_alive.token();
    m_manager->callRequestHandler = [this, alive](const WebRTCManager::Call::Request& request) {
        if (!alive.expired())
            presentIncomingCall(request);
    };
    m_manager->callLostHandler = [this, alive](const auto& remote, WebRTCManager::Loss loss) {
        if (!alive.expired())
            callLost(remote, loss);
    };
}

QString ProgramCalls::cameraFailureText(std::exception_ptr error)
{
    // Rethrowing is the way to look inside an exception_ptr, and it must not be null;
    // toggleLocalVideo() returns earlier when there is no error. A GenericError with a non-empty
    // message supplies its own text, while one without, or another exception, falls through to the
    // general sentence.
    try {
        std::rethrow_exception(error);
    } catch (const GenericError& failure) {
        if (failure.message && !failure.message->isEmpty())
            return *failure.message;
    } catch (...) {
    }
    return QStringLiteral("The camera is in use by another program, or it is not working.");
}

void ProgramCalls::tellUser(const QString& message, const QString& details)
{
    // Without a window there is nowhere to show the alert, and the message is dropped rather than
    // kept for later.
    if (!m_controller)
        return;
    Alert alert;
    alert.messageText = message;
    alert.informativeText = details;
    alert.buttons = { QStringLiteral("OK") };
    alert.alertStyle = Alert::Style::informational;
    m_controller->environment().presentAlert(alert, true, {});
}

void ProgramCalls::callLost(const std::optional<WebRTCSocketClient::User>& remote, WebRTCManager::Loss loss)
{
    const QString who = remote && !remote->name.isEmpty() ? remote->name : QStringLiteral("the other side");
    QString details;
    switch (loss) {
    case WebRTCManager::Loss::connectionFailed:
        details = QStringLiteral("The connection to %1 failed.").arg(who);
        break;
    case WebRTCManager::Loss::connectionLost:
        details = QStringLiteral("The connection to %1 was lost.").arg(who);
        break;
    case WebRTCManager::Loss::remoteOffline:
        details = QStringLiteral("%1 is no longer online.").arg(who);
        break;
    }
    // The name can open the sentence: "the other side is no longer online." becomes "The other
    // side is no longer online." The check guards details[0], which must not be touched when no
    // case has filled the text.
    if (!details.isEmpty())
        details[0] = details[0].toUpper();
    tellUser(QStringLiteral("The call has ended"), details);
}

void ProgramCalls::startPresence()
{
    UserStatusHandler::shared().start(m_provider);
}

CallWindowWiring* ProgramCalls::wiring() const
{
    // Looked up on each use rather than stored, since it belongs to the controller's call panel;
    // callers have to accept null.
    return m_controller ? m_controller->callPanel().callWiring() : nullptr;
}

void ProgramCalls::presentIncomingCall(const WebRTCManager::Call::Request& request)
{
    // Without the incoming-call panel (a window without the program around it) nobody could answer.
    if (!m_controller || !m_dependencies.showIncomingCall)
        return;
    if (!MentorViewController::isCallActivity(m_controller->activity())) {
        m_controller->setActivity(MentorViewController::Activity::initiatingCall);
        auto alive = m_alive.token();
        // The request is captured by copy, because the panel may answer after the reference passed
        // to this method is gone.
        m_dependencies.showIncomingCall(request.caller, [this, alive, request](IncomingCallController::Result result) {
            if (!alive.expired()) {
                resolveIncomingCall(result, request);
                return;
            }
            // With this object gone there is no manager to answer through, but the sound and the
            // attention request belong to shared services and would go on, so they are still
            // ended.
            CallSoundsManager::shared().stopIncomingCallSound();
            ApplicationAttentionManager::shared().cancelAttentionRequest();
        });
        return;
    }
    // A call is already going on: answered busy, no panel, the activity stays.
    m_manager->declineIncomingCall(request, WebRTCManager::DecliningReason::busy);
    CallSoundsManager::shared().stopIncomingCallSound();
}

void ProgramCalls::resolveIncomingCall(
    IncomingCallController::Result result, const WebRTCManager::Call::Request& request)
{
    using Result = IncomingCallController::Result;
    auto alive = m_alive.token();
    switch (result) {
    case Result::accept:
        // The outcome goes to answeredCallResult(); the ring below is stopped whatever that
        // outcome is.
        m_manager->acceptIncomingCall(request, [this, alive](const WebRTCManager::CallResult& outcome) {
            if (!alive.expired())
                answeredCallResult(outcome);
        });
        break;
    case Result::decline:
        m_manager->declineIncomingCall(request, WebRTCManager::DecliningReason::rejected);
        break;
    case Result::timeout:
        // An unanswered call is sent as missing, which lets the other side tell it from a
        // deliberate refusal, sent as rejected.
        m_manager->declineIncomingCall(request, WebRTCManager::DecliningReason::missing);
        break;
    // The caller has already withdrawn, so nothing is sent back.
    case Result::declinedByRemote:
        break;
    }
    // Answered, declined, timed out or withdrawn: the ring and the call for attention end.
    CallSoundsManager::shared().stopIncomingCallSound();
    ApplicationAttentionManager::shared().cancelAttentionRequest();
}

void ProgramCalls::startCall(const MentorInfoRef& mentor)
{
    // A null mentor means the companion on show. Only one with a userId can be called; otherwise
    // the method ends here without a message.
    MentorInfoRef called = mentor ? mentor : (m_controller ? m_controller->mentor() : nullptr);
    if (!called || !called->details.userId)
        return;
    WebRTCSocketClient::User callee;
    callee.id = *called->details.userId;
    callee.name = called->details.firstName + QLatin1Char(' ') + called->details.lastName;
    callee.info = WebRTCSocketClient::User::Info { called->details.jobTitle, std::nullopt };
    auto alive = m_alive.token();
    // The called companion travels with the callback, because the window may show another one when
    // the result comes; outgoingCallResult() compares the two.
    m_manager->startCall(callee, [this, alive, called](const WebRTCManager::CallResult& result) {
        if (!alive.expired())
            outgoingCallResult(result, called);
    });
}

QString ProgramCalls::describe(const WebRTCManager::CallResult& result)
{
    // A result without a status stands for a failure and is described by its error; this has to be
    // tested before the status is read.
    if (!result.status)
        return callErrorText(result.error);
    switch (result.status->kind) {
    case WebRTCManager::CallStatus::Kind::declined:
        return QStringLiteral("Call declined with reason: %1.")
            .arg(QLatin1String(toString(result.status->decliningReason)));
    case WebRTCManager::CallStatus::Kind::terminated:
        return QStringLiteral("Call terminated with reason: %1.")
            .arg(QLatin1String(signalling::wireString(result.status->terminationReason)));
    case WebRTCManager::CallStatus::Kind::started:
        return QStringLiteral("Call started.");
    }
    return {};
}

void ProgramCalls::logResult(const WebRTCManager::CallResult& result)
{
    // The level follows the outcome: fault without a status, error for a declined call, debug for
    // a started or terminated one.
    const QString text = describe(result);
    if (!result.status)
        m_logger.logFault(text);
    else if (result.status->kind == WebRTCManager::CallStatus::Kind::declined)
        m_logger.logError(text);
    else
        m_logger.logDebug(text);
}

void ProgramCalls::outgoingCallResult(const WebRTCManager::CallResult& result, const MentorInfoRef& called)
{
    logResult(result);
    if (!result.status) {
        m_logger.logFault(QStringLiteral("failure in call result: ") + callErrorText(result.error));
        return;
    }
    // Only a decline with the reason busy goes on from here; for other outcomes the log entry is
    // all that happens.
    if (result.status->kind != WebRTCManager::CallStatus::Kind::declined
        || result.status->decliningReason != WebRTCManager::DecliningReason::busy)
        return;
    // The person is busy: the user talks to their companion instead, if it is still on show.
    const MentorInfoRef shown = m_controller ? m_controller->mentor() : nullptr;
    // Compared by mentorId rather than by pointer, so another record of the same companion still
    // matches.
    if (!shown || shown->details.mentorId != called->details.mentorId)
        return;
    m_controller->handleEndButton();
    auto alive = m_alive.token();
    // The call to the person is ended first and the companion's starts 100 ms later from the event
    // loop, after this callback has returned. The token and the controller are tested again, as
    // either can go in that time.
    QTimer::singleShot(100, this, [this, alive, called] {
        if (!alive.expired() && m_controller)
            m_controller->performMentorAction({ LiveMentorViewController::MentorRowAction::Kind::callMentor, called });
    });
}

void ProgramCalls::answeredCallResult(const WebRTCManager::CallResult& result)
{
    logResult(result);
    if (!result.status || result.status->kind != WebRTCManager::CallStatus::Kind::started)
        return;
    // Queued, so the window changes only after the manager's callback has returned. With this
    // object as the context, Qt drops the step if the object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Read when the queued step runs, not when it was posted, so the partner may be gone
            // by then.
            const auto partner = m_manager->calleeInfo;
            if (!partner || !m_controller)
                return;
            // A partner who is also a cached companion, matched by user id, is shown as that
            // companion. Only without a match is a plain user built from the data of the call.
            for (const auto& companion : m_controller->environment().cachedMentors()) {
                if (companion && companion->details.userId == partner->id) {
                    m_controller->showMentor(companion);
                    return;
                }
            }
            UserInfoModel person(partner->id, partner->name,
                partner->info ? std::optional<QString>(partner->info->jobTitle) : std::nullopt, std::nullopt);
            m_controller->showActiveUser(person);
        },
        Qt::QueuedConnection);
}

void ProgramCalls::attachWebRTCOutputView()
{
    // A leftover from an earlier call goes first.
    detachWebRTCOutputView();
    auto* content = m_controller ? m_controller->contentView() : nullptr;
    WebRTCOutputViewController::Services services;
    services.selectedVideoDevice = [selected = m_dependencies.selectedVideoDevice] { return selected->value(); };
    services.depth = depthSources();
    services.remoteDepth = m_dependencies.remoteDepth;
    if (content)
        services.windowDisplayMode = &content->windowDisplayMode;
    m_output = new WebRTCOutputViewController(*m_manager, std::move(services), content);
    if (auto* callWiring = wiring())
        callWiring->output = m_output;
    if (content) {
        // Lets eventFilter() see the content view's resizes and keep the video covering it;
        // detachWebRTCOutputView() takes the filter off again.
        content->installEventFilter(this);
        content->showCallVideo(m_output);
    }
    if (m_controller)
        m_controller->companions().setAvatarRegularRendering();
}

DepthRenderingFollower::Sources ProgramCalls::depthSources() const
{
    // As the avatar's depth rendering follows them.
    DepthRenderingFollower::Sources sources = m_dependencies.depth;
    // Only sources left null fall back to the program's shared objects, so a caller can replace a
    // single one and keep the rest.
    if (!sources.isVeyraModeActive)
        sources.isVeyraModeActive = &WindowManager::shared().state().isVeyraModeActive;
    if (!sources.isViewMode3DEnabled)
        sources.isViewMode3DEnabled = &SettingsManager::shared().isViewMode3DEnabled;
    if (!sources.veyraDevices)
        sources.veyraDevices = &VeyraDeviceManager::shared().state().veyraDevices;
    if (!sources.depthEffectLevel)
        sources.depthEffectLevel = &SettingsManager::shared().depthEffectLevel;
    return sources;
}

bool ProgramCalls::detachWebRTCOutputView()
{
    // The wiring is reset even when there is no video view, so no old output pointer or animation
    // flag stays behind. The return value tells only whether a view was removed.
    if (auto* callWiring = wiring()) {
        callWiring->output = nullptr;
        callWiring->animatesAvatarWithRemoteAudio = false;
    }
    if (!m_output)
        return false;
    if (auto* content = m_controller ? m_controller->contentView() : nullptr)
        content->removeEventFilter(this);
    delete m_output.data();
    return true;
}

bool ProgramCalls::eventFilter(QObject* watched, QEvent* event)
{
    // The call video covers the content view.
    if (event->type() == QEvent::Resize && m_output && watched == m_output->parentWidget())
        m_output->setGeometry(m_output->parentWidget()->rect());
    // The resize is observed and not consumed, so the content view still handles it itself.
    return QObject::eventFilter(watched, event);
}

void ProgramCalls::toggleLocalVideo()
{
    // Without a peer connection neither way does anything, and a stop would never report back.
    if (!m_manager->rtcClient())
        return;
    // The camera button ignores clicks while the camera switches: a quick second click would
    // toggle it back before the first one took effect.
    QPointer<CompanionButtonsController> buttons = m_controller ? m_controller->buttonsController() : nullptr;
    if (buttons)
        buttons->isCameraIgnoreClicks = true;
    // Both directions call this when the switch is done. It is posted to the application object
    // and holds the buttons by a guarded pointer, so it needs neither this object nor living
    // buttons.
    auto release = [buttons] {
        QMetaObject::invokeMethod(
            qApp,
            [buttons] {
                if (buttons)
                    buttons->isCameraIgnoreClicks = false;
            },
            Qt::QueuedConnection);
    };
    if (m_manager->isLocalVideoEnabled.value()) {
        m_manager->stopLocalVideo(release);
        return;
    }
    auto alive = m_alive.token();
    // Marks the call this start belongs to: if 4 is captured here and the generation is 5 when the
    // failure is handled, the two differ and the user is not told.
    const uint64_t call = m_manager->callGeneration();
    m_manager->startLocalVideo([this, alive, release, call](std::exception_ptr error) {
        // Comes before the error check, because clicks have to be let through again after a
        // success too.
        release();
        if (!error)
            return;
        // After the click has flipped the button: it shows the camera off again, and the user
        // learns why. A camera whose call has ended meanwhile (its start cancelled) is not news.
        QMetaObject::invokeMethod(
            this,
            [this, alive, error, call] {
                if (alive.expired() || call != m_manager->callGeneration() || !callrules::isInCall(m_manager->state()))
                    return;
                if (m_controller)
                    m_controller->callPanel().updateCameraSelection();
                tellUser(QStringLiteral("The camera could not be started"), cameraFailureText(error));
            },
            Qt::QueuedConnection);
    });
}

void ProgramCalls::setMicrophoneEnabled(bool enabled)
{
    // The flag is kept even without a peer connection, while an existing client is switched at
    // once. The media status goes out last, when both already have the new value.
    m_manager->isLocalAudioEnabled = enabled;
    if (auto* client = m_manager->rtcClient())
        client->setLocalAudioEnabled(enabled);
    m_manager->sendMediaStatus();
}

void ProgramCalls::setRemoteVideoHidden(bool hidden)
{
    // The avatar beneath shows while the remote voice animates it.
    if (m_output)
        m_output->setVisible(!hidden);
}

void ProgramCalls::setLocalVideoHidden(bool hidden)
{
    // Acts only on the container of the local picture; the rest of the video view keeps its
    // visibility.
    if (m_output)
        m_output->localViewContainer()->setVisible(!hidden);
}

void ProgramCalls::setRemoteAudioDisabledIcon(bool displays, WindowMode mode)
{
    // Without a video view the request is dropped, not remembered for a view attached later.
    if (!m_output)
        return;
    m_output->displaysRemoteAudioDisabledIcon = displays;
    m_output->updateRemoteAudioDisabledIcon(mode);
}

void ProgramCalls::closeIncomingCallWindow(IncomingCallResult result)
{
    using R = IncomingCallController::Result;
    if (!m_dependencies.closeIncomingCallWindow)
        return;
    switch (result) {
    case IncomingCallResult::accept:
        m_dependencies.closeIncomingCallWindow(R::accept);
        break;
    case IncomingCallResult::decline:
        m_dependencies.closeIncomingCallWindow(R::decline);
        break;
    case IncomingCallResult::timeout:
        m_dependencies.closeIncomingCallWindow(R::timeout);
        break;
    case IncomingCallResult::declinedByRemote:
        // A withdrawal by the caller is not an answer from the user, so the panel is closed with
        // no result instead of R::declinedByRemote.
        m_dependencies.closeIncomingCallWindow(std::nullopt);
        break;
    }
}

} // namespace kalvo
