#pragma once

#include "HttpError.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace platform {

// The head of a streamed reply and its body as lines. Lines come without their "\n" or "\r\n";
// a last line without an ending is delivered too. The channel finishes at the end of the body,
// or with an HttpError (timedOut, transport, cancelled...). Dropping the stream aborts the
// transfer.
struct HttpLineStream {
    HttpResponse head; // status, headers, url; body stays empty
    Channel<QByteArray> lines;
    std::shared_ptr<void> transfer;
};

// HTTP over QNetworkAccessManager for coroutines on the thread that made the client (the main
// thread for shared()). No status validation unless asked (HttpResponse::validate); TLS errors
// are never ignored; redirects are followed, never from https down to http.
class HttpClient {
public:
    // The process-wide client of the main thread.
    static HttpClient& shared();

    // Uses `manager` when given (not owned), else its own.
    explicit HttpClient(QNetworkAccessManager* manager = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and returns the whole reply, whatever its status. Throws HttpError
    // (invalidURL, timedOut, cannotConnect, tlsFailed, transport, cancelled when `token` is
    // cancelled; the transfer is aborted then).
    QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token = {});

    // send(), then the body decoded as T (HttpResponse::decode).
    template <class T> QCoro::Task<T> sendDecoding(HttpRequest request, CancelToken token = {})
    {
        const HttpResponse response = co_await send(std::move(request), std::move(token));
        co_return response.template decode<T>();
    }

    // Sends the request and returns once the reply's head arrived; the body then streams as
    // lines (server-sent events, NDJSON). Throws like send() for failures before the head.
    QCoro::Task<HttpLineStream> streamLines(HttpRequest request, CancelToken token = {});

    QNetworkAccessManager* manager() const { return m_manager; }

private:
    QNetworkReply* start(const HttpRequest& request) const;

    QNetworkAccessManager* m_manager;
    std::unique_ptr<QNetworkAccessManager> m_ownManager;
};

} // namespace platform
