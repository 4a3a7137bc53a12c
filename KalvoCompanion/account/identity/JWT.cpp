/*
 * Splits a token into its parts, keeps the decoded header and body, and answers questions about
 * claims from the body. The expiry test rests on the parsed expiry, which rests on the raw claim
 * lookup.
 */
#include "JWT.h"

#include <QByteArray>
#include <QStringList>
#include <QTimeZone>

#include <cmath>

namespace kalvo {

namespace {

std::optional<platform::json::Json> decodePart(const QString& part)
{
    // The abort flag makes a stray character fail the decoding; by default Qt would skip it.
    const auto decoded = QByteArray::fromBase64Encoding(
        part.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    try {
        auto value = platform::json::parse(*decoded);
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<JWT> JWT::decode(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    // The third part is only counted, not decoded.
    if (parts.size() != 3)
        return std::nullopt;
    auto header = decodePart(parts[0]);
    auto body = decodePart(parts[1]);
    if (!header || !body)
        return std::nullopt;
    JWT jwt;
    jwt.m_header = std::move(*header);
    jwt.m_body = std::move(*body);
    return jwt;
}

std::optional<QString> JWT::claimString(const char* name) const
{
    auto it = m_body.find(name);
    if (it == m_body.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

platform::json::Json JWT::claim(const char* name) const
{
    auto it = m_body.find(name);
    return it == m_body.end() ? platform::json::Json() : *it;
}

std::optional<QDateTime> JWT::expiresAt() const
{
    // Takes a number or a numeric text, in seconds and possibly fractional: 1700000000.5 becomes
    // 1700000000500 milliseconds.
    const auto value = claim("exp");
    double seconds = 0;
    if (value.is_number()) {
        seconds = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        seconds = QString::fromStdString(value.get<std::string>()).toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // A text such as "inf" or "nan" can convert successfully, but has no integer value for the
    // cast below.
    if (!std::isfinite(seconds))
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000), Qt::UTC);
}

bool JWT::expired(const QDateTime& now) const
{
    const auto expiry = expiresAt();
    // A missing or unreadable expiry gives false.
    return expiry && *expiry <= now;
}

} // namespace kalvo
