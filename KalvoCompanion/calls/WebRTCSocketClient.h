#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "platform/core/Async.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/ThrottledLog.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace platform {
class WebSocketClient;
}

namespace kalvo {

class KalvoAPIClient;

// Keeps the signed-in user's presence and call-signalling socket open: negotiates its address
// with the backend, decodes every frame, hands exchange messages to `messages` (one stream that
// spans reconnects) and presence maps to a callback, and reconnects after every failure: 0.5 s
// after the first, twice as long after each further one, at most maxReconnectDelay apart.
// An outage (from the first failure to the next connection) logs its first connection failure and
// its first unsent message at error level, the attempts between them at debug level, and its end.
// Main thread only; destroying the client stops its connection and closes the socket.
class WebRTCSocketClient {
public:
    using User = signalling::User;
    using Call = signalling::Call;
    using MediaStatus = signalling::MediaStatus;
    using SessionDescription = signalling::SessionDescription;
    using IceCandidate = signalling::IceCandidate;
    using Offer = signalling::Offer;
    using Answer = signalling::Answer;
    using Candidate = signalling::Candidate;
    using Message = signalling::Message;
    using ClientMessage = signalling::ClientMessage;
    using ServerMessage = signalling::ServerMessage;

    enum class Status { idle, connecting, connected, cancelling, reconnecting, disconnected };

    struct MessageDeliveryOptions {
        // A delivery failure is raised to the caller; otherwise it is only logged.
        bool isImportant = false;
        // A gate: 1 or more writes the message once, below 1 nothing is written.
        int retryCount = 1;
        // How long the send waits for the socket to be connected.
        int timeout = 0;
    };
    struct ManagedMessage {
        ClientMessage message;
        MessageDeliveryOptions deliveryOptions;
    };
    // An exchange message with the envelope's sender and receiver.
    struct ReceivedMessage {
        Message message;
        std::optional<QString> sender;
        std::optional<QString> receiver;
    };

    using StatusMap = std::map<QString, User::Status>;
    using RemoteMentorStatusChangeHandler = std::function<void(const StatusMap&)>;
    using StatusChangeHandler = std::function<void(Status)>;
    using Sleeper = std::function<platform::SleepAwaitable(std::chrono::milliseconds, platform::CancelToken)>;

    static constexpr std::chrono::milliseconds reconnectDelay { 500 };
    static constexpr std::chrono::milliseconds maxReconnectDelay { 15000 };
    // A connection that lasted this long starts the next outage's waits from reconnectDelay again.
    static constexpr std::chrono::milliseconds steadyConnection { 30000 };
    static constexpr int sendCheckIntervalMs = 50;

    // `api` negotiates the socket's address; the shared backend client when null.
    WebRTCSocketClient(QString userIdentifier, QStringList subscriptions, bool printsLogs,
        RemoteMentorStatusChangeHandler remoteMentorStatusChangeHandler, StatusChangeHandler statusChangeHandler,
        KalvoAPIClient* api = nullptr);
    ~WebRTCSocketClient();
    WebRTCSocketClient(const WebRTCSocketClient&) = delete;
    WebRTCSocketClient& operator=(const WebRTCSocketClient&) = delete;

    // Runs connect(after:) with `delay` in a task the client owns.
    void start(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Waits, connects and reads until the client goes; failures reconnect after a growing delay.
    QCoro::Task<> connect(std::chrono::milliseconds delay);
    // Waits up to the message's time-out for a connected socket, then writes it once. Raises only
    // for an important message (WebSocketClient::Failure::invalidStatus when it gave up).
    QCoro::Task<> send(ManagedMessage message);

    const QString& userIdentifier() const { return m_userIdentifier; }
    const QStringList& subscriptions() const { return m_subscriptions; }
    Status status() const { return m_status; }

    const platform::Channel<ReceivedMessage> messages;

    // Every wait of connect and send goes through it; tests count or shorten the waits.
    Sleeper sleeper;

private:
    void setStatus(Status status);
    QCoro::Task<> receive(std::shared_ptr<platform::WebSocketClient> socket, platform::CancelToken token);
    void handleFailure(const std::exception& error);
    std::chrono::milliseconds nextReconnectDelay();
    void handleConnected();
    void logUnsent(const ClientMessage& message);
    bool isSocketWritable() const;
    void logFrame(const QByteArray& bytes, bool incoming) const;

    QString m_userIdentifier;
    QStringList m_subscriptions;
    Status m_status = Status::idle;
    RemoteMentorStatusChangeHandler m_remoteMentorStatusChangeHandler;
    StatusChangeHandler m_statusChangeHandler;
    platform::Channel<ReceivedMessage> continuation;
    std::shared_ptr<platform::WebSocketClient> socketClient;
    bool printsLogs = false;
    KalvoAPIClient* m_api = nullptr;
    platform::CancelToken m_lifetime;
    platform::LifetimeGuard m_alive;
    // The outage under way: connection attempts that failed, messages that could not be sent.
    int m_failedAttempts = 0;
    int m_unsentMessages = 0;
    // Failures since the last steady connection, which set the next wait.
    int m_backOffStep = 0;
    std::optional<std::chrono::steady_clock::time_point> m_connectedAt;
    platform::Logger logger { "WebRTCSocketClient" };
    // Frames skipped as unusable: any user of the server can have them sent here.
    platform::ThrottledLog skipped { logger };
};

const char* toString(WebRTCSocketClient::Status status);

} // namespace kalvo
