/*
 * Keeps one Socket.IO session over a WebSocket and hands its events to handlers registered by
 * name. Incoming text passes from handleFrame through the transport layer to handleSocketPacket,
 * then to dispatchEvent and dispatch; binary frames are first gathered for the packet that
 * announced them. A closed or failed socket, or a missed ping deadline, leads to
 * handleTransportLost, which retries with growing waits or reports the disconnect. Handlers run
 * synchronously and may disconnect or delete the client, which is why many dispatches are followed
 * by a QPointer or status check.
 */
#include "SocketIOClient.h"

#include "SocketIOPacket.h"

#include <QWebSocket>

#include <algorithm>
#include <utility>

namespace platform {

SocketIOClient::SocketIOClient(Configuration configuration, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
{
    m_pingTimer.setSingleShot(true);
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(
        &m_pingTimer, &QTimer::timeout, this, [this] { handleTransportLost(QStringLiteral("ping timeout")); });
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        // Counted before the remainder is worked out: with reconnectAttempts at 5 the first
        // attempt reports 4 left and the last reports 0. A negative setting means no limit and is
        // reported as -1.
        ++m_attempt;
        const int remaining
            = m_configuration.reconnectAttempts < 0 ? -1 : m_configuration.reconnectAttempts - m_attempt;
        QPointer<SocketIOClient> self(this);
        dispatch(QStringLiteral("reconnectAttempt"), nlohmann::json::array({ remaining }));
        // The handler may have deleted the client or called disconnect(), and then no socket may
        // be opened.
        if (self && m_status == Status::connecting)
            openTransport();
    });
}

SocketIOClient::~SocketIOClient()
{
    // Handlers go first so that nothing during the teardown can call out to them.
    m_handlers.clear();
    closeTransport();
}

QString SocketIOClient::toString(Status status)
{
    switch (status) {
    case Status::notConnected:
        return QStringLiteral("notConnected");
    case Status::disconnected:
        return QStringLiteral("disconnected");
    case Status::connecting:
        return QStringLiteral("connecting");
    case Status::connected:
        return QStringLiteral("connected");
    }
    return {};
}

void SocketIOClient::on(const QString& event, Handler handler)
{
    // Handlers add up: several for one event run in the order they were registered.
    m_handlers[event].push_back(std::move(handler));
}

void SocketIOClient::removeAllHandlers()
{
    m_handlers.clear();
}

