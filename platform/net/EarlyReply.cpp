#include "EarlyReply.h"

#include <QPointer>
#include <QSslSocket>
#include <qcoro/qcoroabstractsocket.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace platform {

namespace {

constexpr qsizetype maximumHeadBytes = 16 * 1024;
constexpr qsizetype maximumBodyBytes = 16 * 1024;
// How often a wait looks whether the connection has gone meanwhile.
constexpr std::chrono::milliseconds pollInterval(100);
// Some servers ask for the body before they look at the request, then refuse it at once: after
// a 100 Continue a refusal is waited for this long at most.
constexpr std::chrono::milliseconds refusalAfterContinue(1000);

bool hasLineBreak(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n');
}

QByteArray requestHead(const QUrl& url, const QByteArray& method,
    const std::vector<std::pair<QByteArray, QByteArray>>& headers, qint64 contentLength)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(contentLength)
        + "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    return head;
}

// The reply in `data` so far. `complete` once there is no more to wait for: a final head with
// its whole (or bounded) body.
struct Parsed {
    bool complete = false;
    bool continues = false; // the server asked for the body (100 Continue)
    std::optional<HttpResponse> reply; // once its head is whole
};

// A chunked body decoded as far as `data` goes; true once its last chunk came.
bool decodeChunks(QByteArrayView data, QByteArray& body)
{
    qsizetype at = 0;
    while (body.size() < maximumBodyBytes) {
        const qsizetype lineEnd = data.indexOf(QByteArrayView("\r\n"), at);
        if (lineEnd < 0)
            return false;
        bool ok = false;
        const qint64 size
            = data.sliced(at, lineEnd - at).toByteArray().split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return true; // not chunked after all: what came stands
        if (size == 0)
            return true;
        at = lineEnd + 2;
        const qsizetype available = std::min<qsizetype>(qsizetype(size), data.size() - at);
        body += data.sliced(at, std::min(available, maximumBodyBytes - body.size())).toByteArray();
        if (available < size)
            return false;
        at += qsizetype(size) + 2;
        if (at > data.size())
            return false;
    }
    return true;
}

Parsed parse(const QByteArray& data, bool ended)
{
    Parsed parsed;
    qsizetype start = 0;
    // Interim replies (1xx) come before the final one; 100 is the server asking for the body.
    while (true) {
        const qsizetype headEnd = data.indexOf("\r\n\r\n", start);
        if (headEnd < 0) {
            parsed.complete = ended || data.size() - start > maximumHeadBytes;
            return parsed;
        }
        const QList<QByteArray> lines = data.sliced(start, headEnd - start).split('\n');
        const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
        bool ok = false;
        const int code = status.value(1).toInt(&ok);
        if (!status.value(0).startsWith("HTTP/1.") || !ok || code < 100 || code > 999) {
            parsed.complete = true;
            return parsed;
        }
        start = headEnd + 4;
        if (code < 200) {
            parsed.continues = parsed.continues || code == 100;
            continue;
        }
        HttpResponse reply;
        reply.statusCode = code;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                reply.headers.emplace_back(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
        }
        const QByteArrayView rest = QByteArrayView(data).sliced(start);
        bool whole = ended;
        if (reply.header("Transfer-Encoding").toLower().contains("chunked")) {
            whole = decodeChunks(rest, reply.body) || whole || reply.body.size() >= maximumBodyBytes;
        } else {
            reply.body = rest.first(std::min(rest.size(), maximumBodyBytes)).toByteArray();
            bool hasLength = false;
            const qint64 length = reply.header("Content-Length").toLongLong(&hasLength);
            whole = whole || reply.body.size() >= maximumBodyBytes
                || (hasLength && reply.body.size() >= std::min<qint64>(length, maximumBodyBytes));
        }
        parsed.reply = std::move(reply);
        parsed.complete = whole;
        return parsed;
    }
}

} // namespace

QCoro::Task<std::optional<HttpResponse>> replyBeforeBody(QUrl url, QByteArray method,
    std::vector<std::pair<QByteArray, QByteArray>> headers, qint64 contentLength, std::chrono::milliseconds timeout,
    CancelToken token)
{
    const bool secure = url.scheme() == QLatin1String("https");
    if ((!secure && url.scheme() != QLatin1String("http")) || url.host().isEmpty() || hasLineBreak(method)
        || (secure && !QSslSocket::supportsSsl()))
        co_return std::nullopt;
    for (const auto& [name, value] : headers) {
        if (hasLineBreak(name) || hasLineBreak(value))
            co_return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    auto socket = std::make_unique<QSslSocket>();
    // A cancel closes the connection, which ends whichever wait is under way.
    const auto closeOnCancel = token.onCancel([socket = QPointer<QSslSocket>(socket.get())] {
        QMetaObject::invokeMethod(socket, [socket] {
            if (socket)
                socket->abort();
        });
    });
    if (token.isCancelled())
        co_return std::nullopt;
    if (secure)
        socket->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    else
        socket->connectToHost(url.host(), quint16(url.port(80)));
    // A refused connection ends the wait at once, not at the deadline.
    while (socket->state() != QAbstractSocket::ConnectedState) {
        if (socket->state() == QAbstractSocket::UnconnectedState || remaining().count() == 0)
            co_return std::nullopt;
        co_await qCoro(socket.get()).waitForConnected(std::min(pollInterval, remaining()));
    }
    // Over TLS the head waits in the socket until the handshake is done.
    socket->write(requestHead(url, method, headers, contentLength));

    constexpr qsizetype maximumReplyBytes = maximumHeadBytes + maximumBodyBytes;
    QByteArray data;
    Parsed parsed;
    bool continued = false;
    while (!parsed.complete) {
        const bool ended = socket->state() == QAbstractSocket::UnconnectedState;
        if (data.size() < maximumReplyBytes)
            data += socket->read(maximumReplyBytes - data.size());
        parsed = parse(data, ended || data.size() >= maximumReplyBytes);
        if (parsed.continues && !std::exchange(continued, true))
            deadline = std::min(deadline, std::chrono::steady_clock::now() + refusalAfterContinue);
        if (parsed.complete || ended || remaining().count() == 0)
            break;
        if (socket->bytesAvailable() == 0)
            co_await qCoro(socket.get()).waitForReadyRead(std::min(pollInterval, remaining()));
    }
    socket->abort();
    if (token.isCancelled())
        co_return std::nullopt;
    co_return parsed.reply;
}

} // namespace platform
