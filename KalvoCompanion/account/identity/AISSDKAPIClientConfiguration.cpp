/*
 * Prepares the PKCE side of an OAuth login: a code verifier is drawn, its challenge goes into the
 * authorization URL, and the verifier stays with the endpoint for the code exchange. make() yields
 * a configuration whose endpoint has no state value, while makeLoginAttemptEndpoint() draws a new
 * verifier and state on each call; both go through makeEndpoint(). A failed draw or challenge
 * comes back as a null pointer, so callers must check the result.
 */
#include "AISSDKAPIClientConfiguration.h"

#include "AISSDKPKCE.h"

namespace kalvo {

AISSDKAPIClientConfiguration::AISSDKAPIClientConfiguration(AISSDKBackendURLs backendConfig,
    std::shared_ptr<const AISSDKLoginCallbackEndpoint> loginCallbackEndpoint, QString codeVerifier)
    : backendConfig(std::move(backendConfig))
    , loginCallbackEndpoint(std::move(loginCallbackEndpoint))
    , codeVerifier(std::move(codeVerifier))
{
}

std::shared_ptr<const AISSDKLoginCallbackEndpoint> AISSDKAPIClientConfiguration::makeEndpoint(
    const AISSDKBackendURLs& backendConfig, const QString& verifier, const std::optional<QString>& state)
{
    auto challenge = AISSDK::PKCE::codeChallenge(verifier);
    if (!challenge)
        return nullptr;
    QString endpoint = backendConfig.authorizeURLString(challenge.value());
    // The state is appended unescaped, so it must hold only characters that may stand in a query
    // value.
    if (state)
        endpoint += QStringLiteral("&state=") + *state;
    std::optional<QUrl> callback;
    // A relative text such as "login/done" parses as a valid URL, hence the scheme check; without
    // a usable redirect the endpoint is still built, with an empty callback.
    const QUrl redirect(backendConfig.redirectURL, QUrl::StrictMode);
    if (redirect.isValid() && !redirect.scheme().isEmpty())
        callback = redirect;
    return std::make_shared<AISSDKLoginCallbackEndpoint>(endpoint, callback, verifier, state);
}

std::shared_ptr<const AISSDKAPIClientConfiguration> AISSDKAPIClientConfiguration::make(
    const AISSDKBackendURLs& backendConfig)
{
    const auto verifier = AISSDK::PKCE::makeCodeVerifier();
    if (!verifier)
        return nullptr;
    auto endpoint = makeEndpoint(backendConfig, *verifier, std::nullopt);
    if (!endpoint)
        return nullptr;
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<const AISSDKAPIClientConfiguration>(
        new AISSDKAPIClientConfiguration(backendConfig, std::move(endpoint), *verifier));
}

std::shared_ptr<const AISSDKLoginCallbackEndpoint> AISSDKAPIClientConfiguration::makeLoginAttemptEndpoint() const
{
    // base64url of 16 random octets; unreserved characters only, so it survives encoding as is.
    auto octets = AISSDK::PKCE::generateRandomOctets(16);
    // 16 octets give 24 base64 characters, 22 once the two padding signs are gone; the fallback
    // asks for the same length.
    const std::optional<QString> state
        = octets ? AISSDK::PKCE::base64URLEncoded(octets.value()) : AISSDK::PKCE::generateCodeVerifier(22);
    const auto verifier = AISSDK::PKCE::makeCodeVerifier();
    if (!state || !verifier)
        return nullptr;
    return makeEndpoint(backendConfig, *verifier, state);
}

} // namespace kalvo