// Takes the host from serverURL but replaces its path and query with the configured ones. An https
// server with no path set gives scheme wss, path "/socket.io/" and query
// "EIO=4&transport=websocket", followed by the connectParams. Any scheme other than https or wss
// becomes ws.
QUrl SocketIOClient::connectionURL() const
{
    QUrl url = m_configuration.serverURL;
    const auto scheme = url.scheme().toLower();
    url.setScheme(scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? QStringLiteral("wss")
                                                                                     : QStringLiteral("ws"));
    QString path = m_configuration.path.isEmpty() ? QStringLiteral("/socket.io") : m_configuration.path;
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    url.setPath(path);
    QByteArray query = "EIO=4&transport=websocket";
    for (const auto& [name, value] : m_configuration.connectParams)
        query += '&' + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

void SocketIOClient::connect()
{
    // While this flag is set, handleTransportLost ignores every loss, so a new connection has to
    // clear it. Zeroing the attempt count gives the connection its full number of retries.
    m_userDisconnected = false;
    m_reconnecting = false;
    m_attempt = 0;
    m_reconnectTimer.stop();
    setStatus(Status::connecting);
    openTransport();
}

void SocketIOClient::disconnect()
{
    m_userDisconnected = true;
    m_reconnectTimer.stop();
    m_pingTimer.stop();
    // Sent only once connected, since before that there is no namespace session to leave.
    if (m_webSocket && m_status == Status::connected)
        m_webSocket->sendTextMessage(QStringLiteral("41"));
    closeTransport();
    // Read before setStatus overwrites it, so a second disconnect() does not dispatch a second
    // "disconnect" event.
    const bool wasActive = m_status == Status::connected || m_status == Status::connecting;
    setStatus(Status::disconnected);
    if (wasActive)
        dispatch(QStringLiteral("disconnect"), nlohmann::json::array({ "io client disconnect" }));
}

// An array is spread into separate arguments, another non-null value becomes the only argument,
// and null adds none: "chat" with [1,2] sends 42["chat",1,2]. To send an array as one argument,
// wrap it in another array. Nothing is queued while not connected, and true means only that the
// text was handed to the socket.
bool SocketIOClient::emitEvent(const QString& event, const nlohmann::json& arguments)
{
    if (m_status != Status::connected || !m_webSocket)
        return false;
    nlohmann::json packet = nlohmann::json::array({ event.toStdString() });
    if (arguments.is_array()) {
        for (const auto& argument : arguments)
            packet.push_back(argument);
    } else if (!arguments.is_null()) {
        packet.push_back(arguments);
    }
    std::string text;
    try {
        // In strict mode invalid UTF-8 throws, so the event is refused as a whole instead of being
        // sent with altered text.
        text = packet.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    m_webSocket->sendTextMessage(QStringLiteral("42") + QString::fromStdString(text));
    return true;
}

void SocketIOClient::openTransport()
{
    // Whatever belonged to the previous socket goes before the new one opens: its id, a
    // half-gathered binary packet and events still waiting for acceptance.
    closeTransport();
    m_sid.reset();
    m_pendingBinary.reset();
    m_earlyEvents.clear();
    // No parent: the socket may be mid-signal when the client goes, so it is only ever deleteLater()ed.
    m_webSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr);
    if (m_configuration.sslConfiguration)
        m_webSocket->setSslConfiguration(*m_configuration.sslConfiguration);
    m_webSocket->setMaxAllowedIncomingFrameSize(m_configuration.maximumMessageBytes);
    m_webSocket->setMaxAllowedIncomingMessageSize(m_configuration.maximumMessageBytes);
    // A server that accepts the connection and says nothing is lost like a silent one later.
    m_pingTimer.start(m_configuration.openTimeout);
    // Each callback compares its own socket with the current one, so a late signal from a replaced
    // socket cannot disturb its successor.
    auto* socket = m_webSocket;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& frame) {
        if (socket == m_webSocket)
            handleFrame(frame);
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& frame) {
        if (socket == m_webSocket)
            handleBinaryFrame(frame);
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == m_webSocket)
            handleTransportLost(QStringLiteral("transport close"));
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this, socket](QAbstractSocket::SocketError) {
            if (socket == m_webSocket)
                handleTransportLost(socket->errorString());
        });
    m_webSocket->open(connectionURL());
}

void SocketIOClient::closeTransport()
{
    if (!m_webSocket)
        return;
    auto* socket = m_webSocket;
    // Cleared before close() so that the old socket no longer counts as current if closing it
    // leads back into this class.
    m_webSocket = nullptr;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    socket->deleteLater();
}

void SocketIOClient::armPingTimeout()
{
    // The server has one interval plus the grace time to send its next ping: 25 s and 20 s would
    // give 45 s. Each ping restarts the timer, and its expiry counts as a lost transport.
    m_pingTimer.start(m_pingInterval + m_pingTimeout);
}

void SocketIOClient::handleFrame(const QString& frame)
{
    if (frame.isEmpty())
        return;
    handleEnginePacket(frame);
}

void SocketIOClient::handleEnginePacket(const QString& frame)
{
    const auto packet = socketio::decodeEnginePacket(frame);
    if (!packet) {
        m_logger.logError(QStringLiteral("Dropping a malformed transport packet"));
        return;
    }
    using Type = socketio::EnginePacket::Type;
    switch (packet->type) {
    case Type::open: {
        // A wrongly typed or absurd timing keeps its default: the server is not trusted.
        const auto handshake = socketio::decodeOpenHandshake(packet->payload);
        m_pingInterval = handshake.pingInterval;
        m_pingTimeout = handshake.pingTimeout;
        // Replaces the openTimeout that has been running since openTransport. The client is still
        // only connecting here: the status changes when the server answers the "40" below with a
        // connect packet.
        armPingTimeout();
        if (m_webSocket)
            m_webSocket->sendTextMessage(QStringLiteral("40"));
        break;
    }
    case Type::close:
        handleTransportLost(QStringLiteral("transport close"));
        break;
    case Type::ping:
        // The server does the pinging; the answer carries the ping's payload back unchanged.
        armPingTimeout();
        if (m_webSocket)
            m_webSocket->sendTextMessage(QStringLiteral("3") + packet->payload);
        break;
    case Type::message:
        handleSocketPacket(packet->payload);
        break;
    default: // pong, upgrade, noop
        break;
    }
}

