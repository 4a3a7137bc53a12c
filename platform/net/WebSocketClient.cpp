#include "WebSocketClient.h"

#include "WebSocketConnection.h"
#include "platform/core/Async.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <cctype>

namespace platform {

namespace {

// Gives the close handshake this long before the socket is dropped.
constexpr int closeHandshakeTimeoutMs = 5000;

platform::Error notConnectedError()
{
    return { WebSocketClient::posixErrorDomain, WebSocketClient::socketNotConnectedCode,
        QStringLiteral("Socket is not connected") };
}

const char* failureName(WebSocketClient::Failure failure)
{
    switch (failure) {
    case WebSocketClient::Failure::invalidURL:
        return "invalidURL";
    case WebSocketClient::Failure::invalidStatus:
        return "invalidStatus";
    case WebSocketClient::Failure::invalidMessage:
        return "invalidMessage";
    }
    return "";
}

} // namespace

const QString WebSocketClient::posixErrorDomain = QStringLiteral("POSIX");
const QString WebSocketClient::failureDomain = QStringLiteral("OpenAI.WebSocketClient.Failure");

platform::Error WebSocketClient::error(Failure failure)
{
    return { failureDomain, static_cast<int64_t>(failure), QString::fromLatin1(failureName(failure)) };
}

std::optional<WebSocketClient::Failure> WebSocketClient::failure(const platform::Error& error)
{
    if (error.domain != failureDomain)
        return std::nullopt;
    for (auto candidate : { Failure::invalidURL, Failure::invalidStatus, Failure::invalidMessage }) {
        if (static_cast<int64_t>(candidate) == error.code)
            return candidate;
    }
    return std::nullopt;
}

// Encoder

QByteArray WebSocketClient::Encoder::encodeJson(nlohmann::json value) const
{
    if (keyEncodingStrategy != KeyEncodingStrategy::useDefaultKeys) {
        std::vector<std::string> codingPath;
        convertKeys(value, codingPath);
    }
    return platform::json::dumpBytes(value);
}

void WebSocketClient::Encoder::convertKeys(nlohmann::json& value, std::vector<std::string>& codingPath) const
{
    if (value.is_array()) {
        for (size_t index = 0; index < value.size(); ++index) {
            codingPath.push_back("Index " + std::to_string(index));
            convertKeys(value[index], codingPath);
            codingPath.pop_back();
        }
        return;
    }
    if (!value.is_object())
        return;
    nlohmann::json converted = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
        codingPath.push_back(key);
        convertKeys(member, codingPath);
        std::string wireKey;
        if (keyEncodingStrategy == KeyEncodingStrategy::custom && customKeyEncoding)
            wireKey = customKeyEncoding(codingPath);
        else if (keyEncodingStrategy == KeyEncodingStrategy::convertToSnakeCase)
            wireKey = convertToSnakeCase(key);
        else
            wireKey = key;
        codingPath.pop_back();
        converted[wireKey] = std::move(member);
    }
    value = std::move(converted);
}

