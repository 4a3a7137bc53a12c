/*
 * Builds Error values from failure enumerators and recognises them again. Each makeError overload
 * pairs a domain string with a numeric code and a readable message; the matching isFailure
 * compares domain and code and ignores the message. The domain has to take part because the codes
 * of every enum start at 0: emptyImageSource and unableToLockBaseAddress are both 1.
 */
#include "PixelBufferErrors.h"

namespace platform {

const char* const cgImageFailureDomain = "CGImage.Failure";
const char* const cvBufferFailureDomain = "CVBuffer.Failure";
const char* const cvPixelBufferPoolFailureDomain = "CVPixelBufferPool.Failure";

namespace {

const char* caseName(CGImageFailure failure)
{
    switch (failure) {
    case CGImageFailure::unableToCreateImageSource:
        return "unableToCreateImageSource";
    case CGImageFailure::emptyImageSource:
        return "emptyImageSource";
    case CGImageFailure::unableToCreateImage:
        return "unableToCreateImage";
    case CGImageFailure::unableToCreateContext:
        return "unableToCreateContext";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "";
}

const char* caseName(CVBufferFailure failure)
{
    switch (failure) {
    case CVBufferFailure::unableToCreatePixelBuffer:
        return "unableToCreatePixelBuffer";
    case CVBufferFailure::unableToLockBaseAddress:
        return "unableToLockBaseAddress";
    case CVBufferFailure::unableToUnlockBaseAddress:
        return "unableToUnlockBaseAddress";
    case CVBufferFailure::unableToGenerateConversionMatrix:
        return "unableToGenerateConversionMatrix";
    case CVBufferFailure::unableToConvertImageBuffer:
        return "unableToConvertImageBuffer";
    case CVBufferFailure::unsupportedPixelFormat:
        return "unsupportedPixelFormat";
    case CVBufferFailure::unableToGetBaseAddress:
        return "unableToGetBaseAddress";
    }
    return "";
}

} // namespace

Error makeError(CGImageFailure failure, const QString& path)
{
    QString message = QLatin1String(caseName(failure));
    // With a path the message reads like "unableToCreateImage(a.png)"; an empty path leaves the
    // bare case name.
    if (!path.isEmpty())
        message += QStringLiteral("(%1)").arg(path);
    return { QLatin1String(cgImageFailureDomain), int64_t(failure), message };
}

Error makeError(CVBufferFailure failure, int64_t payload)
{
    QString message = QLatin1String(caseName(failure));
    // This case carries no payload, so its message has no parentheses. The others show theirs even
    // at the default, as in "unableToLockBaseAddress(0)".
    if (failure != CVBufferFailure::unableToGetBaseAddress)
        message += QStringLiteral("(%1)").arg(payload);
    return { QLatin1String(cvBufferFailureDomain), int64_t(failure), message };
}

Error makeError(CVPixelBufferPoolFailure, int32_t status)
{
    // The code is the value of the enum's single enumerator, which isFailure compares against; the
    // status survives only in the message.
    return { QLatin1String(cvPixelBufferPoolFailureDomain), 0,
        QStringLiteral("unableToCreatePixelBufferPool(%1)").arg(status) };
}

bool isFailure(const Error& error, CGImageFailure failure)
{
    return error.domain == QLatin1String(cgImageFailureDomain) && error.code == int64_t(failure);
}

bool isFailure(const Error& error, CVBufferFailure failure)
{
    return error.domain == QLatin1String(cvBufferFailureDomain) && error.code == int64_t(failure);
}

bool isFailure(const Error& error, CVPixelBufferPoolFailure failure)
{
    return error.domain == QLatin1String(cvPixelBufferPoolFailureDomain) && error.code == int64_t(failure);
}

} // namespace platform