void SocketIOClient::handleBinaryFrame(const QByteArray& frame)
{
    if (!m_pendingBinary) {
        m_logger.logError(QStringLiteral("Dropping a binary frame that no packet announced"));
        return;
    }
    // Frames are matched to placeholders by order of arrival. With two attachments announced, the
    // first frame only waits and the second completes the packet.
    m_pendingBinary->attachments.push_back(frame);
    if (int(m_pendingBinary->attachments.size()) < m_pendingBinary->packet.attachments)
        return;
    // Moved out and reset before dispatching, so a handler that reconnects or deletes the client
    // finds no half-used packet.
    auto pending = std::move(*m_pendingBinary);
    m_pendingBinary.reset();
    if (pending.packet.type == socketio::SocketPacket::Type::binaryAck)
        return; // acknowledgements are not used
    if (!socketio::fillPlaceholders(pending.packet.data, pending.attachments)) {
        m_logger.logError(QStringLiteral("Dropping a binary event with a placeholder for a missing attachment"));
        return;
    }
    dispatchEvent(pending.packet.data);
}

// The first element is the event name and the rest are its arguments: ["chat",1,2] calls the
// "chat" handlers with [1,2].
void SocketIOClient::dispatchEvent(const nlohmann::json& data)
{
    if (!data.is_array() || data.empty() || !data[0].is_string()) {
        m_logger.logError(QStringLiteral("Dropping a malformed event packet"));
        return;
    }
    // Events that overtake the connect packet are held here and replayed, in order, once it is
    // handled.
    if (m_status != Status::connected) {
        // Bounded: a server that never connects us cannot grow this without end.
        constexpr size_t maximumEarlyEvents = 64;
        if (m_earlyEvents.size() < maximumEarlyEvents)
            m_earlyEvents.push_back(data);
        else
            m_logger.logError(QStringLiteral("Dropping an event sent before the connection was accepted"));
        return;
    }
    nlohmann::json arguments = nlohmann::json::array();
    for (size_t i = 1; i < data.size(); ++i)
        arguments.push_back(data[i]);
    dispatch(QString::fromStdString(data[0].get<std::string>()), arguments);
}

void SocketIOClient::handleSocketPacket(const QString& payload)
{
    if (payload.isEmpty())
        return;
    auto decoded = socketio::decodeSocketPacket(payload);
    if (!decoded) {
        m_logger.logError(QStringLiteral("Dropping a malformed packet"));
        return;
    }
    auto& packet = *decoded;
    using Type = socketio::SocketPacket::Type;
    // A new packet while attachments are awaited means the announced frames never came.
    if (m_pendingBinary) {
        m_logger.logError(QStringLiteral("Dropping a binary event whose attachments did not arrive"));
        m_pendingBinary.reset();
    }
    // Only the root namespace is used: a packet for another namespace is ignored.
    if (packet.nsp != QLatin1String("/")) {
        if (packet.attachments > 0) { // its frames are swallowed all the same
            // Relabelled so that handleBinaryFrame gathers the frames and then discards them;
            // otherwise each would be logged as unannounced.
            packet.type = Type::binaryAck;
            m_pendingBinary = PendingBinary { std::move(packet), {} };
        }
        return;
    }
    QPointer<SocketIOClient> self(this);
    switch (packet.type) {
    case Type::connect: {
        // The id is optional: if it is missing or not a string, m_sid stays unset, as
        // openTransport left it.
        if (packet.data.is_object() && packet.data.contains("sid") && packet.data["sid"].is_string())
            m_sid = QString::fromStdString(packet.data["sid"].get<std::string>());
        // An accepted connection ends the outage, so the next one starts again with all its
        // attempts and the shortest wait.
        m_reconnecting = false;
        m_attempt = 0;
        setStatus(Status::connected);
        if (!self)
            return;
        dispatch(QStringLiteral("connect"), nlohmann::json::array({ "/" }));
        if (!self)
            return;
        // The list is moved into a local first, because a handler may reconnect and so clear
        // m_earlyEvents, or delete the client, during the loop. Replay stops as soon as the client
        // is no longer connected.
        for (auto early = std::exchange(m_earlyEvents, {}); auto& data : early) {
            if (!self || m_status != Status::connected)
                return;
            dispatchEvent(data);
        }
        break;
    }
    case Type::disconnect: // the server removed us from the namespace: no reconnection
        m_reconnectTimer.stop();
        m_pingTimer.stop();
        closeTransport();
        setStatus(Status::disconnected);
        if (self)
            dispatch(QStringLiteral("disconnect"), nlohmann::json::array({ "io server disconnect" }));
        break;
    case Type::event:
        dispatchEvent(packet.data);
        break;
    case Type::connectError: { // the server refused us; retrying would be refused again
        m_reconnectTimer.stop();
        m_pingTimer.stop();
        closeTransport();
        setStatus(Status::disconnected);
        if (!self)
            return;
        dispatch(QStringLiteral("error"), nlohmann::json::array({ packet.data }));
        if (self)
            dispatch(QStringLiteral("disconnect"), nlohmann::json::array({ "connect error" }));
        break;
    }
    case Type::binaryEvent:
    case Type::binaryAck:
        // With no attachments no binary frame will follow to complete the packet, so an event is
        // dispatched at once.
        if (packet.attachments == 0) {
            if (packet.type == Type::binaryEvent)
                dispatchEvent(packet.data);
            break;
        }
        m_pendingBinary = PendingBinary { std::move(packet), {} };
        break;
    case Type::ack: // acknowledgements are not used
        break;
    }
}

