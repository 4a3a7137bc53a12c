#pragma once

#include "HttpError.h"
#include "platform/core/Json.h"

#include <QByteArray>
#include <QUrl>

#include <utility>
#include <vector>

namespace platform {

// A finished reply: status, headers and the whole body. No status is judged here; callers that
// want one use validate().
struct HttpResponse {
    int statusCode = 0;
    QByteArray method; // of the request, to tell HEAD replies apart
    QUrl url; // after redirects
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    // 204, 205 and replies to HEAD have no body by definition.
    bool hasEmptyBodyStatus() const;

    // Throws HttpError::unacceptableStatus unless first <= statusCode < last.
    const HttpResponse& validate(int first = 200, int last = 300) const;

    // The body as JSON. Throws HttpError: emptyBody (empty-body status or zero bytes),
    // decodingFailed (not JSON).
    json::Json json() const;

    // The body decoded as T through platform::json::decode. Throws HttpError::emptyBody or
    // decodingFailed (carrying the DecodingError, or the platform::Error a decoder threw as
    // ErrorException).
    template <class T> T decode() const
    {
        const json::Json document = json();
        try {
            return json::decode<T>(document);
        } catch (const DecodingError& error) {
            throw decodingFailure(error);
        } catch (const ErrorException& error) {
            throw decodingFailure(error.error());
        }
    }

    // The body as UTF-8 text (empty for an empty body).
    QString text() const { return QString::fromUtf8(body); }

private:
    HttpError decodingFailure(const DecodingError& error) const;
    HttpError decodingFailure(const Error& error) const;
};

} // namespace platform
