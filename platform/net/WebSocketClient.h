#pragma once

#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {
class WebSocketConnection;
}

namespace platform {

namespace detail {
template <class T>
constexpr bool isText = std::is_same_v<std::remove_cvref_t<T>, QString> || std::is_convertible_v<const T&, const char*>;
} // namespace detail

// Anything nlohmann::json can be built from (a record with to_json, a json value, ...), but not
// text, which goes out unencoded through send(QString).
template <class Event>
concept EncodableEvent = std::is_constructible_v<nlohmann::json, const Event&> && !detail::isText<Event>;

// JSON over one WebSocket connection. Every received frame lands, as bytes and in arrival order,
// on `messages`, which only ever ends with an error (ErrorException): after disconnect(), a close
// by the server, a failed handshake or a lost connection. One instance serves one connection.
//
// Lives on the thread that creates it; callbacks run there. The stream may be read from any
// thread. Destroying the client closes the socket with 1001 and ends the stream.
//
// No permessage-deflate is offered: frames travel uncompressed, and servers must not rely on
// the extension being offered.
class WebSocketClient {
public:
    // The transport error, raised by the client's users: a URL that cannot be formed,
    // a send their state forbids, a frame that cannot be read. The connection refuses text messages
    // that are not UTF-8 (closing with 1007), so the client itself never needs invalidMessage.
    enum class Failure { invalidURL, invalidStatus, invalidMessage };

    // A close frame's status code. Any value may arrive (4000-4999 are the application's), hence
    // the fixed underlying type: QWebSocketProtocol::CloseCode cannot hold them.
    enum class CloseCode : int {
        invalid = 0,
        normalClosure = 1000,
        goingAway = 1001,
        protocolError = 1002,
        unsupportedData = 1003,
        noStatusReceived = 1005,
        abnormalClosure = 1006,
        invalidFramePayloadData = 1007,
        policyViolation = 1008,
        messageTooBig = 1009,
        mandatoryExtensionMissing = 1010,
        internalServerError = 1011,
        tlsHandshakeFailure = 1015,
    };

    // Writes events as compact JSON; configured once by the owner at construction.
    class Encoder {
    public:
        enum class KeyEncodingStrategy {
            useDefaultKeys,
            // Every object key, at every depth: "eventId" -> "event_id", "myURLKey" -> "my_url_key".
            convertToSnakeCase,
            // customKeyEncoding gets the path of keys down to and including the key to write
            // (array elements as "Index <n>") and returns the key to write.
            custom,
        };

        KeyEncodingStrategy keyEncodingStrategy = KeyEncodingStrategy::useDefaultKeys;
        std::function<std::string(const std::vector<std::string>& codingPath)> customKeyEncoding;

        // Throws EncodingError for a NaN or infinite number; the nlohmann errors of to_json
        // pass through unchanged.
        template <class Event> QByteArray encode(const Event& event) const { return encodeJson(nlohmann::json(event)); }
        QByteArray encodeJson(nlohmann::json value) const;

        static std::string convertToSnakeCase(std::string_view key);

    private:
        void convertKeys(nlohmann::json& value, std::vector<std::string>& codingPath) const;
    };

    // Errors that end `messages`, besides the socket's own (domain "QAbstractSocket", code the
    // QAbstractSocket::SocketError, message its text).
    static const QString posixErrorDomain; // "POSIX"
    static constexpr int64_t socketNotConnectedCode = ENOTCONN; // the socket was closed
    static constexpr int64_t messageTooLongCode = EMSGSIZE; // a message over the maximum
    static const QString failureDomain; // "OpenAI.WebSocketClient.Failure"
    static platform::Error error(Failure failure);
    static std::optional<Failure> failure(const platform::Error& error);

    // URLSession's default: a larger incoming message closes the connection with 1009.
    static constexpr quint64 defaultMaximumMessageSize = 1024 * 1024;

    // The opening handshake's bound when the request sets no transfer time-out.
    static constexpr int defaultHandshakeTimeoutMs = 60000;

    // `request` gives URL, headers, time-out (transferTimeout bounds the opening handshake) and
    // the TLS configuration (the system CA store unless the request carries its own).
    // `configureEncoder` is called once, before this returns.
    explicit WebSocketClient(QNetworkRequest request, const std::function<void(Encoder&)>& configureEncoder = {},
        std::function<void()> onOpen = {}, std::function<void(CloseCode)> onClose = {});
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Before connect(): a larger incoming message ends the connection (1009) and the stream
    // (messageTooLongCode).
    void setMaximumMessageSize(quint64 bytes);
    quint64 maximumMessageSize() const { return maximumMessageBytes; }
    // The request's transfer time-out, or defaultHandshakeTimeoutMs without one.
    std::chrono::milliseconds handshakeTimeout() const;

    // Starts the opening handshake; returns at once.
    void connect();
    // Closes with 1001 and no reason; returns at once. The stream ends when the socket has closed.
    void disconnect();

    // Encodes `event` and sends it as one text frame; returns the encoded bytes. An encoding
    // error is raised and nothing is sent. Before connect() or once the connection has ended,
    // nothing is sent and no error raised; while the handshake runs the send waits for it, and
    // fails (socketNotConnectedCode) when the connection ends first.
    template <EncodableEvent Event> QCoro::Task<QByteArray> send(const Event& event)
    {
        QByteArray data;
        try {
            data = encoder.encode(event);
        } catch (...) {
            return failedSend(std::current_exception());
        }
        return sendEncoded(std::move(data));
    }

    // Sends one text frame, with the same rules as send(event).
    QCoro::Task<> send(QString text);

    // Every received frame, in arrival order; read by the owner.
    const platform::Channel<QByteArray> messages;

private:
    enum class TaskState { suspended, running, completed };

    static QCoro::Task<QByteArray> failedSend(std::exception_ptr error);
    QCoro::Task<QByteArray> sendEncoded(QByteArray data);

    void didOpen();
    void didClose();
    void didReceive(QByteArray frame);
    void didFail(const platform::Error& error);
    void complete(const platform::Error& error);
    void releaseTask();

    std::unique_ptr<WebSocketConnection> task;
    QNetworkRequest request;
    platform::Channel<QByteArray> continuation;
    Encoder encoder;
    std::function<void()> onOpen;
    std::function<void(CloseCode)> onClose;
    platform::Logger logger;

    TaskState state = TaskState::suspended;
    bool isOpen = false;
    bool isCloseRequested = false;
    bool closeFrameSent = false;
    platform::CancelToken ended; // cancelled when the connection is over
    quint64 maximumMessageBytes = defaultMaximumMessageSize;
    std::optional<platform::Error> socketError;
    platform::LifetimeGuard lifetime;
};

} // namespace platform
