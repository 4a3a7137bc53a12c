/*
 * Keeps a Socket.IO connection to the session server and turns its "message" events into typed
 * values on the m_messages stream. connect() builds a new socket from the current credentials,
 * registers the handlers and opens it. Being connected at socket level is not enough: sending is
 * enabled by m_isConnected, which is set when the server's socket-ready message arrives. Outgoing
 * objects pass through sendObject(), which silently drops what cannot be sent. Fatal conditions
 * end the stream with an error, so its reader learns of failures there and not from return values.
 */
#include "SessionSocketIOClient.h"

using namespace std::chrono_literals;

namespace kalvo {

namespace {

// A function-local static is created on first use, which avoids depending on the initialization
// order of globals. Changing it does not redirect an existing client, since connect() uses that
// client's own m_serverURL.
QUrl& socketURLStorage()
{
    static QUrl url;
    return url;
}

// Compact JSON for the log. The `replace` handler substitutes invalid UTF-8, where the default one
// would throw from inside a log call.
QString textOf(const nlohmann::json& data)
{
    return QString::fromStdString(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Why a server message is unreadable, its size and its type name when it has one; never its content.
QString outlineOf(const nlohmann::json& data)
{
    QString reason;
    // The order of the tests matters: each branch relies on the earlier ones having failed, so
    // data[0] is read only from a non-empty array and the key only from an object.
    if (!data.is_array() || data.empty()) {
        reason = QStringLiteral("no data item");
    } else if (!data[0].is_object()) {
        reason = QStringLiteral("the first item is not an object (") + QString::fromUtf8(data[0].type_name()) + u')';
    } else if (!data[0].contains("response_type")) {
        reason = QStringLiteral("no \"response_type\"");
    } else if (const auto& type = data[0]["response_type"]; !type.is_string()) {
        reason = QStringLiteral("\"response_type\" is not a text (") + QString::fromUtf8(type.type_name()) + u')';
    } else {
        // Caps what a server-supplied name can add to the log: a name of 100 characters is cut to
        // 64 plus "...".
        constexpr qsizetype longest = 64;
        QString name = QString::fromStdString(type.get<std::string>());
        if (name.size() > longest)
            name = name.left(longest) + QStringLiteral("...");
        reason = QStringLiteral("unknown \"response_type\" \"") + name + QStringLiteral("\"");
    }
    // The size is that of the compact JSON written anew, which may differ from what was received.
    // For [{"response_type":"x"}] the outline is: unknown "response_type" "x", 23 bytes.
    const auto size = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    return reason + QStringLiteral(", ") + QString::number(size) + QStringLiteral(" bytes");
}

} // namespace

QUrl SessionSocketIOClient::socketURL()
{
    return socketURLStorage();
}

void SessionSocketIOClient::setSocketURL(const QUrl& url)
{
    socketURLStorage() = url;
}

SessionSocketIOClient::SessionSocketIOClient(CredentialsProvider credentials, QUrl serverURL)
    : m_credentials(std::move(credentials))
    , m_serverURL(std::move(serverURL))
{
}

SessionSocketIOClient::~SessionSocketIOClient()
{
    // The token expires first, so a handler that still gets called returns at its check and does
    // not touch a half-destroyed object.
    m_alive.reset();
    if (m_socket)
        m_socket->removeAllHandlers();
}

// The match is exact and case-sensitive. An unknown name gives nothing, which handleMessageEvent()
// treats like an unreadable message.
std::optional<SessionSocketIOClient::ResponseType> SessionSocketIOClient::responseType(const QString& text)
{
    if (text == QLatin1String("socket-ready"))
        return ResponseType::socketReady;
    if (text == QLatin1String("suggested-mentors"))
        return ResponseType::suggestedMentors;
    if (text == QLatin1String("file-summary"))
        return ResponseType::fileSummary;
    if (text == QLatin1String("socket-error"))
        return ResponseType::socketError;
    return std::nullopt;
}

void SessionSocketIOClient::connect()
{
    // A call during an ongoing attempt leaves that attempt running. In any other state, connected
    // included, the old socket is dropped and a fresh one is built.
    if (m_socket && m_socket->status() == platform::SocketIOClient::Status::connecting)
        return;
    disconnect();

    const auto credentials = m_credentials ? m_credentials() : std::nullopt;
    // The organization id is sent as a connect parameter, so without a non-empty one no socket is
    // created and the stream ends with an error.
    if (!credentials || !credentials->organizationId || credentials->organizationId->isEmpty()) {
        m_messages.finishWithError(Failure(QStringLiteral("Failed to get credentials")));
        return;
    }

    platform::SocketIOClient::Configuration configuration;
    configuration.serverURL = m_serverURL;
    // The client adds the trailing "/": requests go to "/socket/". No per-message deflate on
    // this Qt version's WebSocket, so compression is not offered.
    configuration.path = QStringLiteral("/socket");
    configuration.reconnects = true;
    configuration.reconnectAttempts = 3;
    configuration.reconnectWaitMax = 3s;
    configuration.connectParams = { { QStringLiteral("organization_id"), *credentials->organizationId },
        { QStringLiteral("token"), credentials->accessToken } };
    m_socket = std::make_unique<platform::SocketIOClient>(configuration);
    // Handlers go in before connect(), so that no early event is missed.
    registerHandlers();
    m_socket->connect();
}

void SessionSocketIOClient::registerHandlers()
{
    auto alive = m_alive.token();
    // Wraps a handler body so that it runs only while the client is alive. The lambdas capture a
    // raw `this`, so the token must be tested before any member is used; a new handler needs this
    // wrapper or the same test.
    auto guarded = [this, alive](auto body) {
        return [this, alive, body](const nlohmann::json& data) {
            if (alive.expired())
                return;
            body(this, data);
        };
    };
    m_socket->on(QStringLiteral("connect"), guarded([](SessionSocketIOClient* self, const nlohmann::json&) {
        self->m_logger.logInfo(QStringLiteral("Session SocketIOClient: The client connected"));
    }));
    m_socket->on(QStringLiteral("disconnect"), guarded([](SessionSocketIOClient* self, const nlohmann::json&) {
        self->m_logger.logInfo(QStringLiteral(
            "Session SocketIOClient: The socket has disconnected and will not attempt to try to reconnect."));
        self->m_isConnected = false;
        // A disconnect is final and ends the stream. The "error" handler below only blocks sending
        // and leaves the stream open, because reconnecting may still succeed.
        self->m_messages.finishWithError(Failure(QStringLiteral("UnknownError")));
    }));
    m_socket->on(QStringLiteral("error"), guarded([](SessionSocketIOClient* self, const nlohmann::json& data) {
        self->m_logger.logError(
            QStringLiteral("Session SocketIOClient: An error occured will try to reconnect ") + textOf(data));
        self->m_isConnected = false;
    }));
    m_socket->on(QStringLiteral("reconnect"), [this, alive](const nlohmann::json&) {
        if (!alive.expired())
            m_logger.logDebug(QStringLiteral("Session SocketIOClient: The client begins the reconnection process."));
    });
    m_socket->on(QStringLiteral("reconnectAttempt"), [this, alive](const nlohmann::json&) {
        if (!alive.expired())
            m_logger.logDebug(QStringLiteral("Session SocketIOClient: The client tries to reconnect to the server."));
    });
    m_socket->on(QStringLiteral("statusChange"), [this, alive](const nlohmann::json& data) {
        if (alive.expired())
            return;
        // textOf() writes JSON, so a text status appears in the log with its quotes.
        const QString status = data.is_array() && !data.empty() ? textOf(data[0]) : QStringLiteral("<none>");
        m_logger.logDebug(QStringLiteral("Session SocketIOClient: Client's status changed: ") + status);
    });
    m_socket->on(QStringLiteral("message"),
        guarded([](SessionSocketIOClient* self, const nlohmann::json& data) { self->handleMessageEvent(data); }));
}

void SessionSocketIOClient::handleMessageEvent(const nlohmann::json& data)
{
    // Only the first array item is examined. The pointer refers into `data` and is valid just for
    // this call.
    const nlohmann::json* object = data.is_array() && !data.empty() && data[0].is_object() ? &data[0] : nullptr;
    std::optional<ResponseType> type;
    // contains() has to come first: operator[] on a const JSON object requires that the key
    // exists. A type is found only when `object` is set, so the cases below may dereference it
    // freely.
    if (object && object->contains("response_type") && (*object)["response_type"].is_string())
        type = responseType(QString::fromStdString((*object)["response_type"].get<std::string>()));
    if (!type) {
        // The message may carry a transcript or a file summary: only its outline reaches the default log.
        m_logger.logFault(QStringLiteral("Session SocketIOClient: Failed to parse socket message: ") + outlineOf(data));
        m_logger.logDebug(QStringLiteral("Session SocketIOClient: unparsed socket message: ") + textOf(data));
        return;
    }
    switch (*type) {
    case ResponseType::socketReady: {
        SocketReady ready;
        try {
            ready = platform::json::decode<SocketReady>(*object);
        } catch (const platform::DecodingError&) {
            return;
        }
        if (ready.isReady) {
            // The flag is set before Connected is sent, so a reader may answer that event with a
            // send at once.
            m_isConnected = true;
            m_messages.send(Connected {});
        }
        break;
    }
    case ResponseType::suggestedMentors:
        m_logger.logDebug(QStringLiteral("Session SocketIOClient: suggestedMentors event is unimplemented"));
        break;
    case ResponseType::fileSummary: {
        if (!object->contains("payload") || !(*object)["payload"].is_object())
            return;
        // The payload is passed on as JSON text, without interpreting its fields. If it cannot be
        // encoded, the summary is dropped and the stream continues.
        try {
            m_messages.send(FileSummary { QString::fromStdString(platform::json::dump((*object)["payload"])) });
        } catch (const platform::EncodingError&) {
        }
        break;
    }
    case ResponseType::socketError: {
        // The generic error stands if decoding fails, so an unreadable socket-error still ends the
        // stream.
        SocketError error(QStringLiteral("UnknownError"));
        try {
            error = platform::json::decode<SocketError>(*object);
        } catch (const platform::DecodingError&) {
        }
        // The stream ends with the server's error before the socket is closed. disconnect() then
        // removes the handlers, so the "disconnect" handler does not follow up with its generic
        // error.
        m_messages.finishWithError(error);
        m_isConnected = false;
        disconnect();
        break;
    }
    }
}

void SessionSocketIOClient::sendObject(const SendableSocketObject& object)
{
    if (!m_isConnected)
        return;
    if (object.event() == sessionsocket::OutgoingEvent::undefined)
        return;
    nlohmann::json payload;
    try {
        payload = object.encode();
        // JSON has no NaN or infinity, and the library would write them as null; such a payload is
        // dropped instead.
        platform::json::checkFinite(payload);
    } catch (const std::exception&) {
        return;
    }
    // The flag and the socket are separate state, so the pointer gets its own check.
    if (!m_socket)
        return;
    m_socket->emitEvent(sessionsocket::eventName(object.event()), nlohmann::json::array({ payload }));
}

void SessionSocketIOClient::disconnect()
{
    if (!m_socket)
        return;
    m_logger.logDebug(QStringLiteral("Session SocketIOClient: disconnecting"));
    // Handlers are removed before closing, so a deliberate disconnect does not run the
    // "disconnect" handler and finish the stream. release() empties m_socket at once, which lets
    // connect() create a new socket while the old one waits for the event loop to delete it.
    m_socket->removeAllHandlers();
    m_socket->disconnect();
    // The socket may be inside one of its own handlers (a "socket-error" message): let it
    // finish before it goes.
    m_socket.release()->deleteLater();
}

void SessionSocketIOClient::updateTranscript(const QString& content, ScriptUpdate::Role role, const QString& mentorId)
{
    // sendObject() makes the same test, but checking here also keeps unsent text out of the debug
    // log.
    if (!m_isConnected)
        return;
    ScriptUpdate update(mentorId, ScriptUpdate::TranscriptInfo { role, content });
    // Conversation content stays out of the default log level.
    m_logger.logDebug(QStringLiteral("Session SocketIOClient: updating transcript: ") + sessionsocket::toString(role)
        + QStringLiteral(": ") + content);
    sendObject(update);
}

void SessionSocketIOClient::requestFileSummary(const QString& fileId, const QString& personaId)
{
    // The request carries the socket's session id, which is optional, so its presence is checked
    // before it is dereferenced below. Credentials are read again here and may be newer than those
    // used in connect().
    if (!m_isConnected || !m_socket || !m_socket->sid())
        return;
    const auto credentials = m_credentials ? m_credentials() : std::nullopt;
    if (!credentials || !credentials->organizationId)
        return;
    sendObject(SummaryRequestInfo(fileId, personaId, *credentials->organizationId, *m_socket->sid()));
}

} // namespace kalvo
