/*
 * Runs one GET over a TCP or TLS socket, driven by Qt signals and timers. start() arms the head
 * timer and connects; once the request is written, arriving bytes, the reader's read() calls and
 * the connection's end drive pump(), which reads the head and then moves body bytes into m_body
 * while it has room. A redirect replaces the socket and begins again with a fresh reply. Success
 * and failure both end in finish(), which closes the socket and emits progressed(). A listener may
 * call abort() from that signal, so m_finished must be checked again after it.
 */
#include "BoundedGet.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

namespace platform {

namespace {

// 300 and 304 are left out, so such replies reach the reader as they are.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

BoundedGet::BoundedGet(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_url(m_options.url)
{
    // Armed only in start(), so this one limit covers the redirects too: by default 60 s in all,
    // not 60 s per connection.
    m_headTimer.setSingleShot(true);
    connect(&m_headTimer, &QTimer::timeout, this, [this] {
        fail(HttpError(HttpError::Kind::timedOut,
            QStringLiteral("No answer came within %1 s.").arg(m_options.headTimeoutMs / 1000)));
    });
    m_inactivity.setSingleShot(true);
    connect(&m_inactivity, &QTimer::timeout, this,
        [this] { fail(HttpError(HttpError::Kind::timedOut, QStringLiteral("No byte came for a while."))); });
}

BoundedGet::~BoundedGet()
{
    closeSocket();
}

void BoundedGet::start()
{
    m_headTimer.start(m_options.headTimeoutMs);
    connectTo(m_url);
}

void BoundedGet::abort()
{
    if (!m_finished)
        fail(HttpError(HttpError::Kind::cancelled, QStringLiteral("The transfer was cancelled.")));
}

std::optional<QByteArray> BoundedGet::header(const QByteArray& name) const
{
    // A redirect that is followed never sets m_hasHead, so its fields cannot be seen here.
    return m_hasHead ? m_head.field(name) : std::nullopt;
}

QByteArray BoundedGet::read(qint64 maximum)
{
    const QByteArray piece = m_body.left(std::max<qint64>(0, maximum));
    m_body.remove(0, piece.size());
    if (!piece.isEmpty()) {
        // The pump is queued so that progressed() is not emitted from inside the reader's own
        // read() call.
        touch();
        // Room again: what the socket holds can come on.
        QMetaObject::invokeMethod(this, &BoundedGet::pump, Qt::QueuedConnection);
    }
    return piece;
}

void BoundedGet::connectTo(const QUrl& url)
{
    closeSocket();
    // Each connection's reply is read afresh.
    m_head = HttpReplyHead();
    m_chunks = ChunkDecoder();
    const bool secure = url.scheme() == QLatin1String("https");
    if (!secure && url.scheme() != QLatin1String("http")) {
        // This can run inside start(), so progressed() may be emitted before start() returns.
        fail(HttpError(HttpError::Kind::invalidURL, QStringLiteral("Not a web address.")));
        return;
    }
    QAbstractSocket* socket = nullptr;
    if (secure) {
        auto* tls = new QSslSocket(this);
        if (m_options.tls)
            tls->setSslConfiguration(*m_options.tls);
        connect(tls, &QSslSocket::encrypted, this, &BoundedGet::onConnected);
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            fail(HttpError(HttpError::Kind::tlsFailed,
                errors.isEmpty() ? QStringLiteral("TLS failed.") : errors.first().errorString()));
        });
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QAbstractSocket::connected, this, &BoundedGet::onConnected);
    }
    // The socket takes no more from the network than this until its bytes are read.
    socket->setReadBufferSize(m_options.bufferBytes);
    connect(socket, &QIODevice::readyRead, this, [this] {
        touch();
        pump();
    });
    connect(socket, &QAbstractSocket::disconnected, this, &BoundedGet::onDisconnected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &BoundedGet::onSocketError);
    m_socket = socket;
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    if (secure)
        static_cast<QSslSocket*>(socket)->connectToHostEncrypted(url.host(), port);
    else
        socket->connectToHost(url.host(), port);
}

