/*
 * Converts the token set to and from JSON and names its keychain service. The keychain item uses
 * the same format as the token response, so from_json() must be able to read what to_json()
 * writes. The JWT is rebuilt from the access token on each decode.
 */
#include "AISSDKCredentials.h"

#include "platform/core/Logger.h"

namespace kalvo {

using platform::json::Json;
using platform::json::required;

QString AISSDKCredentials::keychainService()
{
    // Computed on the first call and kept, so a later change of the bundle identifier has no
    // effect.
    static const QString service = [] {
        const QString identifier = platform::bundleIdentifier();
        return (identifier.isEmpty() ? QStringLiteral("Bundle.main.bundleIdentifier") : identifier)
            + QStringLiteral(".credentials");
    }();
    return service;
}

QString AISSDKCredentials::description() const
{
    return QStringLiteral(
        "AISSDKCredentials(accessToken: <redacted>, refreshToken: %1, expiresIn: %2, tokenType: \"%3\", "
        "scope: \"%4\")")
        .arg(refreshToken ? QStringLiteral("Optional(<redacted>)") : QStringLiteral("nil"))
        .arg(expiresIn)
        .arg(tokenType, scope);
}

void from_json(const Json& j, AISSDKCredentials& value)
{
    value.accessToken = required<QString>(j, "access_token");
    value.refreshToken.reset();
    // A missing, null or non-string refresh token counts as absent instead of failing the decode.
    if (auto it = j.find("refresh_token"); it != j.end() && it->is_string())
        value.refreshToken = QString::fromStdString(it->get<std::string>());
    value.expiresIn = required<int64_t>(j, "expires_in");
    value.tokenType = required<QString>(j, "token_type");
    value.scope = required<QString>(j, "scope");
    // Runs after the other fields are set, so when it throws, the value mixes new fields with its
    // former jwt and must be discarded.
    auto jwt = JWT::decode(value.accessToken);
    if (!jwt)
        throw platform::ErrorException(platform::Error { QString::fromLatin1(AISSDKCredentials::errorDomain), -1,
            QStringLiteral("The access token is not a JWT.") });
    value.jwt = std::move(*jwt);
}

void to_json(Json& j, const AISSDKCredentials& value)
{
    j = Json::object();
    j["access_token"] = value.accessToken;
    j["expires_in"] = value.expiresIn;
    j["token_type"] = value.tokenType;
    j["scope"] = value.scope;
    platform::json::putOptional(j, "refresh_token", value.refreshToken);
}

} // namespace kalvo
