#pragma once

#include "platform/core/Json.h"

#include <QString>

namespace kalvo {

// The identity service's OAuth settings from the configuration file.
struct AISSDKBackendURLs {
    QString authEndpoint; // "authEndpoint": base URL; the authorize and token paths go after it
    QString clientID; // "client_id"
    QString redirectURL; // "redirect_uri"
    QString scope; // "scope"

    // The authorization request; each value percent-encoded (plain ids and challenges are
    // unchanged by that).
    QString authorizeURLString(const QString& codeChallenge) const;

    bool operator==(const AISSDKBackendURLs&) const = default;
};

// All four keys required strings; extra keys ignored.
void from_json(const platform::json::Json& j, AISSDKBackendURLs& value);
void to_json(platform::json::Json& j, const AISSDKBackendURLs& value);

} // namespace kalvo
