#pragma once

#include "platform/core/Error.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace platform {

// Why an HTTP exchange failed. Thrown by HttpClient and by HttpResponse's decoders; its
// description names the kind and carries the underlying text.
class HttpError : public std::exception {
public:
    enum class Kind {
        invalidURL, // no request could be made of the URL
        cancelled, // the caller's CancelToken was cancelled
        timedOut, // no byte moved within the request's time-out
        cannotConnect, // host not found, connection refused, network unreachable
        tlsFailed, // TLS handshake or certificate failure (never ignored)
        transport, // any other transport failure (connection closed, protocol error)
        unacceptableStatus, // validate() found a status outside the accepted range
        emptyBody, // a body was needed but the reply had none (204, 205, HEAD or zero bytes)
        decodingFailed, // the body did not decode; decodingError or underlying say why
    };

    HttpError(Kind kind, QString message, int statusCode = 0);

    // The type name used in texts that name the failing component.
    static constexpr const char* typeName = "HttpError";

    Kind kind() const { return m_kind; }
    // The reply's HTTP status when one arrived, else 0.
    int statusCode() const { return m_statusCode; }
    const QString& message() const { return m_message; }
    // For decodingFailed: the decoder's own error, when it reported one of these.
    const std::optional<DecodingError>& decodingError() const { return m_decodingError; }
    const std::optional<Error>& underlying() const { return m_underlying; }

    HttpError& withDecodingError(DecodingError error);
    HttpError& withUnderlying(Error error);

    // "<kind>: <message>".
    QString description() const;
    // Domain "HttpError", code = the kind's index.
    Error toError() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    QString m_message;
    int m_statusCode = 0;
    std::optional<DecodingError> m_decodingError;
    std::optional<Error> m_underlying;
    std::string m_what;
};

const char* toString(HttpError::Kind kind);

} // namespace platform
