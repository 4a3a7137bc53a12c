#pragma once

#include "platform/core/Json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kalvo {

// A JSON Web Token's claims, read without checking its signature.
class JWT {
public:
    // Nothing unless the text is three dot-separated parts whose first two are base64url JSON objects.
    static std::optional<JWT> decode(const QString& token);

    const platform::json::Json& header() const { return m_header; }
    const platform::json::Json& body() const { return m_body; }

    // The claim as a text; nothing when missing or not a text.
    std::optional<QString> claimString(const char* name) const;
    // The claim's raw JSON value (null when missing).
    platform::json::Json claim(const char* name) const;
    // "exp" as a number or numeric text.
    std::optional<QDateTime> expiresAt() const;
    // True when "exp" is present and not later than `now`; no leeway.
    bool expired(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

private:
    platform::json::Json m_header;
    platform::json::Json m_body;
};

} // namespace kalvo
