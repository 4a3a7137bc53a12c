/*
 * Runs one voice conversation from engine setup to the end of the client's event stream.
 * startLiveSession readies the audio engine, makes and stores a client, connects it and then
 * handles its events one by one. Microphone blocks go from the engine's input tap to the stored
 * client, while speech events go the other way, to the engine and the avatar. The session can be
 * destroyed while a coroutine is suspended, so m_alive hands out tokens that tell resumed code and
 * engine callbacks whether the members still exist. Errors thrown along the way meet in
 * startLiveSession's catch block.
 */
#include "MentorLiveSession.h"

#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "OpenAI/ClientEvent.h"

#include <QCoreApplication>

namespace kalvo {

using Event = live::Event;
using Status = live::Status;

QString toString(MentorStopReason reason)
{
    switch (reason) {
    case MentorStopReason::switchingCompanion:
        return QStringLiteral("switchingCompanion");
    case MentorStopReason::startingWebRTCCall:
        return QStringLiteral("startingWebRTCCall");
    case MentorStopReason::finishingCompanionSession:
        return QStringLiteral("finishingCompanionSession");
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new reason has no name here.
    return {};
}

MentorLiveSession::MentorLiveSession(LiveSessionServices services, AudioEngine* audioEngine)
    : m_services(std::move(services))
    , m_audioEngine(audioEngine)
{
}

MentorLiveSession::~MentorLiveSession()
{
    // Expires the tokens first, so callbacks and coroutines that check them from here on leave the
    // members alone while the rest is taken apart.
    m_alive.reset();
    // The list is moved out before the loop, so nothing reached from closeWindow can change the
    // vector being walked.
    for (const auto& window : std::exchange(m_textOutputWindows, {}))
        window->closeWindow();
    disconnectLiveClients();
    setLiveClients(nullptr, nullptr);
}

AudioEngine& MentorLiveSession::audioEngine()
{
    if (!m_audioEngine)
        m_audioEngine = &AudioEngine::shared();
    return *m_audioEngine;
}

// Stores the client for both threads: the two members serve the main thread, and one base-class
// pointer under the mutex serves the capture thread. Callers pass at most one client; with two
// nulls the tap is empty and microphone blocks are dropped.
void MentorLiveSession::setLiveClients(
    std::shared_ptr<KalvoLiveAPIClient> product, std::shared_ptr<RealtimeAPIClient> realtime)
{
    m_kalvoLiveAPIClient = product;
    m_realtimeAPIClient = realtime;
    std::lock_guard lock(m_tapClientMutex);
    m_tapClient = realtime ? std::shared_ptr<LiveAPIClient>(std::move(realtime)) : std::move(product);
}

void MentorLiveSession::disconnectLiveClients()
{
    if (m_kalvoLiveAPIClient)
        m_kalvoLiveAPIClient->disconnect();
    if (m_realtimeAPIClient)
        m_realtimeAPIClient->disconnect();
}

void MentorLiveSession::restartLiveSession(MentorInfoRef sessionMentor)
{
    m_connectionTask.start(
        [this](platform::CancelToken token, MentorInfoRef forMentor) { return startLiveSession(token, forMentor); },
        std::move(sessionMentor));
}

// Sets up and starts the engine, then installs its callbacks. Failure and cancellation leave as
// exceptions, so startLiveSession never goes on to make a client for an engine that did not start.
QCoro::Task<> MentorLiveSession::prepareAudioEngine(platform::CancelToken token)
{
    auto alive = m_alive.token();
    token.checkCancelled();
    AudioEngine& engine = audioEngine();
    auto settingUp = engine.setUp(token);
    co_await std::move(settingUp);
    if (alive.expired())
        throw platform::CancellationError();
    if (auto error = engine.start())
        throw platform::ErrorException(*error);
    // The tap holds no client of its own. handleMicrophoneBuffer looks up the current one for each
    // block, so replacing the client needs no new tap.
    engine.setInputTap([alive, this](platform::PcmBuffer& buffer, const AudioTime&) {
        if (!alive.expired())
            handleMicrophoneBuffer(buffer);
    });
    // The voice waits where the avatar's lips would otherwise start behind it.
    engine.voiceStartDelay = [alive, this](std::chrono::milliseconds heldFor) {
        // Without a session or an avatar there are no lips to wait for, so the delay is zero.
        return !alive.expired() && playerView ? playerView->voiceDelay(AudioEngine::speechLatency(), heldFor)
                                              : std::chrono::milliseconds(0);
    };
    engine.onFinishPlaying = [alive, this] {
        // The avatar player is to be called on the main thread, so the call is queued there. The
        // token is tested inside the queued call, because the session may be destroyed between
        // posting and running.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, this] {
                if (!alive.expired() && playerView)
                    playerView->stopSpeaking();
            },
            Qt::QueuedConnection);
    };
}

