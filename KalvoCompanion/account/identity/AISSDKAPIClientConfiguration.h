#pragma once

#include "AISSDKBackendURLs.h"
#include "AISSDKCallbackEndpoint.h"

#include <memory>
#include <optional>

namespace kalvo {

// The identity client's settings: endpoints, and a login endpoint with its PKCE verifier.
class AISSDKAPIClientConfiguration {
public:
    // Nothing when the code challenge cannot be computed or the random source fails.
    static std::shared_ptr<const AISSDKAPIClientConfiguration> make(const AISSDKBackendURLs& backendConfig);

    const AISSDKBackendURLs backendConfig;
    const std::shared_ptr<const AISSDKLoginCallbackEndpoint> loginCallbackEndpoint;
    const std::shared_ptr<const AISSDKUserProfileCallbackEndpoint> userProfileEndpoint; // always null
    const QString codeVerifier;

    // A login endpoint for one attempt: a fresh verifier and a fresh random `state` appended to
    // the authorization request ("&state=..."). Nothing when the challenge cannot be computed or
    // the random source fails.
    std::shared_ptr<const AISSDKLoginCallbackEndpoint> makeLoginAttemptEndpoint() const;

    // Builds the endpoint of `verifier`; exposed for tests.
    static std::shared_ptr<const AISSDKLoginCallbackEndpoint> makeEndpoint(
        const AISSDKBackendURLs& backendConfig, const QString& verifier, const std::optional<QString>& state);

private:
    AISSDKAPIClientConfiguration(AISSDKBackendURLs backendConfig,
        std::shared_ptr<const AISSDKLoginCallbackEndpoint> loginCallbackEndpoint, QString codeVerifier);
};

} // namespace kalvo
