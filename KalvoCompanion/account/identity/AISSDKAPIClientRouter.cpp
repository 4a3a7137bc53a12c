/*
 * Turns an authorization code or a refresh token into a form POST for the token endpoint. Each
 * factory picks a kind and fills the fields that kind uses; urlRequest() then derives the address
 * from the configuration's authEndpoint and takes the body from parameters(). A null configuration
 * is tolerated by parameters() but makes urlRequest() throw, because the base address is then
 * empty.
 */
#include "AISSDKAPIClientRouter.h"

#include "platform/net/HttpError.h"

namespace kalvo {

AISSDKAPIClientRouter AISSDKAPIClientRouter::authToken(QString code, QString codeVerifier)
{
    AISSDKAPIClientRouter router;
    router.kind = Kind::authToken;
    router.code = std::move(code);
    router.codeVerifier = std::move(codeVerifier);
    return router;
}

AISSDKAPIClientRouter AISSDKAPIClientRouter::refreshAuthTokenWith(QString refreshToken)
{
    AISSDKAPIClientRouter router;
    router.kind = Kind::refreshAuthTokenWith;
    router.refreshToken = std::move(refreshToken);
    return router;
}

platform::HttpRequest::Fields AISSDKAPIClientRouter::parameters(const AISSDKAPIClientConfiguration* configuration) const
{
    const QString clientID = configuration ? configuration->backendConfig.clientID : QString();
    if (kind == Kind::refreshAuthTokenWith)
        return { { "client_id", clientID }, { "grant_type", "refresh_token" }, { "refresh_token", refreshToken } };
    // OAuth requires the redirect_uri of the authorization request to be repeated here, and both
    // come from backendConfig.redirectURL. The verifier must be the one whose challenge went out
    // with that request.
    return {
        { "client_id", clientID },
        { "grant_type", "authorization_code" },
        { "scope", configuration ? configuration->backendConfig.scope : QString() },
        { "redirect_uri", configuration ? configuration->backendConfig.redirectURL : QString() },
        { "code", code },
        { "code_verifier", codeVerifier },
    };
}

platform::HttpRequest AISSDKAPIClientRouter::urlRequest(const AISSDKAPIClientConfiguration* configuration) const
{
    const QString base = configuration ? configuration->backendConfig.authEndpoint : QString();
    QUrl url(base, QUrl::StrictMode);
    // A base without a scheme, such as "host/auth", still parses as a relative URL, so validity
    // alone is not enough.
    if (base.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        throw platform::HttpError(platform::HttpError::Kind::invalidURL, QStringLiteral("URL is not valid: ") + base);
    QString path = url.path();
    // Avoids a double slash: "/auth/" becomes "/auth" and then "/auth/connect/token", and a lone
    // "/" becomes empty before the suffix is added.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/connect/token"));
    auto request = platform::HttpRequest::post(url);
    request.timeout = std::chrono::seconds(60);
    request.setFormBody(parameters(configuration));
    return request;
}

} // namespace kalvo
