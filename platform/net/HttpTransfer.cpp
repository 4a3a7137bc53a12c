#include "HttpTransfer.h"

#include "platform/core/Async.h"

#include <QMetaObject>

#include <algorithm>

namespace platform {

namespace {

// What the reply may hold in memory ahead of this transfer: it reads at every arrival, so the
// network is read only as fast as that.
constexpr qint64 replyBufferBytes = 256 * 1024;

} // namespace

HttpTransfer::HttpTransfer(QNetworkReply* reply, const HttpRequest& request, const CancelToken& token, Mode mode)
    : m_reply(reply)
    , m_method(request.method)
    , m_mode(mode)
    , m_maximumBytes(mode == Mode::buffered ? request.maximumBodyBytes : request.maximumLineBytes)
{
    reply->setParent(this);
    reply->setReadBufferSize(replyBufferBytes);
    m_inactivity.setSingleShot(true);
    m_inactivity.setInterval(request.timeout);
    connect(&m_inactivity, &QTimer::timeout, this, &HttpTransfer::onInactive);
    if (mode == Mode::buffered) {
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &HttpTransfer::onInactive);
        m_deadline.start(request.deadline);
    }
    connect(reply, &QNetworkReply::metaDataChanged, this, &HttpTransfer::onMetaData);
    connect(reply, &QNetworkReply::readyRead, this, &HttpTransfer::onReadyRead);
    connect(reply, &QNetworkReply::uploadProgress, this, &HttpTransfer::touch);
    connect(reply, &QNetworkReply::downloadProgress, this, &HttpTransfer::touch);
    connect(reply, &QNetworkReply::finished, this, &HttpTransfer::onFinished);
    m_inactivity.start();

    // cancel() may come from any thread: hop to ours, and only while we exist.
    QPointer<QObject> context = detail::threadContext();
    QPointer<HttpTransfer> self(this);
    m_cancelRegistration = token.onCancel([context, self] {
        QMetaObject::invokeMethod(
            context.data(),
            [self] {
                if (self)
                    self->cancel();
            },
            Qt::QueuedConnection);
    });
}

HttpTransfer::~HttpTransfer()
{
    m_cancelRegistration.reset();
    if (m_reply && !m_reply->isFinished()) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    if (!m_finished)
        m_lines.finishWithError(HttpError(HttpError::Kind::cancelled, QStringLiteral("The transfer was dropped.")));
}

void HttpTransfer::release(HttpTransfer* transfer)
{
    if (transfer)
        transfer->deleteLater();
}

HttpResponse HttpTransfer::head() const
{
    HttpResponse response;
    response.statusCode = m_statusCode;
    response.method = m_method;
    if (m_reply) {
        response.url = m_reply->url();
        for (const auto& [name, value] : m_reply->rawHeaderPairs())
            response.headers.emplace_back(name, value);
    }
    return response;
}

HttpResponse HttpTransfer::response() const
{
    if (m_failure)
        throw *m_failure;
    HttpResponse response = head();
    response.body = m_body;
    return response;
}

void HttpTransfer::touch()
{
    if (!m_finished)
        m_inactivity.start();
}

void HttpTransfer::onMetaData()
{
    touch();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    // A redirect that is being followed is not the reply's head.
    if (m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid() && status.toInt() / 100 == 3)
        return;
    m_statusCode = status.toInt();
    // A body announced beyond the bound is refused before any of it is read.
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (m_mode == Mode::buffered && length.isValid() && length.toLongLong() > m_maximumBytes) {
        refuseAsTooLarge();
        return;
    }
    if (!m_hasHead) {
        m_hasHead = true;
        emit progressed();
    }
}

