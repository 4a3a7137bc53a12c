#pragma once

#include "platform/core/Logger.h"
#include "platform/net/SocketIOPacket.h"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace platform {

// A Socket.IO client (Socket.IO 5 over Engine.IO 4, WebSocket transport only) for the root
// namespace "/". Handlers are registered by event name: the client's own events are
// "connect", "disconnect" (final: no reconnection follows), "error", "reconnect",
// "reconnectAttempt" and "statusChange"; any other name is a server event. Handlers run on the
// thread that owns the client. Acknowledgements are not supported; a binary event's attachments
// arrive in its arguments as JSON binary values.
class SocketIOClient : public QObject {
    Q_OBJECT

public:
    enum class Status { notConnected, disconnected, connecting, connected };

    struct Configuration {
        QUrl serverURL; // scheme ws/wss (http/https are mapped)
        QString path = QStringLiteral("/socket.io"); // a trailing "/" is added
        std::vector<std::pair<QString, QString>> connectParams; // sent as query parameters
        bool reconnects = true;
        int reconnectAttempts = -1; // -1: unlimited
        std::chrono::milliseconds reconnectWait { 1000 };
        std::chrono::milliseconds reconnectWaitMax { 5000 };
        std::optional<QSslConfiguration> sslConfiguration; // default: the system's CA store
        // A frame or message from the server past this ends the transport (as a lost one).
        quint64 maximumMessageBytes = 16 << 20;
        // The server's opening packet must come within this time of the connection's start.
        std::chrono::milliseconds openTimeout { 45'000 };
    };

    using Handler = std::function<void(const nlohmann::json& data)>;

    explicit SocketIOClient(Configuration configuration, QObject* parent = nullptr);
    ~SocketIOClient() override;

    // Registers a handler; `data` is the list of the event's arguments.
    void on(const QString& event, Handler handler);
    void removeAllHandlers();

    // Opens the transport and joins the namespace; the outcome arrives as events.
    void connect();
    // Leaves the namespace and closes the transport; no reconnection follows.
    void disconnect();
    // Sends a server event with the given arguments (a JSON array); dropped unless connected.
    bool emitEvent(const QString& event, const nlohmann::json& arguments);

    Status status() const { return m_status; }
    // The namespace session id the server gave on connect.
    std::optional<QString> sid() const { return m_sid; }
    QUrl connectionURL() const;

    static QString toString(Status status);

private:
    void openTransport();
    void handleFrame(const QString& frame);
    void handleEnginePacket(const QString& packet);
    void handleSocketPacket(const QString& packet);
    void handleBinaryFrame(const QByteArray& frame);
    void dispatchEvent(const nlohmann::json& data);
    void handleTransportLost(const QString& reason);
    void scheduleReconnect();
    void setStatus(Status status);
    void dispatch(const QString& event, const nlohmann::json& data);
    void closeTransport();
    void armPingTimeout();

    Configuration m_configuration;
    Logger m_logger { "SocketIOClient" };
    std::map<QString, std::vector<Handler>> m_handlers;
    QWebSocket* m_webSocket = nullptr;
    Status m_status = Status::notConnected;
    std::optional<QString> m_sid;
    bool m_userDisconnected = false;
    bool m_reconnecting = false;
    int m_attempt = 0;
    std::chrono::milliseconds m_pingInterval { 25000 };
    std::chrono::milliseconds m_pingTimeout { 20000 };
    struct PendingBinary {
        socketio::SocketPacket packet;
        std::vector<QByteArray> attachments;
    };
    std::optional<PendingBinary> m_pendingBinary; // a binary packet awaiting its frames
    // Events that came ahead of the namespace's connect packet (a server greeting from its connect
    // handler may): handed on right after "connect", as the reference client does.
    std::vector<nlohmann::json> m_earlyEvents;
    QTimer m_pingTimer;
    QTimer m_reconnectTimer;
};

} // namespace platform
