/*
 * Runs the client side of one WebSocket connection, driven by the socket's signals. open() starts
 * the socket, sendHandshake() writes the HTTP upgrade request, and arriving bytes gather in
 * m_buffer. readHandshake() takes the response off its front, then readFrames() cuts whole frames
 * for handleFrame(), which joins fragments and answers pings and close frames. Everything sent
 * after the handshake passes through sendFrame(). m_state decides whether text may be sent and
 * whether an end is still to be reported, while m_closeSent and m_closeReceived track the two
 * halves of the close exchange.
 */
#include "WebSocketConnection.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QtEndian>

namespace platform {

namespace {

// The low four bits of a frame's first byte. Values with the 0x8 bit are control frames, which
// readFrames() tests by that bit alone.
enum Opcode { continuation = 0x0, text = 0x1, binary = 0x2, closeFrame = 0x8, ping = 0x9, pong = 0xA };

constexpr int maximumHandshakeBytes = 64 * 1024;
constexpr int noStatusReceived = 1005;
constexpr int protocolError = 1002;
constexpr int invalidPayload = 1007;
constexpr int messageTooBig = 1009;

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short.
bool isUtf8(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const uchar lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int count;
        uint codePoint;
        uint minimum;
        // The lead byte gives the number of bytes to follow, its own bits of the code point, and
        // the least value that needs this length. For E2 82 AC: count 2, then 0x2, 0x82 and
        // finally 0x20AC.
        if ((lead & 0xe0) == 0xc0) {
            count = 1, codePoint = lead & 0x1f, minimum = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            count = 2, codePoint = lead & 0x0f, minimum = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            count = 3, codePoint = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // size - i still counts the lead byte, so equality already means one byte is missing. This
        // also keeps data[i + k] inside the array.
        if (size - i <= count)
            return false;
        for (int k = 1; k <= count; ++k) {
            if ((data[i + k] & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (data[i + k] & 0x3f);
        }
        // C0 80 decodes to 0, below its minimum 0x80, so it is overlong; ED A0 80 gives the
        // surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
        if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += count + 1;
    }
    return true;
}

// Hashes the base64 text of the key as it was sent, not the 16 random bytes behind it.
// readHandshake() compares the result with the server's answer.
QByteArray acceptKey(const QByteArray& key)
{
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

} // namespace

WebSocketConnection::WebSocketConnection(QObject* parent)
    : QObject(parent)
    , m_socket(new QSslSocket(this))
{
    // With wss this signal comes before TLS is up, so the request waits for encrypted; sending it
    // here would put it on the wire in the clear.
    connect(m_socket, &QSslSocket::connected, this, [this] {
        if (m_request.url().scheme() == QLatin1String("ws"))
            sendHandshake();
    });
    connect(m_socket, &QSslSocket::encrypted, this, &WebSocketConnection::sendHandshake);
    connect(m_socket, &QSslSocket::readyRead, this, [this] {
        // A read can end anywhere inside the response or a frame, so bytes are added to what the
        // parsers left over.
        m_buffer += m_socket->readAll();
        if (!m_handshakeDone)
            readHandshake();
        else
            readFrames();
    });
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The end of the connection after a close handshake is no failure.
        if (error == QAbstractSocket::RemoteHostClosedError && (m_closeSent || m_closeReceived))
            return;
        fail(error, m_socket->errorString());
        // A connection that never opened reports no disconnection of its own.
        if (!m_handshakeDone && m_socket->state() == QAbstractSocket::UnconnectedState)
            socketDisconnected();
    });
    connect(m_socket, &QSslSocket::disconnected, this, &WebSocketConnection::socketDisconnected);
}

WebSocketConnection::~WebSocketConnection()
{
    // abort() can make the socket emit disconnected. Detaching first keeps that from running
    // socketDisconnected() and emitting signals from an object being destroyed.
    m_socket->disconnect(this);
    m_socket->abort();
}

void WebSocketConnection::setSslConfiguration(const QSslConfiguration& configuration)
{
    m_socket->setSslConfiguration(configuration);
}

void WebSocketConnection::open(const QNetworkRequest& request)
{
    // A connection in progress is left as it is, without an error.
    if (m_state != QAbstractSocket::UnconnectedState)
        return;
    m_request = request;
    const QUrl url = request.url();
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))) {
        fail(QAbstractSocket::UnsupportedSocketOperationError, QStringLiteral("Unsupported WebSocket URL"));
        return;
    }
    // Set before connecting, since socketDisconnected() reports nothing from UnconnectedState: a
    // failed attempt must have a state to leave.
    setState(QAbstractSocket::ConnectingState);
    if (scheme == QLatin1String("wss"))
        m_socket->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    else
        m_socket->connectToHost(url.host(), quint16(url.port(80)));
}

