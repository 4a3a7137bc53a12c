/*
 * Runs a live session as detached coroutine jobs around one WebSocket. startConnection() launches
 * runConnection(), which waits out the delay and awaits connect(); that call opens the socket and
 * passes each frame to handleMessage() until reading stops. Failures go to
 * handleConnectionError(), which either schedules another job or calls finishSession(). The
 * status, m_isReading and m_isConnectionPending together decide who ends the session after
 * disconnect(), so the order in which they change matters. Microphone audio takes its own path,
 * through a channel emptied by a single pump.
 */
#include "LiveAPIClient.h"

#include "LiveMessageLog.h"
#include "platform/core/Async.h"
#include "platform/core/Error.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace kalvo {

namespace {

using platform::detach;

// The normal end of our own socket: "socket not connected".
bool isSocketNotConnected(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::ErrorException& exception) {
        return exception.error().domain == platform::WebSocketClient::posixErrorDomain
            && exception.error().code == platform::WebSocketClient::socketNotConnectedCode;
    } catch (...) {
        return false;
    }
}

} // namespace

// m_context belongs to the constructing thread and runOnOwnerThread() posts through it, so the
// thread that creates the client becomes its owner thread.
LiveAPIClient::LiveAPIClient(Service service, LoggingOptions loggingOptions, const char* typeName)
    : service(service)
    , loggingOptions(loggingOptions)
    , continuation(events)
    , m_logger(typeName)
    , m_context(std::make_unique<QObject>())
{
}

LiveAPIClient::~LiveAPIClient()
{
    // The pump holds only a weak pointer and may be waiting on its own copy of the channel, so the
    // token is how the destructor reaches it.
    m_microphoneToken.cancel();
    m_connectionToken.cancel();
}

// `cancelling` counts because runDisconnect() awaits stopVideo() in that status, and a subclass
// may still have something to send there.
bool LiveAPIClient::isSendingStatus(Status status)
{
    return status == Status::connected || status == Status::preparing || status == Status::ready
        || status == Status::cancelling;
}

QNetworkRequest LiveAPIClient::makeRequest() const
{
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(host());
    url.setPath(path());
    if (const auto items = queryItems()) {
        QUrlQuery query;
        for (const auto& [name, value] : *items)
            query.addQueryItem(name, value);
        url.setQuery(query);
    }
    // The base host() is empty and ends here. Thrown inside connect(), the exception counts as a
    // failed connection and is retried like a network error.
    if (host().isEmpty() || !url.isValid())
        throw platform::ErrorException(
            platform::WebSocketClient::error(platform::WebSocketClient::Failure::invalidURL));
    QNetworkRequest request(url);
    request.setTransferTimeout(60000);
    if (const auto fields = headerFields())
        for (const auto& [name, value] : *fields)
            request.setRawHeader(name.toUtf8(), value.toUtf8());
    return request;
}

void LiveAPIClient::updateStatus(Status newStatus)
{
    // Recursive, because status.set() runs immediate subscribers under this lock and one of them
    // may change the status again on the same thread.
    std::lock_guard lock(m_statusMutex);
    const Status old = status.value();
    if (old == newStatus)
        return;
    // A session being ended only ends: a late service message (session updated, avatar ready)
    // must not bring it back, or the ending connection would look like a drop and be retried.
    if (old == Status::cancelling && newStatus != Status::disconnected)
        return;
    status.set(newStatus);
    continuation.send(Event::statusChanged(newStatus));
    m_logger.logDebug(
        QStringLiteral("LiveAPIClient status: %1 > %2.").arg(live::toString(old), live::toString(newStatus)));
}

void LiveAPIClient::startConnection(std::chrono::milliseconds delay)
{
    if (events.isFinished())
        return;
    // A new token marks an earlier job as outdated. Token and flag are set before the call because
    // a QCoro task runs at once, up to its first suspension.
    m_connectionToken = platform::CancelToken();
    m_isConnectionPending = true;
    detach(runConnection(shared_from_this(), delay, m_connectionToken));
}

