#include "BoundedGet.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

namespace platform {

namespace {

// A chunk's size line (with its extensions) or a trailer line longer than this is refused.
constexpr qsizetype maximumLineBytes = 4096;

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
    for (const auto& [field, value] : m_headers) {
        if (field.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

QByteArray BoundedGet::read(qint64 maximum)
{
    const QByteArray piece = m_body.left(std::max<qint64>(0, maximum));
    m_body.remove(0, piece.size());
    if (!piece.isEmpty()) {
        touch();
        // Room again: what the socket holds can come on.
        QMetaObject::invokeMethod(this, &BoundedGet::pump, Qt::QueuedConnection);
    }
    return piece;
}

void BoundedGet::connectTo(const QUrl& url)
{
    closeSocket();
    const bool secure = url.scheme() == QLatin1String("https");
    if (!secure && url.scheme() != QLatin1String("http")) {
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
    if (host.contains(':'))
        host = '[' + host + ']';
    if (m_url.port() != -1 && m_url.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(m_url.port());
    QByteArray target = m_url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
    m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    touch();
}

void BoundedGet::pump()
{
    while (m_socket && !m_finished) {
        if (!m_hasHead) {
            if (!parseHead())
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
        qint64 wanted = room;
        if (m_length >= 0)
            wanted = std::min(wanted, m_length - m_received);
        const QByteArray piece = m_socket->read(wanted);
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

bool BoundedGet::parseHead()
{
    // Byte by byte up to the blank line: what follows it is the body's and stays in the socket.
    char c = 0;
    while (m_socket->getChar(&c)) {
        m_headBuffer += c;
        if (m_headBuffer.size() > maximumHeadBytes) {
            fail(HttpError(HttpError::Kind::transport,
                QStringLiteral("The answer's head is longer than %1 bytes.").arg(maximumHeadBytes)));
            return false;
        }
        if (!m_headBuffer.endsWith("\n\n") && !m_headBuffer.endsWith("\r\n\r\n"))
            continue;
        QList<QByteArray> lines = m_headBuffer.split('\n');
        m_headBuffer.clear();
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        bool ok = false;
        const int status = statusLine.value(1).toInt(&ok);
        if (!statusLine.value(0).startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
            fail(HttpError(HttpError::Kind::transport, QStringLiteral("The answer is not HTTP.")));
            return false;
        }
        if (status < 200)
            return true; // an interim answer: the real one follows
        m_headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                m_headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        const auto location = header("Location");
        if (isRedirect(status) && location) {
            const QUrl next = m_url.resolved(QUrl::fromEncoded(*location));
            if (++m_redirects > m_options.maximumRedirects) {
                fail(HttpError(HttpError::Kind::transport, QStringLiteral("Too many redirects.")));
                return false;
            }
            if (m_url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
                fail(HttpError(HttpError::Kind::transport, QStringLiteral("A redirect from https down to http.")));
                return false;
            }
            m_url = next;
            connectTo(m_url);
            return false;
        }
        m_status = status;
        m_chunked = header("Transfer-Encoding").value_or(QByteArray()).toLower().contains("chunked");
        if (const auto length = header("Content-Length"); length && !m_chunked) {
            m_length = length->toLongLong(&ok);
            if (!ok || m_length < 0) {
                fail(HttpError(HttpError::Kind::transport, QStringLiteral("The answer's length is not a number.")));
                return false;
            }
        }
        m_hasHead = true;
        m_headTimer.stop();
        emit progressed();
        if (m_finished)
            return false;
        if (m_length == 0)
            finish();
        return !m_finished;
    }
    return false;
}

bool BoundedGet::decodeChunks()
{
    const auto readLine = [this]() -> std::optional<QByteArray> {
        char c = 0;
        while (m_socket->getChar(&c)) {
            if (c == '\n') {
                QByteArray line = std::exchange(m_line, {});
                return line.endsWith('\r') ? line.chopped(1) : line;
            }
            m_line += c;
            if (m_line.size() > maximumLineBytes) {
                fail(HttpError(HttpError::Kind::transport, QStringLiteral("A chunk's size line is too long.")));
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    if (m_chunkTrailer) {
        // Trailer fields up to the blank line end the body.
        while (const auto line = readLine()) {
            if (line->isEmpty()) {
                finish();
                return false;
            }
        }
        return false;
    }
    if (m_chunkLeft < 0) {
        const auto line = readLine();
        if (!line)
            return false;
        bool ok = false;
        const qint64 size = line->split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            fail(HttpError(HttpError::Kind::transport, QStringLiteral("A chunk's size is not a number.")));
            return false;
        }
        if (size == 0) {
            m_chunkTrailer = true;
            return true;
        }
        m_chunkLeft = size;
    }
    if (m_chunkLeft == 0) {
        // The line end after the chunk's data.
        const auto line = readLine();
        if (!line)
            return false;
        m_chunkLeft = -1;
        return true;
    }
    const QByteArray piece = m_socket->read(std::min(m_chunkLeft, m_options.bufferBytes - m_body.size()));
    if (piece.isEmpty())
        return false;
    m_body += piece;
    m_received += piece.size();
    m_chunkLeft -= piece.size();
    emit progressed();
    return true;
}

void BoundedGet::onDisconnected()
{
    if (m_finished || !m_socket)
        return;
    // Bytes still in the socket are the body's: they come first.
    if (m_socket->bytesAvailable() > 0) {
        pump();
        if (m_finished || !m_socket || m_socket->bytesAvailable() > 0)
            return;
    }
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
    m_failure = std::move(error);
    m_body.clear();
    finish();
}

void BoundedGet::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_headTimer.stop();
    m_inactivity.stop();
    closeSocket();
    emit progressed();
}

void BoundedGet::touch()
{
    if (!m_finished)
        m_inactivity.start(m_options.inactivityTimeoutMs);
}

} // namespace platform
