/*
 * Runs the signalling connection as one long coroutine: wait, negotiate an address, open a socket,
 * read frames until an error, then go round again with a longer wait. Reading hands exchange
 * messages to a channel and presence to a callback, while sending polls the status that the
 * connection sets. The failure and unsent counters span a whole outage and are cleared on the next
 * connection. The client can be destroyed while a coroutine is suspended, so connecting and
 * reading hold their own copy of the cancel token and check it after waits.
 */
#include "WebRTCSocketClient.h"

#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "platform/core/Json.h"
#include "platform/net/WebSocketClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkRequest>

namespace kalvo {

namespace {
QString errorText(const std::exception& error)
{
    // Platform errors carry their own description; others fall back to what().
    if (const auto* failure = dynamic_cast<const platform::ErrorException*>(&error))
        return failure->error().description();
    return QString::fromUtf8(error.what());
}
} // namespace

const char* toString(WebRTCSocketClient::Status status)
{
    switch (status) {
    case WebRTCSocketClient::Status::idle:
        return "idle";
    case WebRTCSocketClient::Status::connecting:
        return "connecting";
    case WebRTCSocketClient::Status::connected:
        return "connected";
    case WebRTCSocketClient::Status::cancelling:
        return "cancelling";
    case WebRTCSocketClient::Status::reconnecting:
        return "reconnecting";
    case WebRTCSocketClient::Status::disconnected:
        return "disconnected";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

// continuation is built from messages, so messages has to stay declared before it in the class.
WebRTCSocketClient::WebRTCSocketClient(QString userIdentifier, QStringList subscriptions, bool printsLogs,
    RemoteMentorStatusChangeHandler remoteMentorStatusChangeHandler, StatusChangeHandler statusChangeHandler,
    KalvoAPIClient* api)
    : sleeper([](std::chrono::milliseconds duration, platform::CancelToken token) {
        return platform::sleepFor(duration, std::move(token));
    })
    , m_userIdentifier(std::move(userIdentifier))
    , m_subscriptions(std::move(subscriptions))
    , m_remoteMentorStatusChangeHandler(std::move(remoteMentorStatusChangeHandler))
    , m_statusChangeHandler(std::move(statusChangeHandler))
    , continuation(messages)
    , printsLogs(printsLogs)
    , m_api(api)
{
}

WebRTCSocketClient::~WebRTCSocketClient()
{
    // Expires the guard first, so that a connection reported during teardown no longer calls
    // handleConnected. Cancelling then ends the waits, and the socket reference is dropped last.
    m_alive.reset();
    m_lifetime.cancel();
    socketClient.reset();
}

void WebRTCSocketClient::setStatus(Status status)
{
    // Stored before the handler runs, so a handler that asks status() gets the new value. The
    // handler is also called when the status stays the same.
    m_status = status;
    if (m_statusChangeHandler)
        m_statusChangeHandler(status);
}

void WebRTCSocketClient::start(std::chrono::milliseconds delay)
{
    // The task holds no reference: it ends at its next wait once the client has gone.
    [](WebRTCSocketClient* client, std::chrono::milliseconds delay) -> QCoro::Task<> {
        // The lambda takes its values as parameters because those are copied into the coroutine's
        // frame; captures would die with the temporary lambda. Nobody awaits this task, so an
        // exception has nowhere to go and ends here.
        try {
            auto task = client->connect(delay);
            co_await std::move(task);
        } catch (...) {
        }
    }(this, delay);
}

QCoro::Task<> WebRTCSocketClient::connect(std::chrono::milliseconds delay)
{
    // A copy in the coroutine's frame, which can still be asked after the client and its members
    // are gone.
    const platform::CancelToken token = m_lifetime;
    while (!token.isCancelled()) {
        try {
            // The wait comes at the top of the loop because a coroutine cannot await inside a
            // catch block; the handler below only sets the delay for the next round.
            auto wait = sleeper(delay, token);
            co_await std::move(wait);
            if (token.isCancelled())
                co_return;
            setStatus(Status::connecting);
            logger.logDebug(QStringLiteral("Connecting to WebSocket as user: ") + m_userIdentifier);
            // Thrown inside the try, so a missing identifier counts as a failed attempt and is
            // retried like any other.
            if (m_userIdentifier.isEmpty())
                throw KalvoAPIClient::FailureError(KalvoAPIClient::Failure::missingUserIdentifier);

            auto& api = m_api ? *m_api : KalvoAPIClient::shared();
            // Through an outage the failure is this client's to tell, once.
            auto negotiation = api.negotiateStatusWebSocket(m_userIdentifier, QStringLiteral("online"), m_subscriptions,
                m_failedAttempts > 0 ? KalvoAPIClient::FailureLogging::debug : KalvoAPIClient::FailureLogging::fault);
            const QUrl url = co_await std::move(negotiation);
            if (token.isCancelled())
                co_return;

            QNetworkRequest request(url);
            request.setTransferTimeout(60000);
            // The socket may report its connection after the client has gone, so the callback
            // checks this token before it touches the client.
            auto alive = m_alive.token();
            auto socket = std::make_shared<platform::WebSocketClient>(
                request,
                [](platform::WebSocketClient::Encoder& encoder) {
                    encoder.keyEncodingStrategy
                        = platform::WebSocketClient::Encoder::KeyEncodingStrategy::convertToSnakeCase;
                },
                [this, alive] {
                    if (!alive.expired())
                        handleConnected();
                });
            // Stored before connecting, so that isSocketWritable already looks at the new socket
            // when handleConnected sets the status.
            socketClient = socket;
            socket->connect();
            auto reading = receive(socket, token);
            co_await std::move(reading);
            // The socket's stream ended without an error: nothing more to read or retry.
            co_return;
        } catch (const platform::CancellationError&) {
            co_return;
        } catch (const std::exception& error) {
            // Checked before handleFailure, which uses members that may no longer exist.
            if (token.isCancelled())
                co_return;
            handleFailure(error);
            delay = nextReconnectDelay();
        }
    }
}

std::chrono::milliseconds WebRTCSocketClient::nextReconnectDelay()
{
    // A server that stays away is asked less and less often, at least once in maxReconnectDelay;
    // after a steady connection the waits start short again. One that accepts and drops at once
    // keeps the waits it has reached.
    if (m_connectedAt && std::chrono::steady_clock::now() - *m_connectedAt >= steadyConnection)
        m_backOffStep = 0;
    // Forgotten once judged. Otherwise later attempts that never connect would be measured against
    // this old connection and keep resetting the step.
    m_connectedAt.reset();
    // Steps 0 to 5 give 500, 1000, 2000, 4000, 8000 and 15000 ms, the last capped from 16000. The
    // step stops growing at the cap, so the shift cannot overflow however long the outage lasts.
    const auto delay = std::min(reconnectDelay * (1 << m_backOffStep), maxReconnectDelay);
    if (delay < maxReconnectDelay)
        ++m_backOffStep;
    return delay;
}

// Reads one socket until its stream ends, which returns normally, or fails, which throws into
// connect's retry. The shared pointer in the parameter keeps the socket alive while this is
// suspended.
QCoro::Task<> WebRTCSocketClient::receive(
    std::shared_ptr<platform::WebSocketClient> socket, platform::CancelToken token)
{
    while (true) {
        auto next = socket->messages.next(token);
        const auto frame = co_await std::move(next);
        // The client may be gone after the wait, so this comes before any use of its members.
        if (token.isCancelled())
            throw platform::CancellationError();
        if (!frame)
            co_return;
        // Any user of the server can have a frame sent here: one that does not decode is skipped
        // and the connection and the frames after it are kept. Its text is never logged.
        ServerMessage message;
        try {
            message = ServerMessage::decode(*frame);
        } catch (const ServerMessage::UnsupportedMessage& unsupported) {
            // Both kinds are fixed texts. The received type goes only into the message, so the set
            // of kinds does not grow with what is sent.
            skipped.log(unsupported.type ? "unsupported type" : "no type",
                unsupported.type
                    ? QStringLiteral("Failed to decode server message with type: ") + *unsupported.type
                    : QStringLiteral("Failed to decode server message. Entry 'type' is missing or has wrong type."),
                platform::Logger::Level::fault);
            continue;
        } catch (const platform::DecodingError& error) {
            // One kind per shape of frame (not JSON, an exchange of each type, ...): a fixed set.
            skipped.log("undecodable " + ServerMessage::outlineTypeName(*frame).toStdString(),
                QStringLiteral("Skipped an undecodable server message: ") + ServerMessage::outline(*frame, error),
                platform::Logger::Level::error);
            continue;
        }
        logFrame(*frame, true);
        // The payload is taken as either an exchange message or a status update; the std::get
        // below would throw for anything else and end the connection.
        if (auto* exchange = std::get_if<Message>(&message.payload)) {
            continuation.send({ std::move(*exchange), message.sender, message.receiver });
            continue;
        }
        const auto& update = std::get<ServerMessage::StatusUpdate>(message.payload);
        if (!update.unknown.isEmpty())
            logger.logDebug(
                QStringLiteral("Presence of unknown value for: ") + update.unknown.join(QStringLiteral(", ")));
        if (m_remoteMentorStatusChangeHandler)
            m_remoteMentorStatusChangeHandler(update.statuses);
    }
}

void WebRTCSocketClient::handleFailure(const std::exception& error)
{
    setStatus(Status::disconnected);
    // A server that stays away fails every attempt, twice a second: the outage is told once.
    if (m_failedAttempts++ == 0)
        logger.logError(errorText(error));
    else
        logger.logDebug(QStringLiteral("Connection attempt %1 failed: %2").arg(m_failedAttempts).arg(errorText(error)));
}

void WebRTCSocketClient::handleConnected()
{
    // The summary needs the counters, so it is logged before they are cleared. The status changes
    // last, when the handler finds everything else up to date.
    if (m_failedAttempts > 0 || m_unsentMessages > 0)
        logger.logInfo(QStringLiteral("Connected again after %1 failed connection attempts and %2 unsent messages")
                           .arg(m_failedAttempts)
                           .arg(m_unsentMessages));
    m_failedAttempts = 0;
    m_unsentMessages = 0;
    m_connectedAt = std::chrono::steady_clock::now();
    setStatus(Status::connected);
}

void WebRTCSocketClient::logUnsent(const ClientMessage& message)
{
    if (m_unsentMessages++ == 0)
        logger.logError(QStringLiteral("Unable to send message: ") + message.description());
    else
        logger.logDebug(QStringLiteral("Unable to send message while disconnected: ") + message.description());
}

bool WebRTCSocketClient::isSocketWritable() const
{
    // A socket whose stream has ended drops what is written to it without an error.
    return socketClient && m_status == Status::connected && !socketClient->messages.isFinished();
}

QCoro::Task<> WebRTCSocketClient::send(ManagedMessage managed)
{
    const platform::CancelToken token = m_lifetime;
    // Refers into the coroutine's own copy of the message, so it stays valid across the waits.
    const auto& options = managed.deliveryOptions;
    int remaining = options.timeout;
    // Each round checks, waits 50 ms and then counts that wait. A timeout of 100 gives three
    // checks, at 0, 50 and 100 ms, and gives up after the third wait; 0 gives a single check, and
    // a negative value none.
    while (remaining >= 0) {
        if (isSocketWritable()) {
            if (options.retryCount < 1)
                co_return;
            // Keeps this socket alive during the write even if a reconnect replaces socketClient
            // meanwhile.
            auto socket = socketClient;
            try {
                auto write = socket->send(managed.message);
                const QByteArray bytes = co_await std::move(write);
                if (token.isCancelled())
                    co_return;
                if (!bytes.isEmpty())
                    logFrame(bytes, false);
            } catch (const std::exception& error) {
                // A failed write is not tried again: an important message passes the error to the
                // caller, another one ends with a log entry.
                if (options.isImportant) {
                    logger.logFault(error);
                    throw;
                }
                logger.logError(errorText(error));
            }
            co_return;
        }
        auto wait = sleeper(std::chrono::milliseconds(sendCheckIntervalMs), token);
        co_await std::move(wait);
        if (remaining < sendCheckIntervalMs)
            break;
        remaining -= sendCheckIntervalMs;
    }
    // An important message raises here and is not counted as unsent; only the others reach
    // logUnsent.
    if (options.isImportant)
        throw platform::ErrorException(
            platform::WebSocketClient::error(platform::WebSocketClient::Failure::invalidStatus));
    logUnsent(managed.message);
}

void WebRTCSocketClient::logFrame(const QByteArray& bytes, bool incoming) const
{
    // Leaves before parsing, so frames cost nothing extra when they are not printed.
    if (!printsLogs || !logger.isEnabled(platform::Logger::Level::debug))
        return;
    const QString mark = incoming ? QStringLiteral("<--") : QStringLiteral("-->");
    // Depth-limited: printing a value recurses once per level.
    const nlohmann::json value = platform::json::parseOrDiscarded(bytes);
    if (value.is_discarded()) {
        // Gives only the size, keeping the content out of the log.
        logger.logFault(QStringLiteral("Frame of %1 bytes is not JSON").arg(bytes.size()));
        return;
    }
    if (!value.is_object())
        return;
    // nlohmann's objects keep their keys sorted.
    logger.logDebug(mark + QLatin1Char('\n') + QString::fromStdString(value.dump(2)) + QLatin1Char('\n') + mark);
}

} // namespace kalvo