// Once connected, the socket stays up until the server's close frame reaches handleFrame(). While
// still connecting no frame can be sent, so the attempt is dropped instead.
void WebSocketConnection::close(int code)
{
    if (m_state == QAbstractSocket::ConnectedState) {
        sendClose(code, {});
        setState(QAbstractSocket::ClosingState);
    } else if (m_state == QAbstractSocket::ConnectingState) {
        abort();
    }
}

void WebSocketConnection::abort()
{
    // A connected socket emits disconnected during this call, so m_state is already
    // UnconnectedState below and the end is reported once.
    m_socket->abort();
    // A socket that never connected reports no disconnection.
    if (m_state != QAbstractSocket::UnconnectedState)
        socketDisconnected();
}

// Sends one unfragmented frame. The result counts UTF-8 bytes, without header and mask: "é" gives
// 2.
qint64 WebSocketConnection::sendTextMessage(const QString& text)
{
    if (m_state != QAbstractSocket::ConnectedState)
        return -1;
    const QByteArray payload = text.toUtf8();
    sendFrame(Opcode::text, payload);
    return payload.size();
}

void WebSocketConnection::setState(QAbstractSocket::SocketState state)
{
    if (m_state == state)
        return;
    // Stored before the signal, so a slot that calls state() reads the new value.
    m_state = state;
    emit stateChanged(state);
}

// Records and reports only; it neither changes the state nor closes the socket, so callers that
// must end the connection call abort() afterwards.
void WebSocketConnection::fail(QAbstractSocket::SocketError error, const QString& text)
{
    m_error = error;
    m_errorString = text;
    emit errorOccurred(error);
}

void WebSocketConnection::sendHandshake()
{
    const QUrl url = m_request.url();
    QByteArray key(16, Qt::Uninitialized);
    // Four 32-bit words fill the 16 uninitialized bytes exactly; the two sizes must change
    // together.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), 4);
    m_key = key.toBase64();
    // The encoded form keeps a space in the path as %20; a raw one would split the request line.
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    const int defaultPort = url.scheme() == QLatin1String("wss") ? 443 : 80;
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());
    QByteArray handshake = "GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key
        + "\r\nSec-WebSocket-Version: 13\r\n";
    // The caller's raw headers follow as they are. Subprotocols can be offered only here, as the
    // fixed lines name none.
    for (const QByteArray& name : m_request.rawHeaderList())
        handshake += name + ": " + m_request.rawHeader(name) + "\r\n";
    handshake += "\r\n";
    m_socket->write(handshake);
}

void WebSocketConnection::readHandshake()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // Without this bound a server that never sends the blank line could grow m_buffer without
        // end.
        if (m_buffer.size() > maximumHandshakeBytes) {
            fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("The handshake response is too large"));
            abort();
        }
        return;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    // Drops the head and its blank line but keeps what follows, which may already be frames.
    m_buffer.remove(0, end + 4);
    // "HTTP/1.1 101 Switching Protocols" gives "101" at index 1. value() yields an empty string
    // when a part is absent, so a malformed line counts as a refusal.
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    bool upgrade = false;
    bool connectionUpgrade = false;
    QByteArray accept;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        // Connection may hold a list such as "keep-alive, Upgrade", so it is searched, while
        // Upgrade must match whole. A repeated field counts by its last line.
        if (name == "upgrade")
            upgrade = value.toLower() == "websocket";
        else if (name == "connection")
            connectionUpgrade = value.toLower().contains("upgrade");
        else if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "sec-websocket-protocol")
            m_subprotocol = QString::fromUtf8(value);
    }
    // Checked before the upgrade fields, so that a plain HTTP refusal is reported with its status.
    if (status.value(1) != "101") {
        fail(QAbstractSocket::ConnectionRefusedError,
            QStringLiteral("The server refused the WebSocket handshake (HTTP %1)")
                .arg(QString::fromLatin1(status.value(1))));
        abort();
        return;
    }
    if (!upgrade || !connectionUpgrade || accept != acceptKey(m_key)) {
        fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("Invalid WebSocket handshake response"));
        abort();
        return;
    }
    // Set before the signals below, so that bytes read from now on go to readFrames().
    m_handshakeDone = true;
    setState(QAbstractSocket::ConnectedState);
    emit connected();
    // Frames that came along with the response may get no readyRead of their own. The state is
    // checked again because a slot of connected() may have closed the connection.
    if (!m_buffer.isEmpty() && m_state == QAbstractSocket::ConnectedState)
        readFrames();
}

