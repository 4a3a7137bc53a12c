/*
 * Judges and decodes a finished reply only when the caller asks. json() does not look at whether
 * the status means success, so a caller that cares calls validate() first, which returns the
 * response for chaining. Parse and decoder errors are wrapped by decodingFailure into an HttpError
 * that keeps the status code and the original error.
 */
#include "HttpResponse.h"

namespace platform {

QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [existing, value] : headers) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool HttpResponse::hasEmptyBodyStatus() const
{
    return statusCode == 204 || statusCode == 205 || method == "HEAD";
}

const HttpResponse& HttpResponse::validate(int first, int last) const
{
    // The range is half-open: with the defaults 200 and 300, 299 passes and 300 throws.
    if (statusCode < first || statusCode >= last)
        throw HttpError(HttpError::Kind::unacceptableStatus,
            QStringLiteral("Response status code was unacceptable: %1.").arg(statusCode), statusCode);
    return *this;
}

json::Json HttpResponse::json() const
{
    // Tested before parsing so that a missing body is reported as emptyBody and not as
    // decodingFailed.
    if (hasEmptyBodyStatus() || body.isEmpty())
        throw HttpError(HttpError::Kind::emptyBody,
            QStringLiteral("Response could not be decoded because it has no body."), statusCode);
    try {
        return json::parse(body);
    } catch (const DecodingError& error) {
        throw decodingFailure(error);
    }
}

HttpError HttpResponse::decodingFailure(const DecodingError& error) const
{
    HttpError failure(HttpError::Kind::decodingFailed,
        QStringLiteral("Response could not be decoded because of error: ") + QString::fromStdString(error.what()),
        statusCode);
    failure.withDecodingError(error);
    return failure;
}

HttpError HttpResponse::decodingFailure(const Error& error) const
{
    HttpError failure(HttpError::Kind::decodingFailed,
        QStringLiteral("Response could not be decoded because of error: ") + error.description(), statusCode);
    failure.withUnderlying(error);
    return failure;
}

} // namespace platform