// Words break where a lower-case letter meets a capital, and before the last capital of a run
// that goes on in lower case; each word is lower-cased and joined with "_". The first character
// is taken as the start of the first word whatever its case.
std::string WebSocketClient::Encoder::convertToSnakeCase(std::string_view key)
{
    if (key.empty())
        return {};
    auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
    auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
    std::vector<std::string_view> words;
    size_t wordStart = 0;
    size_t searchFrom = 1;
    while (true) {
        size_t upper = searchFrom;
        while (upper < key.size() && !isUpper(key[upper]))
            ++upper;
        if (upper >= key.size())
            break;
        words.push_back(key.substr(wordStart, upper - wordStart));
        size_t lower = upper;
        while (lower < key.size() && !isLower(key[lower]))
            ++lower;
        if (lower >= key.size()) {
            wordStart = upper;
            searchFrom = key.size();
            break;
        }
        if (lower == upper + 1) {
            wordStart = upper;
        } else {
            words.push_back(key.substr(upper, lower - 1 - upper));
            wordStart = lower - 1;
        }
        searchFrom = lower + 1;
    }
    words.push_back(key.substr(wordStart));
    std::string result;
    for (size_t index = 0; index < words.size(); ++index) {
        if (index > 0)
            result += '_';
        for (char c : words[index])
            result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// Client

WebSocketClient::WebSocketClient(QNetworkRequest request, const std::function<void(Encoder&)>& configureEncoder,
    std::function<void()> onOpen, std::function<void(CloseCode)> onClose)
    : continuation(messages)
    , onOpen(std::move(onOpen))
    , onClose(std::move(onClose))
    , logger("OpenAISocketClient")
{
    this->request = std::move(request);
    task = std::make_unique<WebSocketConnection>();
    // A request without its own TLS configuration reports the default one: the system CA store.
    task->setSslConfiguration(this->request.sslConfiguration());
    if (configureEncoder)
        configureEncoder(encoder);
}

WebSocketClient::~WebSocketClient()
{
    ended.cancel();
    releaseTask();
    continuation.finishWithError(platform::ErrorException(notConnectedError()));
}

std::chrono::milliseconds WebSocketClient::handshakeTimeout() const
{
    const int timeoutMs = request.transferTimeout();
    return std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : defaultHandshakeTimeoutMs);
}

void WebSocketClient::setMaximumMessageSize(quint64 bytes)
{
    maximumMessageBytes = bytes;
}

void WebSocketClient::connect()
{
    if (state != TaskState::suspended)
        return;
    state = TaskState::running;
    auto* socket = task.get();
    // A larger frame is refused as early as its header, before its payload is buffered.
    socket->setMaximumMessageSize(maximumMessageBytes);
    QObject::connect(socket, &WebSocketConnection::connected, socket, [this] { didOpen(); });
    // Every close frame sent is announced, also the reply to the server's; a connection that ends
    // without one was dropped.
    QObject::connect(socket, &WebSocketConnection::aboutToClose, socket, [this] { closeFrameSent = true; });
    QObject::connect(socket, &WebSocketConnection::disconnected, socket, [this] { didClose(); });
    QObject::connect(socket, &WebSocketConnection::binaryMessageReceived, socket,
        [this](const QByteArray& frame) { didReceive(frame); });
    // Text messages arrive as their UTF-8 bytes, checked whole (1007 otherwise).
    QObject::connect(socket, &WebSocketConnection::textMessageReceived, socket,
        [this](const QByteArray& frame) { didReceive(frame); });
    QObject::connect(socket, &WebSocketConnection::errorOccurred, socket, [this](QAbstractSocket::SocketError code) {
        didFail({ QStringLiteral("QAbstractSocket"), code, task->errorString() });
    });
    {
        // The socket may outlive this client while it closes: check that we are still here.
        QTimer::singleShot(handshakeTimeout(), socket, [this, alive = lifetime.token()] {
            if (alive.expired() || isOpen || state != TaskState::running)
                return;
            const platform::Error timedOut { QStringLiteral("QAbstractSocket"), QAbstractSocket::SocketTimeoutError,
                QStringLiteral("The request timed out.") };
            didFail(timedOut);
            releaseTask();
            complete(timedOut);
        });
    }
    socket->open(request);
    // A URL the connection cannot use fails inside open(), without a disconnected signal.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        releaseTask();
        complete(socketError.value_or(notConnectedError()));
    }
}

void WebSocketClient::disconnect()
{
    if (state == TaskState::completed || isCloseRequested)
        return;
    isCloseRequested = true;
    if (state == TaskState::suspended || !isOpen) {
        releaseTask();
        complete(notConnectedError());
        return;
    }
    task->close(int(CloseCode::goingAway));
    QTimer::singleShot(closeHandshakeTimeoutMs, task.get(), [socket = task.get()] { socket->abort(); });
}

