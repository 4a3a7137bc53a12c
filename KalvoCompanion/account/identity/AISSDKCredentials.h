#pragma once

#include "JWT.h"
#include "platform/core/Json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kalvo {

// The token set of the identity service, as its token endpoint returns it.
struct AISSDKCredentials {
    static constexpr const char* errorDomain = "AISSDKCredentialsDomain";

    QString accessToken;
    std::optional<QString> refreshToken;
    int64_t expiresIn = 0; // stored only
    QString tokenType;
    QString scope;
    JWT jwt; // decoded from accessToken

    // "<bundle id>.credentials".
    static QString keychainService();
    static constexpr const char* defaultKeychainAccount = "orbisk-account";

    // Field by field, with the tokens redacted: they never reach a log.
    QString description() const;
};

// Decoding throws platform::DecodingError for a missing or mistyped key, and
// platform::ErrorException {AISSDKCredentialsDomain, -1} when the access token is not a JWT.
// Encoding leaves the refresh token out when absent and never writes the decoded JWT.
void from_json(const platform::json::Json& j, AISSDKCredentials& value);
void to_json(platform::json::Json& j, const AISSDKCredentials& value);

} // namespace kalvo
