// g++ 12 reports a false "may be used uninitialized" inside the stream's hand-over of a variant
// holding a QString (only at -O2, only in this coroutine).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "SessionSocketController.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/audio/AudioEngine.h"

#include <QStringList>
#include <QTimer>

namespace kalvo {

namespace {

// Builds the log text in the map's own order, for example ["u1": Busy, "u2": Offline]; an empty
// map gives []. Both values go into one arg call, so a "%2" inside an ID is not taken for a
// placeholder.
QString statusMapText(const WebRTCSocketClient::StatusMap& statuses)
{
    QStringList entries;
    for (const auto& [id, status] : statuses)
        entries << QStringLiteral("\"%1\": %2").arg(id, presenceLabel(status));
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// A failure (not connected yet) is silent: the next status change announces the user.
QCoro::Task<> announceOnline(WebRTCManager* manager)
{
    // The caller starts this task without awaiting it, so a failure has to end here.
    try {
        auto sending = manager->sendStatusUpdate(WebRTCSocketClient::User::Status::online);
        co_await std::move(sending);
    } catch (...) {
    }
}

} // namespace

SessionSocketController::SessionSocketController(
    std::shared_ptr<SessionSocketEnvironment> environment, MentorLiveSession* session, Window hooks, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_session(session)
    , m_hooks(std::move(hooks))
{
    // The controller also works without a session; there are then no callbacks to install.
    if (!m_session)
        return;
    // The callbacks live in the session, not in this object, so each one checks the token before
    // using `this`.
    auto alive = m_alive.token();
    m_session->onUpdateTranscript
        = [this, alive](const QString& text, SessionSocketIOClient::ScriptUpdate::Role role, const QString& mentorId) {
              if (!alive.expired())
                  forwardTranscript(text, role, mentorId);
          };
    m_session->onConnectionError = [this, alive](std::exception_ptr error) {
        if (!alive.expired())
            showConnectionError(error);
    };
}

SessionSocketController::~SessionSocketController()
{
    // Expires the tokens first, so that suspended coroutines and pending callbacks see that the
    // controller is gone; then the session's callbacks are removed.
    m_alive.reset();
    if (m_session) {
        m_session->onUpdateTranscript = nullptr;
        m_session->onConnectionError = nullptr;
    }
}

// Without a session socket the transcript update is dropped, not kept for later.
void SessionSocketController::forwardTranscript(
    const QString& text, SessionSocketIOClient::ScriptUpdate::Role role, const QString& mentorId)
{
    if (m_sessionSocket)
        m_sessionSocket->updateTranscript(text, role, mentorId);
}

// The companion is handed to the coroutine by value: a reference to the caller's object could
// dangle once the coroutine is suspended.
void SessionSocketController::connectSessionSocket(const MentorInfoRef& companion)
{
    m_sessionSocketConnectionTask.start(
        [this](platform::CancelToken token, MentorInfoRef forMentor) { return runSessionSocket(token, forMentor); },
        companion);
}

// Disconnects before letting go of the socket, then cancels the task that reads its messages. A
// run that ends by cancellation shows no "Disconnected" alert.
void SessionSocketController::closeSessionSocket()
{
    if (m_sessionSocket) {
        m_sessionSocket->disconnect();
        m_sessionSocket.reset();
    }
    m_sessionSocketConnectionTask.cancel();
}

// Lives as long as one connection: makes the socket, connects and handles its events one by one. A
// stream that simply ends, a cancellation or the controller's end finishes it quietly; other
// failures lead to the alert offering to reconnect.
QCoro::Task<> SessionSocketController::runSessionSocket(platform::CancelToken token, MentorInfoRef companion)
{
    auto alive = m_alive.token();
    std::exception_ptr failure;
    try {
        token.checkCancelled();
        // Kept in the member so that forwardTranscript and closeSessionSocket can reach it while
        // this coroutine waits.
        m_sessionSocket = m_environment->makeSessionSocket();
        if (!m_sessionSocket)
            throw SessionSocketIOClient::Failure(QStringLiteral("Failed to get credentials"));
        SessionSocketIOClient* socket = m_sessionSocket.get();
        // The stream is obtained before connecting, so the events of the connection already have a
        // reader.
        const auto messages = socket->messages();
        socket->connect();
        while (true) {
            auto next = messages.next(token);
            std::optional<SessionSocketIOClient::ContinuationStreamEvents> event = co_await std::move(next);
            // Checked after every wait, before any member is used: the controller may have been
            // destroyed or the task cancelled meanwhile.
            if (!event || alive.expired() || token.isCancelled())
                co_return;
            if (std::holds_alternative<SessionSocketIOClient::Connected>(*event)) {
                if (m_session) {
                    // Cleared first, so the ID of an earlier connection does not survive when the
                    // socket is gone. The ID is set before the live session restarts, and each
                    // Connected event does both again.
                    m_session->sessionSocketID = std::nullopt;
                    if (m_sessionSocket && m_sessionSocket->socket())
                        m_session->sessionSocketID = m_sessionSocket->socket()->sid();
                    m_session->restartLiveSession(companion);
                }
            } else if (const auto* summary = std::get_if<SessionSocketIOClient::FileSummary>(&*event)) {
                const auto client = m_session ? m_session->kalvoLiveAPIClient() : nullptr;
                // With no live client the summary is dropped and the loop goes on to the next
                // event.
                if (!client)
                    continue;
                auto sending = client->send(KalvoLiveAPIClient::ClientMessage::fileSummarySettings(summary->text));
                co_await std::move(sending);
                // Sending suspends as well, so the token has to be checked again before the loop
                // uses members.
                if (alive.expired())
                    co_return;
            } else if (const auto* suggested = std::get_if<SessionSocketIOClient::SuggestedMentors>(&*event)) {
                // The suggestions are only logged, as a quoted list such as ["A", "B"].
                QStringList quoted;
                for (const auto& name : suggested->mentors)
                    quoted << QLatin1Char('"') + name + QLatin1Char('"');
                m_logger.logDebug(QStringLiteral("suggestedMentors [%1]").arg(quoted.join(QStringLiteral(", "))));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Everything below uses members for logging and for the alert, so it must not run once the
    // controller is gone.
    if (alive.expired())
        co_return;
    QString informativeText;
    try {
        // Sorts the stored failure by type. Cancellation is logged and ends here. Only a
        // SocketError puts its description in the alert; the other kinds go to the log and leave
        // the informative text empty.
        std::rethrow_exception(failure);
    } catch (const platform::CancellationError& error) {
        m_logger.logFault(
            QStringLiteral("sessionSocketConnectionTask CancellationError: %1").arg(QString::fromUtf8(error.what())));
        co_return;
    } catch (const SessionSocketIOClient::SocketError& error) {
        m_logger.logFault(QStringLiteral("disconnected from socket: %1").arg(error.errorDescription));
        informativeText = error.errorDescription;
    } catch (const platform::ErrorException& error) {
        m_logger.logFault(QStringLiteral("disconnected from socket: %1").arg(error.error().description()));
    } catch (const std::exception& error) {
        m_logger.logFault(QStringLiteral("disconnected from socket: %1").arg(QString::fromUtf8(error.what())));
    }
    showDisconnectedAlert(informativeText, companion);
}

void SessionSocketController::showDisconnectedAlert(const QString& informativeText, const MentorInfoRef& companion)
{
    Alert alert;
    alert.messageText = QStringLiteral("Disconnected from service.");
    alert.informativeText = informativeText;
    alert.buttons = { QStringLiteral("Reconnect") };
    auto alive = m_alive.token();
    // The response is ignored because the alert has a single button. The companion is captured so
    // that the reconnect goes to the one that was lost, and the token covers a controller
    // destroyed while the alert is up.
    m_environment->presentAlert(alert, true, [this, alive, companion](int) {
        if (!alive.expired() && m_hooks.reconnect)
            m_hooks.reconnect(companion);
    });
}

// Needs a non-null error, since rethrowing a null exception_ptr is undefined. Nothing is shown
// when there is no mentor to name.
void SessionSocketController::showConnectionError(std::exception_ptr error)
{
    const MentorInfoRef shown = mentor();
    if (!shown)
        return;
    // The general advice, kept for every failure that the handlers below do not recognise more
    // closely.
    QString informative = QStringLiteral("Try again later or choose another mentor.");
    try {
        std::rethrow_exception(error);
    } catch (const AudioEngine::SetUpError& failure) {
        // Only an audio engine error points to the microphone; other set-up errors keep the
        // general advice.
        if (std::holds_alternative<AudioEngine::AudioEngineError>(failure.reason()))
            informative = QStringLiteral("Microphone not available. Please check your settings.");
    } catch (const MentorAPIManager::FailureError& failure) {
        if (failure.failure == MentorAPIManager::Failure::missingAvatarIdentifier
            || failure.failure == MentorAPIManager::Failure::avatarIdentifierNotFound)
            informative = QStringLiteral(
                "Most likely this mentor is no longer available. Choose another mentor or contact our support team.");
    } catch (...) {
    }
    Alert alert;
    // Both names go into one arg call, so a "%" sequence in the first name cannot take the last
    // name's place.
    alert.messageText
        = QStringLiteral("Can't connect to mentor %1 %2.").arg(shown->details.firstName, shown->details.lastName);
    alert.informativeText = informative;
    m_environment->presentAlert(alert, true, {});
}

void SessionSocketController::setOwnStatus(PresenceStatus status)
{
    m_environment->setOwnStatus(status);
}

void SessionSocketController::startPresence()
{
    m_environment->startPresence();
    auto alive = m_alive.token();
    // Announces the user a second (1000 ms) after presence starts. Passing `this` as the context
    // makes Qt drop the timer if the controller is destroyed first.
    QTimer::singleShot(1000, this, [this, alive] {
        if (alive.expired())
            return;
        // Looked up when the timer fires, not when it is set; without a manager there is nothing
        // to announce.
        if (WebRTCManager* manager = m_environment->rtcManager())
            announceOnline(manager);
    });
}

// Derives the user's own presence from the connection: connected gives busy in a session and
// online otherwise, while any other status gives offline, even in a session.
void SessionSocketController::handleSignallingStatusChange(WebRTCSocketClient::Status status, bool isInSession)
{
    const bool connected = status == WebRTCSocketClient::Status::connected;
    // A connection that comes back during a call must not announce the user free.
    const PresenceStatus present = isInSession ? PresenceStatus::busy : PresenceStatus::online;
    m_environment->setOwnStatus(connected ? present : PresenceStatus::offline);
    // Runs on each report of a connection, so the favourites are subscribed to again after a
    // reconnect.
    if (connected)
        m_environment->subscribeToFavoriteStatuses();
}

void SessionSocketController::forwardRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses)
{
    m_environment->updateRemoteStatuses(statuses);
}

// Only logs the change; the presence itself is set through setOwnStatus.
void SessionSocketController::handleOwnStatusChange(WebRTCSocketClient::User::Status status)
{
    m_logger.logDebug(QStringLiteral("#### updated user status:\n%1\n").arg(presenceLabel(status)));
}

// Writes the map to the log only; passing it on to the environment is left to
// forwardRemoteStatuses.
void SessionSocketController::handleRemoteStatusesChange(const WebRTCSocketClient::StatusMap& statuses)
{
    m_logger.logDebug(QStringLiteral("#### updated remote statuses:\n%1\n").arg(statusMapText(statuses)));
}

} // namespace kalvo
