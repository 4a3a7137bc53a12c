/*
 * Turns an HTTP request into one line of curl text, blanking credentials before the parts are
 * joined. Query, fragment and form text is cut into name and value pairs, while JSON is walked as
 * a tree; both use the same list of names, and JSON strings that hold URLs go back through the URL
 * path. Header names are checked against a list of their own. The request itself is never changed,
 * since redaction works on copies.
 */
#include "CurlCommand.h"

#include <QUrlQuery>

#include <array>

namespace platform {

namespace {

constexpr std::array<const char*, 9> sensitiveNames {
    "access_token",
    "refresh_token",
    "id_token",
    "code",
    "code_verifier",
    "client_secret",
    "password",
    "token",
    "assertion",
};
const QByteArray redacted = "<redacted>";

// Percent escapes are decoded before the comparison, so access%5Ftoken is caught like
// access_token. The whole name must match: token_type stays visible.
bool isSensitive(const QByteArray& name)
{
    const QByteArray lower = QByteArray::fromPercentEncoding(name).toLower();
    for (const char* sensitive : sensitiveNames) {
        if (lower == sensitive)
            return true;
    }
    return false;
}

bool isSensitiveHeader(const QByteArray& name)
{
    const QByteArray lower = name.toLower();
    return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization" || lower == "x-api-key";
}

// Form text "a=b&c=d" with sensitive values replaced; other bytes kept as they were.
QByteArray redactForm(const QByteArray& form)
{
    QList<QByteArray> pairs = form.split('&');
    for (QByteArray& pair : pairs) {
        const qsizetype equals = pair.indexOf('=');
        // A pair with no "=" or with nothing before it is kept as it is. In a=1&token=xyz only xyz
        // is replaced.
        if (equals > 0 && isSensitive(pair.left(equals)))
            pair = pair.left(equals + 1) + redacted;
    }
    return pairs.join('&');
}

// A URL's query and fragment with sensitive values replaced (a socket URL may carry a token).
QUrl redactURL(QUrl url)
{
    url.setUserInfo({});
    if (url.hasQuery())
        url.setQuery(QString::fromLatin1(redactForm(url.query(QUrl::FullyEncoded).toLatin1())), QUrl::TolerantMode);
    if (url.hasFragment())
        url.setFragment(
            QString::fromLatin1(redactForm(url.fragment(QUrl::FullyEncoded).toLatin1())), QUrl::TolerantMode);
    return url;
}

// Text that is an absolute URL with a query or fragment is redacted as one; other text is kept.
void redactURLText(std::string& text)
{
    if (text.find("://") == std::string::npos
        || (text.find('?') == std::string::npos && text.find('#') == std::string::npos))
        return;
    const QUrl url(QString::fromStdString(text), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    // The text is rebuilt from the parsed URL, so its encoding may change even where no value was
    // sensitive.
    const QString shown = redactURL(url).toString(QUrl::FullyEncoded);
    text = shown.toStdString();
}

void redactJson(json::Json& value)
{
    if (value.is_string()) {
        redactURLText(value.get_ref<std::string&>());
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A sensitive key loses its whole value, even an object or array, so nothing nested
            // below it is shown.
            if (isSensitive(QByteArray::fromStdString(it.key())))
                *it = redacted.toStdString();
            else
                redactJson(*it);
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            redactJson(element);
    }
}

// Single-quoted for a POSIX shell: ' becomes '\''.
QString shellQuote(const QString& text)
{
    // The shell takes everything else between single quotes literally, so only the quote needs
    // care: it's becomes 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

QByteArray redactedBody(const QByteArray& body, const QByteArray& contentType)
{
    if (body.isEmpty())
        return body;
    const QByteArray type = contentType.toLower();
    // A substring test, so parameters and suffixes pass too: "application/problem+json;
    // charset=utf-8" counts as JSON.
    if (type.contains("json")) {
        try {
            json::Json document = json::parse(body);
            redactJson(document);
            return json::dumpBytes(document);
        } catch (const std::exception&) {
            // Text that does not parse cannot be searched by key, so all of it is withheld.
            return redacted;
        }
    }
    if (type.contains("x-www-form-urlencoded"))
        return redactForm(body);
    // Other types show only their size, so binary data never reaches the log.
    return "<" + QByteArray::number(body.size()) + " bytes>";
}

QString curlCommand(const HttpRequest& request)
{
    const QUrl url = redactURL(request.url);

    QStringList parts { QStringLiteral("curl"), QStringLiteral("-v") };
    // With -X HEAD curl would wait for a body that a HEAD reply never has; -I makes it stop after
    // the head.
    if (request.method == "HEAD")
        parts << QStringLiteral("-I");
    else if (request.method != "GET")
        parts << QStringLiteral("-X") << QString::fromLatin1(request.method);
    for (const auto& [name, value] : request.headers) {
        const QByteArray shown = isSensitiveHeader(name) ? redacted : value;
        parts << QStringLiteral("-H") << shellQuote(QString::fromUtf8(name + ": " + shown));
    }
    if (!request.body.isEmpty())
        parts << QStringLiteral("-d")
              << shellQuote(QString::fromUtf8(redactedBody(request.body, request.header("Content-Type"))));
    parts << shellQuote(url.toString(QUrl::FullyEncoded));
    return parts.join(QLatin1Char(' '));
}

} // namespace platform
