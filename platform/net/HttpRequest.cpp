/*
 * Builds up a request's headers, body and URL through setters that return the request itself, so
 * calls can be chained. Each body setter replaces the body and then its Content-Type through
 * setHeader, so the last one called decides both. Form bodies and query items share formEncode and
 * so are escaped alike.
 */
#include "HttpRequest.h"

#include <QUrlQuery>

namespace platform {

HttpRequest::HttpRequest(QByteArray method, QUrl url)
    : method(std::move(method))
    , url(std::move(url))
{
}

HttpRequest& HttpRequest::setHeader(const QByteArray& name, const QByteArray& value)
{
    for (auto& [existing, existingValue] : headers) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0) {
            existingValue = value;
            return *this;
        }
    }
    headers.emplace_back(name, value);
    return *this;
}

HttpRequest& HttpRequest::setBearerToken(const QString& token)
{
    return setHeader("Authorization", "Bearer " + token.toUtf8());
}

HttpRequest& HttpRequest::setJsonBody(const json::Json& value)
{
    // Serialised before the header is touched: if this throws, the old body and Content-Type both
    // stay.
    body = json::dumpBytes(value);
    return setHeader("Content-Type", "application/json");
}

HttpRequest& HttpRequest::setFormBody(const Fields& fields)
{
    body = formEncode(fields);
    return setHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
}

HttpRequest& HttpRequest::addQueryItems(const Fields& items)
{
    // Read in encoded form so it can be joined to text that is encoded too: "a=1" plus an item b
    // with value "x y" gives "a=1&b=x%20y".
    QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    const QByteArray added = formEncode(items);
    if (!added.isEmpty()) {
        if (!query.isEmpty())
            query += '&';
        query += added;
    }
    // Already encoded: keep it byte for byte.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return *this;
}

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [existing, value] : headers) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray HttpRequest::formEncode(const Fields& fields)
{
    QByteArray out;
    for (const auto& [name, value] : fields) {
        // Every pair writes at least "=", so this is empty only before the first pair, even when
        // names are empty.
        if (!out.isEmpty())
            out += '&';
        out += name.toUtf8().toPercentEncoding();
        out += '=';
        out += value.toUtf8().toPercentEncoding();
    }
    return out;
}

} // namespace platform