void MentorLiveSession::handleMicrophoneBuffer(platform::PcmBuffer& buffer)
{
    // Muted input never leaves the machine.
    if (isVoiceProcessingInputMuted.load())
        return;
    std::shared_ptr<LiveAPIClient> client;
    {
        // Only the pointer is copied under the lock. Sending happens outside it, so setLiveClients
        // need not wait for a send, and the local copy keeps the client alive if it is replaced
        // meanwhile.
        std::lock_guard lock(m_tapClientMutex);
        client = m_tapClient;
    }
    if (client)
        client->sendAudioBuffer(buffer);
}

QCoro::Task<> MentorLiveSession::startLiveSession(platform::CancelToken token, MentorInfoRef sessionMentor)
{
    auto alive = m_alive.token();
    try {
        auto preparing = prepareAudioEngine(token);
        co_await std::move(preparing);
        if (alive.expired())
            co_return;
        token.checkCancelled();
        // A client still running from an earlier readiness report would keep talking next to the
        // new one: end it before it is replaced.
        disconnectLiveClients();
        std::shared_ptr<LiveAPIClient> client;
        // A configured realtime factory takes precedence over the product client. In both branches
        // the client is stored before the local pointer is moved from.
        if (m_services.realtime.makeClient) {
            auto realtime = m_services.realtime.makeClient(sessionMentor, live::LoggingOptions { 3 });
            setLiveClients(nullptr, realtime);
            client = std::move(realtime);
        } else {
            auto product = m_services.makeLiveClient(sessionMentor, live::LoggingOptions { 3 });
            setLiveClients(product, nullptr);
            client = std::move(product);
        }
        // Runs once the client is stored, so the callback can reach it through the accessors, and
        // before the connection starts.
        if (onApiClientConnect)
            onApiClientConnect();
        client->startConnection(std::chrono::milliseconds(0));
        auto running = runEvents(token, client, sessionMentor);
        co_await std::move(running);
    } catch (...) {
        // If the session object is gone there is nothing left to stop or notify, so the error is
        // dropped.
        if (!alive.expired())
            handleSessionFailure(std::current_exception());
    }
}

// Handles events strictly in order: the next one is not fetched until the current handler has
// finished. The client is held by value, so it outlives its replacement in the members for as long
// as this loop runs.
QCoro::Task<> MentorLiveSession::runEvents(
    platform::CancelToken token, std::shared_ptr<LiveAPIClient> client, MentorInfoRef sessionMentor)
{
    auto alive = m_alive.token();
    const auto events = client->events;
    while (true) {
        auto next = events.next(token);
        std::optional<Event> event = co_await std::move(next);
        // An empty event means the stream has ended; the session then finishes without being
        // reported as a failure.
        if (!event || alive.expired())
            co_return;
        token.checkCancelled();
        switch (event->kind) {
        case Event::Kind::statusChanged: {
            auto handling = handleStatusChange(token, client, sessionMentor);
            co_await std::move(handling);
            break;
        }
        case Event::Kind::responseCreated: {
            AudioEngine& engine = audioEngine();
            // Forgetting the previous item and its played time matters for interruptions:
            // cancelRealtimeResponse truncates only when an item is set, so a response cut off
            // before its item is known does not truncate an older one.
            engine.currentResponseIdentifier = event->metadata.responseIdentifier;
            engine.currentItemIdentifier.reset();
            engine.currentItemPlayedDuration = 0.0;
            break;
        }
        case Event::Kind::responseAudioDelta:
            audioEngine().scheduleAudioBuffer(
                std::make_shared<const platform::PcmBuffer>(event->playerBuffer), event->metadata);
            if (playerView)
                playerView->appendAudio(event->lipSyncBuffer);
            break;
        case Event::Kind::functionCall:
            // Answers go out in the product's messages; the realtime service gets none.
            if (auto product = std::dynamic_pointer_cast<KalvoLiveAPIClient>(client)) {
                // Awaited inside the loop, so later events stay unhandled until this coroutine
                // completes.
                auto answering = answerFunctionCall(token, product, event->functionCall);
                co_await std::move(answering);
            }
            break;
        case Event::Kind::receivedTranscription:
            if (onUpdateTranscript)
                onUpdateTranscript(event->text,
                    event->role == live::Role::user ? TranscriptRole::user : TranscriptRole::mentor,
                    sessionMentor ? sessionMentor->id() : QString());
            break;
        case Event::Kind::responseAudioDone:
            if (playerView)
                playerView->appendSilence();
            break;
        case Event::Kind::vadSpeechStarted: {
            token.checkCancelled();
            // The service is told before the player restarts, because cancelRealtimeResponse reads
            // the engine's current item and played time to say how much was heard.
            if (auto realtime = std::dynamic_pointer_cast<RealtimeAPIClient>(client)) {
                auto cancelling = cancelRealtimeResponse(realtime);
                co_await std::move(cancelling);
            }
            auto interrupting = interruptAssistant();
            co_await std::move(interrupting);
            break;
        }
        case Event::Kind::sessionCreated:
        case Event::Kind::sessionUpdated:
        case Event::Kind::conversationItemCreated:
        case Event::Kind::conversationItemTruncated:
        case Event::Kind::vadSpeechStopped:
        case Event::Kind::responseInterrupted:
            break;
        }
        if (alive.expired())
            co_return;
    }
}

