/*
 * Checks a request, starts it on the network manager and hands the reply to a shared HttpTransfer
 * that the coroutines wait on. Both send() and streamLines() refuse a cancelled token first, then
 * start the request, then sleep between progress signals until the state they need is reached.
 * They differ in the transfer's mode and in how long they wait: for the finish, or just for the
 * head.
 */
#include "HttpClient.h"

#include "HttpTransfer.h"
#include "platform/core/Async.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace platform {

namespace {

// The last owner to let go runs HttpTransfer::release instead of a plain delete. The pointer keeps
// that deleter even when HttpLineStream stores it as shared_ptr<void>.
std::shared_ptr<HttpTransfer> makeTransfer(
    QNetworkReply* reply, const HttpRequest& request, const CancelToken& token, HttpTransfer::Mode mode)
{
    return std::shared_ptr<HttpTransfer>(new HttpTransfer(reply, request, token, mode), &HttpTransfer::release);
}

HttpError cancelledError()
{
    return HttpError(HttpError::Kind::cancelled, QStringLiteral("The request was cancelled."));
}

} // namespace

// The client is never deleted, so its manager is not torn down during static destruction. The
// first call creates it, and so must come from the main thread.
HttpClient& HttpClient::shared()
{
    static HttpClient* client = new HttpClient();
    return *client;
}

HttpClient::HttpClient(QNetworkAccessManager* manager)
    : m_manager(manager)
{
    if (!m_manager) {
        m_ownManager = std::make_unique<QNetworkAccessManager>();
        m_manager = m_ownManager.get();
    }
    // This also applies to a manager passed in, and so to its other users.
    m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

HttpClient::~HttpClient() = default;

QNetworkReply* HttpClient::start(const HttpRequest& request) const
{
    const QUrl& url = request.url;
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw HttpError(HttpError::Kind::invalidURL,
            QStringLiteral("URL is not valid: ") + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    QNetworkRequest networkRequest(url);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // A GET that carries a body falls through to sendCustomRequest below, which sends the body
    // along.
    if (request.method == "GET" && request.body.isEmpty())
        return m_manager->get(networkRequest);
    if (request.method == "HEAD")
        return m_manager->head(networkRequest);
    return m_manager->sendCustomRequest(networkRequest, request.method, request.body);
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request, CancelToken token)
{
    if (token.isCancelled())
        throw cancelledError();
    auto transfer = makeTransfer(start(request), request, token, HttpTransfer::Mode::buffered);
    // The state is tested before each wait, because a signal may report only partial progress.
    while (!transfer->isFinished())
        co_await waitForSignal(transfer.get(), &HttpTransfer::progressed);
    co_return transfer->response();
}

QCoro::Task<HttpLineStream> HttpClient::streamLines(HttpRequest request, CancelToken token)
{
    if (token.isCancelled())
        throw cancelledError();
    auto transfer = makeTransfer(start(request), request, token, HttpTransfer::Mode::lines);
    while (!transfer->hasHead() && !transfer->isFinished())
        co_await waitForSignal(transfer.get(), &HttpTransfer::progressed);
    // Once the head is there, a failure is not thrown here; the caller gets the stream.
    if (transfer->failure() && !transfer->hasHead())
        throw *transfer->failure();
    HttpLineStream stream;
    stream.head = transfer->head();
    stream.lines = transfer->lines();
    stream.transfer = transfer;
    co_return stream;
}

} // namespace platform
