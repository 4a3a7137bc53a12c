#pragma once

#include "platform/core/Json.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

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

    QByteArray method = "GET";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The request fails with HttpError::Kind::timedOut when no byte moves for this long.
    std::chrono::milliseconds timeout = defaultTimeout;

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