QCoro::Task<> MentorLiveSession::handleStatusChange(
    platform::CancelToken token, std::shared_ptr<LiveAPIClient> client, MentorInfoRef sessionMentor)
{
    // The event's own status is stale when the client has moved on.
    if (client->status.value() != Status::connected)
        co_return;
    AudioEngine& engine = audioEngine();
    if (buttonsController)
        buttonsController->isMuteIgnoreClicks = true;
    // Keeps the user's own choice apart from the temporary mute that follows; without a button
    // panel it counts as not muted.
    engine.isMutedByUser = buttonsController ? buttonsController->isMuteSelected.value() : false;
    isVoiceProcessingInputMuted = true;
    if (onCanvasGenerationStateChanged)
        onCanvasGenerationStateChanged(false);
    token.checkCancelled();
    if (buttonsController)
        buttonsController->isMuteIgnoreClicks = false;
    // Restores the saved choice: a user who had muted stays muted after connecting, and otherwise
    // microphone blocks flow again.
    isVoiceProcessingInputMuted = engine.isMutedByUser;
    if (buttonsController)
        buttonsController->isMuteSelected = engine.isMutedByUser;
    if (auto realtime = std::dynamic_pointer_cast<RealtimeAPIClient>(client)) {
        auto configuring = configureRealtimeSession(token, realtime, sessionMentor);
        co_await std::move(configuring);
    }
}

QCoro::Task<> MentorLiveSession::configureRealtimeSession(
    platform::CancelToken token, std::shared_ptr<RealtimeAPIClient> client, MentorInfoRef sessionMentor)
{
    auto alive = m_alive.token();
    // The exception climbs through handleStatusChange and runEvents to startLiveSession, which
    // ends the session as failed.
    if (!m_services.realtime.fetchPrompt)
        throw platform::ErrorException({ "MentorContentView", 0, "No companion prompt for the realtime session" });
    auto fetching = m_services.realtime.fetchPrompt(sessionMentor, token);
    QString prompt = co_await std::move(fetching);
    if (alive.expired())
        throw platform::CancellationError();
    token.checkCancelled();
    auto configuring = client->configureSession(sessionMentor, std::move(prompt));
    co_await std::move(configuring);
}

QCoro::Task<> MentorLiveSession::cancelRealtimeResponse(std::shared_ptr<RealtimeAPIClient> client)
{
    auto alive = m_alive.token();
    auto cancelling = client->send(OpenAI::ClientEvent::cancelResponse(std::nullopt));
    co_await std::move(cancelling);
    if (alive.expired())
        co_return;
    // The item whose speech is playing is cut where the user stopped hearing it.
    AudioEngine& engine = audioEngine();
    if (const auto item = engine.currentItemIdentifier) {
        // Seconds become whole milliseconds with the fraction cut off: 1.2345 s played gives 1234.
        const auto heardMs = int64_t(engine.currentItemPlayedDuration.value() * 1000.0);
        auto truncating = client->send(OpenAI::ClientEvent::truncateConversationItem(std::nullopt, *item, 0, heardMs));
        co_await std::move(truncating);
    }
}

QCoro::Task<> MentorLiveSession::interruptAssistant()
{
    auto restarting = audioEngine().restartPlayer();
    co_await std::move(restarting);
}

void MentorLiveSession::handleSessionFailure(std::exception_ptr error)
{
    try {
        // Rethrowing lets the handlers sort the error by type. The first match wins, so the
        // specific types stand before std::exception.
        std::rethrow_exception(error);
    } catch (const platform::CancellationError& cancelled) {
        m_logger.logDebug(QStringLiteral("Session cancelled: %1.").arg(QString::fromUtf8(cancelled.what())));
        return;
    } catch (const platform::ErrorException& failure) {
        // Code -999 is treated like a cancellation: it is logged, but the session is not stopped
        // and onConnectionError is not called.
        if (failure.error().code == -999) {
            m_logger.logError(QStringLiteral("URL connection cancelled: %1.").arg(failure.error().description()));
            return;
        }
        m_logger.logFault(QStringLiteral("Session starting failed: %1.").arg(failure.error().description()));
    } catch (const std::exception& failure) {
        m_logger.logFault(QStringLiteral("Session starting failed: %1.").arg(QString::fromUtf8(failure.what())));
    } catch (...) {
        m_logger.logFault(QStringLiteral("Session starting failed: unknown error."));
    }
    // Stopping comes before the callback. If the callback restarts the session, a later stop would
    // cancel that new task and drop its client.
    stopLiveSession(StopReason::switchingCompanion);
    if (onConnectionError)
        onConnectionError(error);
}

void MentorLiveSession::stopLiveSession(StopReason reason)
{
    if (reason == StopReason::switchingCompanion)
        audioEngine().reset();
    else
        audioEngine().teardown();
    // Must precede the clearing below, since it finds the clients through the members. It skips
    // null ones, as when engine setup failed before a client was made.
    disconnectLiveClients();
    setLiveClients(nullptr, nullptr);
    // A session task that ends with CancellationError is only logged by handleSessionFailure, so a
    // deliberate stop is not announced as a connection error.
    m_connectionTask.cancel();
}

} // namespace kalvo
