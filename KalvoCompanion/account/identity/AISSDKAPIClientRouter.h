#pragma once

#include "AISSDKAPIClientConfiguration.h"
#include "platform/net/HttpRequest.h"

#include <QString>

namespace kalvo {

// The token endpoint's two requests: code exchange and refresh.
struct AISSDKAPIClientRouter {
    enum class Kind { authToken, refreshAuthTokenWith };

    static AISSDKAPIClientRouter authToken(QString code, QString codeVerifier);
    static AISSDKAPIClientRouter refreshAuthTokenWith(QString refreshToken);

    Kind kind = Kind::authToken;
    QString code;
    QString codeVerifier;
    QString refreshToken;

    // The form fields; configuration values are empty without a configuration.
    platform::HttpRequest::Fields parameters(const AISSDKAPIClientConfiguration* configuration) const;
    // POST <authEndpoint>/connect/token, form body, 60 s. Throws platform::HttpError (invalidURL).
    platform::HttpRequest urlRequest(const AISSDKAPIClientConfiguration* configuration) const;
};

} // namespace kalvo