void BoundedGet::closeSocket()
{
    if (!m_socket)
        return;
    QAbstractSocket* socket = m_socket;
    // The pointer is cleared and the signals are cut before abort(), which can emit disconnected()
    // at once and lead back into onDisconnected(). Deletion is deferred because this often runs in
    // a slot called by the same socket.
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void BoundedGet::onConnected()
{
    if (!m_socket || m_finished)
        return;
    const bool secure = m_url.scheme() == QLatin1String("https");
    QByteArray host = m_url.host(QUrl::FullyEncoded).toUtf8();
    // QUrl gives an IPv6 host without its brackets: ::1 on port 8080 has to be sent as [::1]:8080.
    // A port equal to the scheme's default is left out.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (m_url.port() != -1 && m_url.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(m_url.port());
    QByteArray target = m_url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
    // "Connection: close" asks the server to hang up after the reply, which is how a body with
    // neither length nor chunks shows its end.
    m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    touch();
}

void BoundedGet::pump()
{
    while (m_socket && !m_finished) {
        // readHead() also returns true for an unfinished head; the next pass offers it what is
        // left and stops when the socket is empty.
        if (!m_hasHead) {
            if (!readHead())
                return;
            continue;
        }
        // Only while the decoded body has room: the rest stays in the socket, which then stops
        // reading from the network.
        const qint64 room = m_options.bufferBytes - m_body.size();
        if (room <= 0)
            return;
        if (m_chunked) {
            if (!decodeChunks())
                return;
            continue;
        }
        // With 10 bytes announced and 8 received, only 2 are asked for, however much room there
        // is.
        qint64 wanted = room;
        if (m_length >= 0)
            wanted = std::min(wanted, m_length - m_received);
        const QByteArray piece = m_socket->read(wanted);
        // This leaves the loop, not the method, so that the check below can notice a connection
        // that has already ended.
        if (piece.isEmpty())
            break;
        m_body += piece;
        m_received += piece.size();
        emit progressed();
        if (m_length >= 0 && m_received == m_length) {
            finish();
            return;
        }
    }
    // The connection ended while its last bytes waited in the socket.
    if (m_socket && !m_finished && m_socket->state() == QAbstractSocket::UnconnectedState && m_socket->atEnd())
        onDisconnected();
}

bool BoundedGet::readHead()
{
    // Only the head's bytes are taken: what follows its blank line is the body's and stays in the
    // socket.
    const QByteArray bytes = m_socket->peek(std::min<qint64>(m_socket->bytesAvailable(), HttpReplyHead::maximumBytes));
    if (bytes.isEmpty())
        return false;
    m_socket->skip(m_head.feed(bytes));
    if (m_head.failure()) {
        fail(HttpError(HttpError::Kind::transport, *m_head.failure()));
        return false;
    }
    if (!m_head.isComplete())
        return true;
    const int status = m_head.statusCode();
    const auto location = m_head.field("Location");
    if (isRedirect(status) && location) {
        // A relative Location is resolved against the current address: /b seen from /a/c leads to
        // /b on the same host.
        const QUrl next = m_url.resolved(QUrl::fromEncoded(*location));
        // With a maximum of 5, the fifth redirect is followed and the sixth fails.
        if (++m_redirects > m_options.maximumRedirects) {
            fail(HttpError(HttpError::Kind::transport, QStringLiteral("Too many redirects.")));
            return false;
        }
        if (m_url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
            fail(HttpError(HttpError::Kind::transport, QStringLiteral("A redirect from https down to http.")));
            return false;
        }
        m_url = next;
        // Returning false stops the caller's loop; the new socket's signals start pump() again.
        connectTo(m_url);
        return false;
    }
    m_status = status;
    m_chunked = m_head.isChunked();
    m_length = m_head.contentLength();
    m_hasHead = true;
    m_headTimer.stop();
    emit progressed();
    if (m_finished)
        return false;
    // An empty body has no byte that would bring pump() to its own finish().
    if (m_length == 0)
        finish();
    return !m_finished;
}

bool BoundedGet::decodeChunks()
{
    // Data only as far as the decoded body has room, with the lines around it: the rest stays in
    // the socket.
    const qint64 room = m_options.bufferBytes - m_body.size();
    // The allowance fits a longest size line and two line-end bytes: with room for 100 data bytes,
    // at most 4198 are peeked.
    const QByteArray bytes
        = m_socket->peek(std::min(m_socket->bytesAvailable(), room + ChunkDecoder::maximumLineBytes + 2));
    if (bytes.isEmpty())
        return false;
    const qsizetype before = m_body.size();
    const qsizetype taken = m_chunks.feed(bytes, room, m_body);
    m_socket->skip(taken);
    m_received += m_body.size() - before;
    if (m_chunks.failure()) {
        fail(HttpError(HttpError::Kind::transport, *m_chunks.failure()));
        return false;
    }
    if (m_body.size() > before) {
        emit progressed();
        if (m_finished)
            return false;
    }
    if (m_chunks.isFinished()) {
        finish();
        return false;
    }
    // When nothing was taken, another pass would only peek at the same bytes, so the loop stops.
    return taken > 0;
}

void BoundedGet::onDisconnected()
{
    // One closing can lead here through the disconnected signal, the error signal and pump(); once
    // the transfer has finished, further calls do nothing.
    if (m_finished || !m_socket)
        return;
    // Bytes still in the socket are the body's: they come first.
    if (m_socket->bytesAvailable() > 0) {
        pump();
        // Bytes left now mean that m_body is full. The end is judged later, when read() has made
        // room and pump() has emptied the socket.
        if (m_finished || !m_socket || m_socket->bytesAvailable() > 0)
            return;
    }
    // Only here is the closing a regular end. With 10 bytes announced and 4 received, it is a
    // failure.
    if (m_hasHead && !m_chunked && m_length < 0) {
        m_endedWithConnection = true;
        finish();
        return;
    }
    fail(HttpError(HttpError::Kind::transport,
        m_hasHead ? QStringLiteral("The connection closed after %1 bytes of the body.").arg(m_received)
                  : QStringLiteral("The connection closed before an answer.")));
}

void BoundedGet::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_finished || !m_socket)
        return;
    using Kind = HttpError::Kind;
    switch (error) {
    // The server's closing may be the regular end of a body, so onDisconnected() decides.
    case QAbstractSocket::RemoteHostClosedError:
        onDisconnected();
        return;
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
        fail(HttpError(Kind::cannotConnect, m_socket->errorString()));
        return;
    case QAbstractSocket::SocketTimeoutError:
        fail(HttpError(Kind::timedOut, m_socket->errorString()));
        return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        fail(HttpError(Kind::tlsFailed, m_socket->errorString()));
        return;
    default:
        fail(HttpError(Kind::transport, m_socket->errorString()));
        return;
    }
}

void BoundedGet::fail(HttpError error)
{
    if (m_finished)
        return;
    // The reason is stored and partial data dropped before finish(), whose signal lets listeners
    // look at both.
    m_failure = std::move(error);
    m_body.clear();
    finish();
}

void BoundedGet::finish()
{
    if (m_finished)
        return;
    // Set before the signal, so that listeners see the final state. m_body is kept here: after a
    // success the reader still has to take it.
    m_finished = true;
    m_headTimer.stop();
    m_inactivity.stop();
    closeSocket();
    emit progressed();
}

void BoundedGet::touch()
{
    // Called when the request is written, when bytes arrive and when the reader takes some; each
    // call starts the full wait again.
    if (!m_finished)
        m_inactivity.start(m_options.inactivityTimeoutMs);
}

} // namespace platform
