/*
 * Passes links from a later start to the running instance over a local socket. The sending side
 * uses plain POSIX calls, the listening side QLocalServer. A batch has no length field: the sender
 * shuts down its writing half to end it, and the listener parses only once the socket has
 * disconnected. Connections that are too large or too slow are marked "dropped" before being
 * aborted, and read ignores those.
 */
#include "InstanceChannel.h"

#include "platform/core/Logger.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kalvo {

namespace {

// A batch larger than this is not a handful of links: the connection is dropped.
constexpr qint64 kMaxBatchBytes = 64 * 1024;
constexpr int kReadTimeoutMs = 5000;

const platform::Logger& logger()
{
    static const platform::Logger instance("InstanceChannel");
    return instance;
}

// send may take only part of the bytes, so the loop goes on from what was written. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const auto result = ::send(fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += result;
    }
    return true;
}

// A stream socket connected to the instance listening at `path`, or -1.
int connectTo(const QString& path)
{
    const QByteArray encodedPath = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, which leaves room for the terminating zero that the zeroed
    // address already holds.
    if (size_t(encodedPath.size()) >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, encodedPath.constData(), size_t(encodedPath.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString InstanceChannel::socketPath()
{
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    // The user id keeps users apart when the shared temporary folder is the fallback.
    return QDir(folder).filePath(QStringLiteral("kalvo-companion-%1.socket").arg(::getuid()));
}

bool InstanceChannel::forwardToRunningInstance(const QStringList& urls, const QString& path)
{
    const int fd = connectTo(path);
    if (fd < 0)
        return false;
    QByteArray batch;
    for (const auto& url : urls)
        batch += url.toUtf8() + '\n';
    // An empty list still connects and returns true; the listener discards the empty batch.
    const bool delivered = writeAll(fd, batch);
    ::shutdown(fd, SHUT_WR);
    // Wait for the instance to close its end: the batch has then been taken.
    char ignored;
    while (::recv(fd, &ignored, 1, 0) > 0) { }
    ::close(fd);
    return delivered;
}

InstanceChannel::InstanceChannel(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    // Must be set before listen, which applies it when the socket is created.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen(const QString& path)
{
    // Listening replaces whatever socket file is there, so first make sure nobody answers on it.
    if (isInstanceRunning(path)) {
        logger().logError(QStringLiteral("Another instance already listens on ") + path);
        return false;
    }
    // A socket file left by an instance that ended abruptly would otherwise make listen fail with
    // the address in use.
    QLocalServer::removeServer(path);
    if (m_server->listen(path))
        return true;
    logger().logError(QStringLiteral("Cannot listen for other starts: ") + m_server->errorString());
    return false;
}

bool InstanceChannel::isInstanceRunning(const QString& path)
{
    // The probe connects and closes without sending, so a running listener sees an empty batch and
    // emits nothing.
    const int fd = connectTo(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void InstanceChannel::accept()
{
    while (auto* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // One byte above the limit lets the readyRead check see an excess: 65537 buffered bytes
        // exceed 65536, whereas a buffer of exactly the limit could never show it.
        socket->setReadBufferSize(kMaxBatchBytes + 1);
        // The timer belongs to the socket and goes with it. It is not restarted by arriving data,
        // so the 5 seconds cover the whole batch.
        auto* timeout = new QTimer(socket);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, socket, [socket] {
            logger().logError(QStringLiteral("Dropped a start that sent no complete batch"));
            // Set before abort, which can emit disconnected and so run read on an incomplete
            // batch.
            socket->setProperty("dropped", true);
            socket->abort();
            socket->deleteLater();
        });
        timeout->start(kReadTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > kMaxBatchBytes) {
                logger().logError(QStringLiteral("Dropped an oversized batch of links"));
                socket->setProperty("dropped", true);
                socket->abort();
                socket->deleteLater();
            }
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { read(socket); });
        // A sender may have disconnected before the handler above was attached, in which case the
        // signal will not come again.
        if (socket->state() != QLocalSocket::ConnectedState)
            read(socket);
    }
}

void InstanceChannel::read(QLocalSocket* socket)
{
    socket->deleteLater();
    if (socket->property("dropped").toBool())
        return;
    const QByteArray batch = socket->readAll();
    if (batch.size() > kMaxBatchBytes)
        return;
    QStringList urls;
    // "a\n\nb\n" splits into "a", "", "b" and ""; the empty pieces are skipped, leaving two links.
    for (const auto& line : batch.split('\n')) {
        const auto url = QString::fromUtf8(line).trimmed();
        if (!url.isEmpty())
            urls.append(url);
    }
    if (urls.isEmpty())
        return;
    logger().logInfo(QStringLiteral("Received %1 link(s) from another start").arg(urls.size()));
    emit urlsReceived(urls);
}

} // namespace kalvo
