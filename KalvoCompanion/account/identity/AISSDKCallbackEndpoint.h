#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace kalvo {

// A page to open in the login web view, the redirect that ends it, and the PKCE verifier and
// `state` value of this attempt.
class AISSDKCallbackEndpoint {
public:
    AISSDKCallbackEndpoint(QString endpointString, std::optional<QUrl> callback, std::optional<QString> codeVerifier,
        std::optional<QString> state = std::nullopt);
    virtual ~AISSDKCallbackEndpoint() = default;

    const QString endpointString;
    const std::optional<QUrl> callback;
    const std::optional<QString> codeVerifier;
    // Sent with the authorization request and required back on the redirect.
    const std::optional<QString> state;

    // "endpointString: ...\ncallback: ...\ncodeVerifier: ..." (the verifier shown redacted).
    virtual QString description() const;
};

class AISSDKLoginCallbackEndpoint : public AISSDKCallbackEndpoint {
public:
    using AISSDKCallbackEndpoint::AISSDKCallbackEndpoint;
};

class AISSDKUserProfileCallbackEndpoint : public AISSDKCallbackEndpoint {
public:
    using AISSDKCallbackEndpoint::AISSDKCallbackEndpoint;
};

} // namespace kalvo