void WebSocketConnection::readFrames()
{
    while (!m_closeReceived && m_buffer.size() >= 2) {
        // Taken anew each round, because removing a frame from m_buffer invalidates the pointer.
        const auto* bytes = reinterpret_cast<const uchar*>(m_buffer.constData());
        const bool final = bytes[0] & 0x80;
        const int reserved = bytes[0] & 0x70;
        const int opcode = bytes[0] & 0x0f;
        const bool masked = bytes[1] & 0x80;
        quint64 length = bytes[1] & 0x7f;
        qsizetype header = 2;
        // 126 and 127 announce a length in the next 2 or 8 bytes. 81 7E 01 00 starts a text frame
        // of 256 bytes with a 4-byte header.
        if (length == 126) {
            if (m_buffer.size() < 4)
                return;
            length = qFromBigEndian<quint16>(bytes + 2);
            header = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return;
            length = qFromBigEndian<quint64>(bytes + 2);
            header = 10;
        }
        // Only a client masks its frames, and the reserved bits belong to extensions, of which
        // none was offered.
        if (masked || reserved) {
            closeForViolation(protocolError, QStringLiteral("Invalid frame header"));
            return;
        }
        const bool control = opcode & 0x8;
        if (control && (!final || length > 125)) {
            closeForViolation(protocolError, QStringLiteral("Invalid control frame"));
            return;
        }
        // Refused at the header, before the payload is buffered.
        const quint64 pending = opcode == Opcode::continuation ? quint64(m_message.size()) : 0;
        // Testing length alone first keeps a value near 2^64 from wrapping the sum. With the
        // default maximum of 1048576, 1000000 bytes pending and 50000 more are refused.
        if (!control && (length > m_maximumMessageSize || pending + length > m_maximumMessageSize)) {
            closeForViolation(messageTooBig, QStringLiteral("Message too big"));
            return;
        }
        if (quint64(m_buffer.size() - header) < length)
            return;
        QByteArray payload = m_buffer.mid(header, qsizetype(length));
        // Removed before the frame is handled, so slots run with the buffer already at the next
        // frame.
        m_buffer.remove(0, header + qsizetype(length));
        if (!handleFrame(final, opcode, std::move(payload)))
            return;
    }
}

bool WebSocketConnection::handleFrame(bool final, int opcode, QByteArray payload)
{
    switch (opcode) {
    case Opcode::text:
    case Opcode::binary:
    case Opcode::continuation: {
        // True in two cases: a continuation with no message open, and a new text or binary frame
        // while one is still open.
        if ((opcode == Opcode::continuation) == (m_messageOpcode == 0)) {
            closeForViolation(protocolError, QStringLiteral("Unexpected frame in a fragmented message"));
            return false;
        }
        if (opcode != Opcode::continuation) {
            m_messageOpcode = opcode;
            m_message = std::move(payload);
        } else {
            m_message += payload;
        }
        if (!final)
            return true;
        // The message is moved out and the fragment state reset before any signal, so the next
        // frame starts afresh whatever a slot does.
        const QByteArray message = std::move(m_message);
        const int messageOpcode = m_messageOpcode;
        m_message.clear();
        m_messageOpcode = 0;
        if (messageOpcode == Opcode::text) {
            // Checked whole: fragments may split a character.
            if (!isUtf8(message)) {
                closeForViolation(invalidPayload, QStringLiteral("Invalid UTF-8 in a text message"));
                return false;
            }
            emit textMessageReceived(message);
        } else {
            emit binaryMessageReceived(message);
        }
        // A slot may have called abort(), which ends reading. In ClosingState reading goes on,
        // since the server's close frame is still to come.
        return m_state != QAbstractSocket::UnconnectedState;
    }
    case Opcode::closeFrame: {
        m_closeReceived = true;
        int code = noStatusReceived;
        QString reason;
        // One byte can't hold a two-byte status, so it is recorded and answered as a protocol
        // error.
        if (payload.size() == 1) {
            code = protocolError;
        } else if (payload.size() >= 2) {
            code = qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(payload.constData()));
            reason = QString::fromUtf8(payload.mid(2));
        }
        // Keeps this side's code if it closed first. Otherwise the server's reason must be stored
        // before sendClose(), which would record the code with an empty reason.
        if (m_closeCode == 0) {
            m_closeCode = code;
            m_closeReason = reason;
        }
        if (!m_closeSent)
            sendClose(code, {});
        setState(QAbstractSocket::ClosingState);
        // Unlike abort(), this lets pending writes finish, so the close frame still goes out.
        m_socket->disconnectFromHost();
        return false;
    }
    case Opcode::ping:
        sendFrame(Opcode::pong, payload);
        return true;
    case Opcode::pong:
        return true;
    default:
        closeForViolation(protocolError, QStringLiteral("Unknown opcode"));
        return false;
    }
}