QCoro::Task<> WebSocketClient::send(QString text)
{
    if (state != TaskState::running || isCloseRequested)
        co_return;
    auto alive = lifetime.token();
    // Like a task that is resumed but not yet open, a send waits for the handshake; the end of
    // the connection (time-out, disconnect(), destruction) ends the wait with an error.
    const platform::CancelToken connectionEnded = ended;
    while (task->state() != QAbstractSocket::ConnectedState) {
        if (isCloseRequested || task->state() == QAbstractSocket::UnconnectedState
            || task->state() == QAbstractSocket::ClosingState)
            throw platform::ErrorException(notConnectedError());
        try {
            auto stateChange = platform::waitForSignal(task.get(), &WebSocketConnection::stateChanged, connectionEnded);
            co_await std::move(stateChange);
        } catch (const platform::CancellationError&) {
            throw platform::ErrorException(notConnectedError());
        }
        if (alive.expired() || state != TaskState::running)
            throw platform::ErrorException(notConnectedError());
    }
    const qsizetype expected = text.toUtf8().size();
    const qint64 written = task->sendTextMessage(text);
    if (written < expected)
        throw platform::ErrorException({ QStringLiteral("QAbstractSocket"), task->error(), task->errorString() });
}

QCoro::Task<QByteArray> WebSocketClient::failedSend(std::exception_ptr error)
{
    std::rethrow_exception(error);
    co_return QByteArray();
}

QCoro::Task<QByteArray> WebSocketClient::sendEncoded(QByteArray data)
{
    co_await send(QString::fromUtf8(data));
    co_return data;
}

void WebSocketClient::didOpen()
{
    isOpen = true;
    const QString protocol = task->subprotocol();
    logger.logDebug(QStringLiteral("Socket opened with protocol: %1")
                        .arg(protocol.isEmpty() ? QStringLiteral("unknown") : protocol));
    if (onOpen)
        onOpen();
}

void WebSocketClient::didReceive(QByteArray frame)
{
    continuation.send(std::move(frame));
}

void WebSocketClient::didFail(const platform::Error& error)
{
    if (!socketError)
        socketError = error;
}

void WebSocketClient::didClose()
{
    if (state == TaskState::completed)
        return;
    state = TaskState::completed;
    ended.cancel();
    auto code = static_cast<CloseCode>(static_cast<int>(task->closeCode()));
    if (!closeFrameSent)
        code = CloseCode::abnormalClosure;
    if (isOpen) {
        logger.logDebug(QStringLiteral("Socket closed with code: %1").arg(static_cast<long>(code)));
        if (onClose)
            onClose(code);
    }
    // The socket reports why it failed only after it has reported the disconnection.
    QTimer::singleShot(0, task.get(), [this, code, alive = lifetime.token()] {
        if (alive.expired())
            return;
        platform::Error error = notConnectedError();
        // The connection refuses an oversized message itself by closing with 1009.
        if (code == CloseCode::messageTooBig && !isCloseRequested)
            error = { posixErrorDomain, messageTooLongCode, QStringLiteral("Message too long") };
        else if (socketError && !isCloseRequested)
            error = *socketError;
        continuation.finishWithError(platform::ErrorException(error));
    });
}

void WebSocketClient::complete(const platform::Error& error)
{
    ended.cancel();
    if (state == TaskState::completed)
        return;
    state = TaskState::completed;
    continuation.finishWithError(platform::ErrorException(error));
}

// Detaches the socket from this client. An open one is left to finish its close handshake on
// its own (1001) and deletes itself; anything else is dropped at once.
void WebSocketClient::releaseTask()
{
    // Sends waiting for the handshake wait on the socket's signals, which go with it.
    ended.cancel();
    if (!task)
        return;
    task->disconnect();
    if (isOpen && task->state() != QAbstractSocket::UnconnectedState) {
        auto* socket = task.release();
        QObject::connect(socket, &WebSocketConnection::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closeHandshakeTimeoutMs, socket, &QObject::deleteLater);
        if (!isCloseRequested)
            socket->close(int(CloseCode::goingAway));
        return;
    }
    task->abort();
    task.reset();
}

} // namespace platform