void SocketIOClient::handleTransportLost(const QString& reason)
{
    // One failure may be signalled twice, as an error and as a close. The first call drops the
    // socket, so a second one returns here and does not use up another attempt.
    if (m_userDisconnected || !m_webSocket)
        return;
    m_pingTimer.stop();
    closeTransport();
    m_sid.reset();
    QPointer<SocketIOClient> self(this);
    dispatch(QStringLiteral("error"), nlohmann::json::array({ reason.toStdString() }));
    // An "error" handler may call disconnect(), which has then already set the final status.
    if (!self || m_userDisconnected)
        return;
    const int limit = m_configuration.reconnectAttempts;
    // m_attempt counts the attempts made since the last accepted connection. With a limit of 3,
    // losses at counts 0, 1 and 2 schedule another try, and the loss at 3 ends as disconnected.
    if (m_configuration.reconnects && (limit < 0 || m_attempt < limit)) {
        scheduleReconnect();
        return;
    }
    setStatus(Status::disconnected);
    if (self)
        dispatch(QStringLiteral("disconnect"), nlohmann::json::array({ reason.toStdString() }));
}

void SocketIOClient::scheduleReconnect()
{
    QPointer<SocketIOClient> self(this);
    setStatus(Status::connecting);
    if (!self)
        return;
    // Dispatched once per outage, when retrying begins and not when it succeeds; each try is
    // announced by "reconnectAttempt".
    if (!m_reconnecting) {
        m_reconnecting = true;
        dispatch(QStringLiteral("reconnect"), nlohmann::json::array({ "transport close" }));
        if (!self || m_userDisconnected)
            return;
    }
    // The wait doubles with each failed attempt: 1 s grows to 2, 4 and 8 s until reconnectWaitMax
    // caps it. Limiting the exponent to 10 keeps the shift in range when attempts are unlimited.
    auto wait = m_configuration.reconnectWait * (1 << std::min(m_attempt, 10));
    wait = std::min(wait, m_configuration.reconnectWaitMax);
    m_reconnectTimer.start(wait);
}

void SocketIOClient::setStatus(Status status)
{
    // Repeated failures within one outage stay at connecting and so cause no further
    // "statusChange".
    if (m_status == status)
        return;
    // Stored before dispatching so that handlers see the new status. They may also delete the
    // client, so a caller that goes on using members must check for that.
    m_status = status;
    dispatch(QStringLiteral("statusChange"), nlohmann::json::array({ toString(status).toStdString() }));
}

void SocketIOClient::dispatch(const QString& event, const nlohmann::json& data)
{
    auto it = m_handlers.find(event);
    if (it == m_handlers.end())
        return;
    // A copy, so handlers may call on() or removeAllHandlers() without breaking the loop; such
    // changes take effect from the next dispatch.
    const auto handlers = it->second;
    QPointer<SocketIOClient> self(this);
    for (const auto& handler : handlers) {
        handler(data);
        if (!self)
            return;
    }
}

} // namespace platform
