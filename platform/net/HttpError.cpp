/*
 * Carries the kind, text and status of a failed HTTP exchange, with optional causes attached after
 * construction. The text for what() is built once in the constructor, so later additions do not
 * show in it.
 */
#include "HttpError.h"

namespace platform {

const char* toString(HttpError::Kind kind)
{
    switch (kind) {
    case HttpError::Kind::invalidURL:
        return "invalidURL";
    case HttpError::Kind::cancelled:
        return "cancelled";
    case HttpError::Kind::timedOut:
        return "timedOut";
    case HttpError::Kind::cannotConnect:
        return "cannotConnect";
    case HttpError::Kind::tlsFailed:
        return "tlsFailed";
    case HttpError::Kind::transport:
        return "transport";
    case HttpError::Kind::unacceptableStatus:
        return "unacceptableStatus";
    case HttpError::Kind::emptyBody:
        return "emptyBody";
    case HttpError::Kind::decodingFailed:
        return "decodingFailed";
    }
    return "unknown";
}

// m_what is built by description(), which reads m_kind and m_message. Members are initialised in
// declaration order, so m_what must stay declared after those two.
HttpError::HttpError(Kind kind, QString message, int statusCode)
    : m_kind(kind)
    , m_message(std::move(message))
    , m_statusCode(statusCode)
    , m_what(description().toStdString())
{
}

HttpError& HttpError::withDecodingError(DecodingError error)
{
    m_decodingError = std::move(error);
    return *this;
}

HttpError& HttpError::withUnderlying(Error error)
{
    m_underlying = std::move(error);
    return *this;
}

QString HttpError::description() const
{
    return QString::fromLatin1(toString(m_kind)) + QStringLiteral(": ") + m_message;
}

// The code is the enumerator's position, such as 1 for cancelled, so reordering Kind changes the
// reported codes.
Error HttpError::toError() const
{
    return Error { QString::fromLatin1(typeName), static_cast<int64_t>(m_kind), description() };
}

} // namespace platform