QCoro::Task<> LiveAPIClient::runConnection(
    std::shared_ptr<LiveAPIClient> self, std::chrono::milliseconds delay, platform::CancelToken token)
{
    std::exception_ptr failure;
    try {
        auto waiting = platform::sleepFor(delay, token);
        co_await std::move(waiting);
        // A session ended while the retry waited stays ended.
        if (self->status.value() == Status::cancelling) {
            self->m_isConnectionPending = false;
            self->finishSession();
            co_return;
        }
        auto connecting = self->connect(std::nullopt);
        co_await std::move(connecting);
    } catch (const platform::CancellationError&) {
        // runDisconnect() cancels the token while a retry waits and leaves the ending to this job.
        // Once a newer job has replaced the token, the flag belongs to that job.
        if (self->m_connectionToken == token) {
            self->m_isConnectionPending = false;
            if (self->status.value() == Status::cancelling)
                self->finishSession();
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!(self->m_connectionToken == token))
        co_return;
    // Cleared before the error is handled, since handleConnectionError() may start the next job,
    // which sets it again.
    self->m_isConnectionPending = false;
    if (failure)
        self->handleConnectionError(failure);
}

QCoro::Task<> LiveAPIClient::connect(std::optional<QNetworkRequest> request)
{
    updateStatus(Status::connecting);
    // Speech of a lost connection is not continued on the next one.
    co_await m_audioBufferQueue.reset();
    const QNetworkRequest effective = request ? *request : makeRequest();

    // The client owns the socket, so a strong pointer in the callback would form a cycle and keep
    // both alive.
    std::weak_ptr<LiveAPIClient> weak = weak_from_this();
    // The records write their own wire keys; renaming keys here would also rename the data inside
    // free-form JSON (tool schemas, property names).
    auto socket = std::make_shared<platform::WebSocketClient>(
        effective, std::function<void(platform::WebSocketClient::Encoder&)> {}, [weak] {
            if (auto self = weak.lock())
                self->socketDidOpen();
        });

    // disconnect() may have run while the audio queue was being reset, and
    // updateStatus(connecting) has no effect on a session already cancelling. Either way the
    // socket is dropped before it is opened.
    if (status.value() != Status::connecting) {
        if (status.value() == Status::cancelling)
            finishSession();
        else
            updateStatus(Status::disconnected);
        co_return;
    }

    // Stored before connect(), so that a subscriber reacting to `connected` finds a socket to send
    // on.
    m_socketClient = socket;
    socket->setMaximumMessageSize(maximumMessageSize);
    socket->connect();
    m_isReading = true;
    std::exception_ptr failure;
    try {
        for (;;) {
            auto receiving = socket->messages.next();
            std::optional<QByteArray> frame = co_await std::move(receiving);
            if (!frame)
                break;
            auto handling = handleMessage(std::move(*frame));
            co_await std::move(handling);
        }
    } catch (...) {
        // An exception from handleMessage() arrives here too and ends the connection like a socket
        // failure.
        failure = std::current_exception();
    }
    m_isReading = false;
    // A connection that stopped reading is let go (closing it with 1001).
    if (m_socketClient == socket)
        m_socketClient.reset();
    // Rethrown only after the clean-up, so the error handler sees m_isReading false and the dead
    // socket released.
    if (failure)
        std::rethrow_exception(failure);
}

void LiveAPIClient::socketDidOpen()
{
    // An owner that is ending the session keeps it ending.
    if (status.value() != Status::connecting)
        return;
    m_failedAttempts = 0;
    updateStatus(Status::connected);
}

void LiveAPIClient::handleConnectionError(std::exception_ptr error)
{
    if (events.isFinished())
        return;
    // Read before updateStatus() overwrites it: `cancelling` is the sign that the owner asked for
    // this end.
    const Status old = status.value();
    updateStatus(Status::disconnected);
    m_logger.logError(platform::describe(error));
    if (old == Status::cancelling) {
        finishSession(isSocketNotConnected(error) ? nullptr : error);
        return;
    }
    ++m_failedAttempts;
    if (m_failedAttempts > m_retryPolicy.maximumAttempts) {
        m_logger.logError(QStringLiteral("Giving up after %1 failed connection attempts").arg(m_failedAttempts));
        finishSession(error);
        return;
    }
    // Doubles once per earlier failure. With the default policy the waits are 500, 1000, 2000 and
    // 4000 ms, then 8000 ms up to the eighth failure; the ninth ends the session. The final min()
    // matters when doubling steps over the limit: 500 with a maximum of 3000 would otherwise reach
    // 4000.
    auto delay = m_retryPolicy.initialDelay;
    for (int attempt = 1; attempt < m_failedAttempts && delay < m_retryPolicy.maximumDelay; ++attempt)
        delay *= 2;
    startConnection(std::min(delay, m_retryPolicy.maximumDelay));
}

void LiveAPIClient::finishSession(std::exception_ptr error)
{
    // Comes first so that the statusChanged event enters the stream before it is closed.
    updateStatus(Status::disconnected);
    if (error)
        continuation.finish(error);
    else
        continuation.finish();
}

void LiveAPIClient::disconnect()
{
    // Set before the asynchronous part, so a connection that drops during stopVideo() is already
    // taken as a wanted end and not retried.
    updateStatus(Status::cancelling);
    detach(runDisconnect(shared_from_this()));
}

QCoro::Task<> LiveAPIClient::runDisconnect(std::shared_ptr<LiveAPIClient> self)
{
    try {
        co_await self->stopVideo();
    } catch (const std::exception& error) {
        self->m_logger.logFault(QString::fromUtf8(error.what()));
    }
    if (self->m_isReading && self->m_socketClient) {
        // The pending read then fails and the error handler ends the stream.
        self->m_socketClient->disconnect();
        co_return;
    }
    // No open connection: stop a waiting retry or negotiation, or end at once.
    self->m_connectionToken.cancel();
    // A pending job ends the session itself, in the cancellation handler of runConnection() or at
    // the status check in connect().
    if (!self->m_isConnectionPending)
        self->finishSession();
}

void LiveAPIClient::logMessage(const QByteArray& message, bool isIncoming) const
{
    // Tested first to spare parsing and reprinting the JSON of each message when debug logging is
    // off.
    if (!m_logger.isEnabled(platform::Logger::Level::debug))
        return;
    if (auto text = live::formatLiveMessageLog(service, loggingOptions, message, isIncoming))
        m_logger.logDebug(*text);
}

QCoro::Task<> LiveAPIClient::handleMessage(QByteArray)
{
    co_return;
}
QCoro::Task<> LiveAPIClient::configureSession(MentorInfoRef, QString)
{
    co_return;
}
QCoro::Task<> LiveAPIClient::sendAudio(QByteArray)
{
    co_return;
}
QCoro::Task<> LiveAPIClient::startVideo()
{
    co_return;
}
QCoro::Task<> LiveAPIClient::stopVideo()
{
    co_return;
}
void LiveAPIClient::sendVideoFrame(const platform::Nv12Frame&) { }

void LiveAPIClient::runOnOwnerThread(std::function<void(LiveAPIClient&)> work)
{
    std::weak_ptr<LiveAPIClient> weak = weak_from_this();
    // Queued even when called on the owner thread, so `work` runs after the current call has
    // returned to the event loop.
    QMetaObject::invokeMethod(
        m_context.get(),
        [weak, work = std::move(work)] {
            if (auto self = weak.lock())
                work(*self);
        },
        Qt::QueuedConnection);
}

void LiveAPIClient::sendAudioBuffer(platform::PcmBuffer buffer)
{
    const Status current = status.value();
    if (current != Status::ready) {
        m_logger.logError(
            QStringLiteral("Skipping audio buffer because LiveAPIClient status is: %1.").arg(live::toString(current)));
        return;
    }
    // One pump sends every buffer, so chunks leave in the order they were handed over.
    m_microphoneBuffers.send(std::move(buffer));
    // exchange() returns the old value, so only the first of several calling threads starts the
    // pump. The buffer already waits in the channel by then.
    if (!m_isMicrophonePumpStarted.exchange(true))
        runOnOwnerThread([](LiveAPIClient& self) {
            detach(pumpMicrophone(self.weak_from_this(), self.m_microphoneBuffers, self.m_microphoneToken));
        });
}

QCoro::Task<> LiveAPIClient::pumpMicrophone(
    std::weak_ptr<LiveAPIClient> weak, platform::Channel<platform::PcmBuffer> buffers, platform::CancelToken token)
{
    for (;;) {
        auto receiving = buffers.next(token);
        std::optional<platform::PcmBuffer> buffer = co_await std::move(receiving);
        if (!buffer)
            co_return;
        // Locked only after a buffer has arrived and released at the end of each round, so a
        // waiting pump does not keep the client alive.
        auto self = weak.lock();
        if (!self)
            co_return;
        try {
            auto sending = self->m_audioBufferQueue.sendMicrophoneBuffer(std::move(*buffer), *self);
            co_await std::move(sending);
        } catch (const std::exception& error) {
            // Logged, not passed on: the started flag is never reset, so a pump ended by one
            // failed send would silence the microphone for the rest of the client's life.
            self->m_logger.logFault(
                QStringLiteral("Failed to send audio buffer, error: %1").arg(QString::fromUtf8(error.what())));
        }
    }
}

} // namespace kalvo
