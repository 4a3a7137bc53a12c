/*
 * Looks up key/value records in a public CloudKit database with one HTTP POST per call.
 * fetchRecords() joins queryURL() and queryBody() into a request, turns transport errors into the
 * source's own error type, and leaves the status code and body to parseReply(). It does not retry;
 * CloudKitManager does that, based on the exception type thrown here.
 */
#include "CloudKitWebServicesSource.h"

namespace kalvo {

// The HTTP client is kept by reference and must outlive this object.
CloudKitWebServicesSource::CloudKitWebServicesSource(Settings settings, platform::HttpClient& http)
    : m_settings(std::move(settings))
    , m_http(http)
{
}

QUrl CloudKitWebServicesSource::queryURL() const
{
    QUrl url = m_settings.baseURL;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // Container and environment are encoded one by one, so a slash inside a name cannot start a
    // new path segment: "a/b" becomes "a%2Fb".
    path += QStringLiteral("database/1/") + QString::fromLatin1(QUrl::toPercentEncoding(m_settings.container))
        + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(m_settings.environment))
        + QStringLiteral("/public/records/query");
    url.setPath(path, QUrl::StrictMode);
    url.setQuery(QStringLiteral("ckAPIToken=") + QString::fromLatin1(QUrl::toPercentEncoding(m_settings.apiToken)));
    return url;
}

platform::json::Json CloudKitWebServicesSource::queryBody(const QString& recordType, const QString& key)
{
    using platform::json::Json;
    // In nlohmann::json a braced list made up of pairs that start with a string becomes an object.
    // Json::array spells out that filterBy is a list, here holding one filter object.
    return Json { { "query",
        { { "recordType", recordType.toStdString() },
            { "filterBy",
                Json::array({ { { "fieldName", "key" }, { "comparator", "EQUALS" },
                    { "fieldValue", { { "value", key.toStdString() } } } } }) } } } };
}

std::vector<SecretValue> CloudKitWebServicesSource::parseReply(int statusCode, const QByteArray& body)
{
    using platform::json::Json;
    Json reply;
    try {
        reply = platform::json::parse(body);
    } catch (const platform::DecodingError&) {
        throw Error(Failure::queryFailed, QStringLiteral("HTTP %1 with an unreadable body").arg(statusCode));
    }
    // An error code in the body counts as failure even with a 2xx status.
    if (statusCode < 200 || statusCode > 299 || !reply.is_object() || reply.contains("serverErrorCode")) {
        const auto code = reply.is_object() ? reply.value("serverErrorCode", std::string()) : std::string();
        throw Error(
            Failure::queryFailed, QStringLiteral("HTTP %1 %2").arg(statusCode).arg(QString::fromStdString(code)));
    }
    std::vector<SecretValue> values;
    // A reply without a record list means nothing was found, which is an empty result and not an
    // error.
    if (!reply.contains("records") || !reply["records"].is_array())
        return values;
    for (const auto& record : reply["records"]) {
        if (!record.is_object())
            continue;
        // One failed record rejects the whole reply, including values already collected from
        // earlier records.
        if (record.contains("serverErrorCode"))
            throw Error(Failure::queryFailed,
                QStringLiteral("record error %1")
                    .arg(QString::fromStdString(record.value("serverErrorCode", std::string()))));
        const auto fields = record.value("fields", Json::object());
        // Yields nothing unless the field is an object with a string "value", so a record of
        // another shape is skipped below without an error.
        auto text = [&](const char* name) -> std::optional<QString> {
            if (!fields.is_object() || !fields.contains(name) || !fields[name].is_object())
                return std::nullopt;
            const auto& field = fields[name];
            if (!field.contains("value") || !field["value"].is_string())
                return std::nullopt;
            return QString::fromStdString(field["value"].get<std::string>());
        };
        const auto key = text("key");
        const auto value = text("value");
        if (key && value)
            values.push_back({ *key, *value });
    }
    return values;
}

QCoro::Task<std::vector<SecretValue>> CloudKitWebServicesSource::fetchRecords(
    QString recordType, QString key, platform::CancelToken token)
{
    auto request = platform::HttpRequest::post(queryURL());
    request.setJsonBody(queryBody(recordType, key));
    platform::HttpResponse response;
    try {
        response = co_await m_http.send(std::move(request), token);
    } catch (const platform::HttpError& error) {
        // Cancellation must not become an Error, since CloudKitManager catches that type and would
        // log it and try again.
        if (error.kind() == platform::HttpError::Kind::cancelled)
            throw platform::CancellationError();
        // A refused connection and a timeout both count as the network being unavailable; other
        // transport errors become queryFailed.
        const bool offline = error.kind() == platform::HttpError::Kind::cannotConnect
            || error.kind() == platform::HttpError::Kind::timedOut;
        throw Error(offline ? Failure::networkUnavailable : Failure::queryFailed, error.description());
    }
    co_return parseReply(response.statusCode, response.body);
}

} // namespace kalvo
