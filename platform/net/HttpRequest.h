#pragma once

#include "platform/core/Json.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <chrono>
#include <utility>
#include <vector>

namespace platform {

// One HTTP request: method, URL, headers, body and an inactivity time-out. Built with the
// setters below; a plain value, cheap to copy.
struct HttpRequest {
    using Field = std::pair<QString, QString>;
    using Fields = std::vector<Field>;

    static constexpr std::chrono::milliseconds defaultTimeout { 60'000 };
    static constexpr std::chrono::milliseconds defaultDeadline { 300'000 };
    static constexpr qint64 defaultMaximumBodyBytes = 32 << 20;
    static constexpr qint64 defaultMaximumLineBytes = 1 << 20;

    QByteArray method = "GET";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The request fails with HttpError::Kind::timedOut when no byte moves for this long.
    std::chrono::milliseconds timeout = defaultTimeout;
    // A buffered reply (HttpClient::send) fails with timedOut when it is not whole this long
    // after the request went out, however steadily its bytes come.
    std::chrono::milliseconds deadline = defaultDeadline;
    // A buffered reply's body, announced or received, may hold this many bytes; a streamed
    // reply's line this many. More fails the request (transport) as soon as it shows.
    qint64 maximumBodyBytes = defaultMaximumBodyBytes;
    qint64 maximumLineBytes = defaultMaximumLineBytes;

    HttpRequest() = default;
    HttpRequest(QByteArray method, QUrl url);

    static HttpRequest get(const QUrl& url) { return { "GET", url }; }
    static HttpRequest post(const QUrl& url) { return { "POST", url }; }
    static HttpRequest put(const QUrl& url) { return { "PUT", url }; }
    static HttpRequest patch(const QUrl& url) { return { "PATCH", url }; }
    static HttpRequest del(const QUrl& url) { return { "DELETE", url }; }
    static HttpRequest head(const QUrl& url) { return { "HEAD", url }; }

    // Replaces a header of the same name (names compare case-insensitively).
    HttpRequest& setHeader(const QByteArray& name, const QByteArray& value);
    // "Authorization: Bearer <token>".
    HttpRequest& setBearerToken(const QString& token);
    // Body as compact JSON with "Content-Type: application/json". Throws EncodingError for NaN/inf.
    HttpRequest& setJsonBody(const json::Json& body);
    // Body as application/x-www-form-urlencoded; charset=utf-8, every name and value percent-encoded.
    HttpRequest& setFormBody(const Fields& fields);
    // Appends query items to the URL, each name and value percent-encoded.
    HttpRequest& addQueryItems(const Fields& items);

    // The value of a header, or an empty array.
    QByteArray header(const QByteArray& name) const;

    // application/x-www-form-urlencoded text of `fields` (space as %20, only unreserved characters kept).
    static QByteArray formEncode(const Fields& fields);
};

} // namespace platform
