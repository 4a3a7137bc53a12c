/*
 * Reads and writes the identity settings as JSON and composes the authorization URL from them. The
 * fields keep their raw text; escaping happens only as a value enters the query.
 */
#include "AISSDKBackendURLs.h"

namespace kalvo {

using platform::json::Json;
using platform::json::required;

namespace {

// A query value: everything but the unreserved characters is escaped, so a value can never
// add parameters of its own.
QString queryValue(const QString& value)
{
    // UTF-8 comes first, so "é" gives "%C3%A9", and "a b&c" gives "a%20b%26c".
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

} // namespace

QString AISSDKBackendURLs::authorizeURLString(const QString& codeChallenge) const
{
    // S256 announces a SHA-256 challenge, so it has to agree with the hash that
    // PKCE::codeChallenge() uses.
    return authEndpoint + QStringLiteral("/connect/authorize/callback") + QStringLiteral("?client_id=")
        + queryValue(clientID) + QStringLiteral("&redirect_uri=") + queryValue(redirectURL)
        + QStringLiteral("&response_type=code") + QStringLiteral("&scope=") + queryValue(scope)
        + QStringLiteral("&without_layout=true") + QStringLiteral("&code_challenge=") + queryValue(codeChallenge)
        + QStringLiteral("&code_challenge_method=S256");
}

void from_json(const Json& j, AISSDKBackendURLs& value)
{
    // A key that fails to decode throws, leaving the fields before it already assigned.
    value.authEndpoint = required<QString>(j, "authEndpoint");
    value.clientID = required<QString>(j, "client_id");
    value.redirectURL = required<QString>(j, "redirect_uri");
    value.scope = required<QString>(j, "scope");
}

void to_json(Json& j, const AISSDKBackendURLs& value)
{
    j = Json::object();
    j["authEndpoint"] = value.authEndpoint;
    j["client_id"] = value.clientID;
    j["redirect_uri"] = value.redirectURL;
    j["scope"] = value.scope;
}

} // namespace kalvo