void WebSocketConnection::sendFrame(int opcode, const QByteArray& payload)
{
    QByteArray frame;
    // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.append(char(0x80 | opcode));
    const quint64 length = quint64(payload.size());
    if (length < 126) {
        frame.append(char(0x80 | length));
    } else if (length <= 0xffff) {
        // 0x80 in this byte is the mask flag, separate from the length. A payload of 300 bytes
        // gives FE 01 2C.
        frame.append(char(0x80 | 126));
        uchar size[2];
        qToBigEndian<quint16>(quint16(length), size);
        frame.append(reinterpret_cast<const char*>(size), 2);
    } else {
        frame.append(char(0x80 | 127));
        uchar size[8];
        qToBigEndian<quint64>(length, size);
        frame.append(reinterpret_cast<const char*>(size), 8);
    }
    // Each frame draws its own mask, which travels ahead of the payload so that the server can
    // undo it.
    const quint32 maskValue = QRandomGenerator::global()->generate();
    uchar mask[4];
    qToBigEndian<quint32>(maskValue, mask);
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const qsizetype start = frame.size();
    frame.append(payload);
    char* data = frame.data() + start;
    // The mask index counts from the payload's start, not the frame's: payload byte 5 uses
    // mask[1].
    for (qsizetype i = 0; i < payload.size(); ++i)
        data[i] = char(data[i] ^ mask[i % 4]);
    m_socket->write(frame);
}

void WebSocketConnection::sendClose(int code, const QString& reason)
{
    if (m_closeSent)
        return;
    // Set before writing and signalling, so a nested call can't send a second close frame.
    m_closeSent = true;
    // 1005 is never sent: it stands for a close frame without a status.
    QByteArray payload;
    if (code != noStatusReceived) {
        uchar status[2];
        qToBigEndian<quint16>(quint16(code), status);
        payload.append(reinterpret_cast<const char*>(status), 2);
        // 123 bytes of reason and 2 of status make 125, the most a control frame may carry.
        payload.append(reason.toUtf8().left(123));
    }
    sendFrame(Opcode::closeFrame, payload);
    if (m_closeCode == 0) {
        m_closeCode = code;
        m_closeReason = reason;
    }
    emit aboutToClose();
}

// Ends the connection without waiting for the server's answer. It raises no errorOccurred; the
// cause shows in closeCode() and closeReason().
void WebSocketConnection::closeForViolation(int code, const QString& reason)
{
    m_closeReceived = true; // nothing more is read
    // Invalidates the pointer readFrames() holds into the buffer, so callers must return at once.
    m_buffer.clear();
    sendClose(code, reason);
    setState(QAbstractSocket::ClosingState);
    m_socket->disconnectFromHost();
}

// Reached from the socket's signal, a failed connect and abort(). The state check makes these
// report one end between them.
void WebSocketConnection::socketDisconnected()
{
    if (m_state == QAbstractSocket::UnconnectedState)
        return;
    setState(QAbstractSocket::UnconnectedState);
    emit disconnected();
}

} // namespace platform