void HttpTransfer::onReadyRead()
{
    if (m_finished || m_tooLarge)
        return;
    touch();
    // Read in pieces up to one byte past the bound: that byte shows the body (or a line) goes on
    // past it, and no more than the bound is ever held.
    while (m_reply->bytesAvailable() > 0) {
        const QByteArray& held = m_mode == Mode::buffered ? m_body : m_pendingLine;
        const QByteArray piece = m_reply->read(std::max<qint64>(0, m_maximumBytes - held.size()) + 1);
        if (piece.isEmpty())
            break;
        if (m_mode == Mode::buffered) {
            if (m_body.size() + piece.size() > m_maximumBytes) {
                refuseAsTooLarge();
                return;
            }
            m_body += piece;
            continue;
        }
        m_pendingLine += piece;
        splitLines();
        if (m_pendingLine.size() > m_maximumBytes) {
            refuseAsTooLarge();
            return;
        }
    }
}

void HttpTransfer::splitLines()
{
    // Lines end with LF, CRLF or a lone CR (server-sent events allow all three). A CR that ends
    // a chunk ends its line at once; an LF that opens the next chunk then belongs to it.
    qsizetype start = 0;
    if (m_skipLineFeed && !m_pendingLine.isEmpty()) {
        if (m_pendingLine.at(0) == '\n')
            start = 1;
        m_skipLineFeed = false;
    }
    for (qsizetype i = start; i < m_pendingLine.size(); ++i) {
        const char c = m_pendingLine.at(i);
        if (c != '\n' && c != '\r')
            continue;
        m_lines.send(m_pendingLine.mid(start, i - start));
        if (c == '\r') {
            if (i + 1 < m_pendingLine.size()) {
                if (m_pendingLine.at(i + 1) == '\n')
                    ++i;
            } else {
                m_skipLineFeed = true;
            }
        }
        start = i + 1;
    }
    m_pendingLine.remove(0, start);
}

void HttpTransfer::refuseAsTooLarge()
{
    m_tooLarge = true;
    if (m_reply)
        m_reply->abort();
}

void HttpTransfer::onFinished()
{
    if (m_finished)
        return;
    if (m_reply->bytesAvailable() > 0)
        onReadyRead();
    m_inactivity.stop();
    m_deadline.stop();
    m_finished = true;
    m_cancelRegistration.reset();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        m_statusCode = status.toInt();
    // A reply with an HTTP status is an answer, whatever Qt thinks of the status.
    const bool answered = status.isValid() && !m_timedOut && !m_cancelled && !m_tooLarge
        && (m_reply->error() == QNetworkReply::NoError || m_reply->error() >= QNetworkReply::ContentAccessDenied);
    if (!answered)
        m_failure = classify();
    if (m_mode == Mode::lines) {
        if (!m_failure && !m_pendingLine.isEmpty())
            m_lines.send(std::exchange(m_pendingLine, {}));
        if (m_failure)
            m_lines.finishWithError(*m_failure);
        else
            m_lines.finish();
    }
    emit progressed();
}

void HttpTransfer::onInactive()
{
    if (m_finished || !m_reply)
        return;
    m_timedOut = true;
    m_reply->abort();
}

void HttpTransfer::cancel()
{
    if (m_finished || !m_reply)
        return;
    m_cancelled = true;
    m_reply->abort();
}

HttpError HttpTransfer::classify() const
{
    using Kind = HttpError::Kind;
    if (m_cancelled)
        return HttpError(Kind::cancelled, QStringLiteral("The request was cancelled."));
    if (m_tooLarge)
        return HttpError(Kind::transport,
            (m_mode == Mode::buffered ? QStringLiteral("The reply is larger than %1 bytes.")
                                      : QStringLiteral("A line of the reply is longer than %1 bytes."))
                .arg(m_maximumBytes));
    if (m_timedOut)
        return HttpError(Kind::timedOut, QStringLiteral("The request timed out."));
    const QString text = m_reply->errorString();
    switch (m_reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
        return HttpError(Kind::cannotConnect, text);
    case QNetworkReply::SslHandshakeFailedError:
        return HttpError(Kind::tlsFailed, text);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return HttpError(Kind::timedOut, text);
    case QNetworkReply::ProtocolUnknownError:
        return HttpError(Kind::invalidURL, text);
    default:
        return HttpError(Kind::transport, text);
    }
}

} // namespace platform
