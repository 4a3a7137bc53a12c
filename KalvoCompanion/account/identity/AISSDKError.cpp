/*
 * Gives the identity client's errors their texts: case names for diagnostics and English messages
 * for display. The factories attach a payload to their own case, so at most one of the two
 * payloads is set. Equality also builds on the diagnostic text.
 */
#include "AISSDKError.h"

namespace kalvo {

const char* caseName(AISSDKError::Case value)
{
    // Without a default label the compiler can warn when a new case has no name here; the return
    // after the switch covers values outside the enumeration.
    switch (value) {
    case AISSDKError::Case::internalError:
        return "internalError";
    case AISSDKError::Case::underlyingHTTPError:
        return "underlyingHTTPError";
    case AISSDKError::Case::unknown:
        return "unknown";
    case AISSDKError::Case::cancelled:
        return "cancelled";
    case AISSDKError::Case::badTokenResponse:
        return "badTokenResponse";
    case AISSDKError::Case::wrongConfiguration:
        return "wrongConfiguration";
    case AISSDKError::Case::sessionIsAbsentInKeychain:
        return "sessionIsAbsentInKeychain";
    case AISSDKError::Case::sessionExpired:
        return "sessionExpired";
    case AISSDKError::Case::endpointNil:
        return "endpointNil";
    }
    return "unknown";
}

// Not explicit, so a bare Case converts to an error. It also accepts internalError and
// underlyingHTTPError, which then have no payload, and the message code has to allow for that.
AISSDKError::AISSDKError(Case value)
    : m_case(value)
{
}

AISSDKError AISSDKError::internalError(platform::Error error)
{
    AISSDKError result(Case::internalError);
    result.m_internal = std::move(error);
    return result;
}

AISSDKError AISSDKError::underlyingHTTPError(platform::HttpError error)
{
    AISSDKError result(Case::underlyingHTTPError);
    result.m_http = std::move(error);
    return result;
}

QString AISSDKError::localizedDescription() const
{
    switch (m_case) {
    case Case::internalError:
        // Without a payload the message ends after the "Internal Error: " prefix.
        return QStringLiteral("Internal Error: ") + (m_internal ? m_internal->description() : QString());
    case Case::underlyingHTTPError:
        return QStringLiteral("Underlying ") + QString::fromLatin1(platform::HttpError::typeName) + QStringLiteral(": ")
            + (m_http ? m_http->description() : QString());
    case Case::unknown:
        return QStringLiteral("Unknown");
    case Case::cancelled:
        return QStringLiteral("Cancelled");
    case Case::badTokenResponse:
        return QStringLiteral("Bad Token Response");
    case Case::wrongConfiguration:
        return QStringLiteral("Wrong Configuration");
    case Case::sessionIsAbsentInKeychain:
        return QStringLiteral("Session not stored");
    case Case::sessionExpired:
        return QStringLiteral("Session Expired");
    case Case::endpointNil:
        return QStringLiteral("Endpoint is Nil");
    }
    return {};
}

QString AISSDKError::debugDescription() const
{
    const QString name = QString::fromLatin1(caseName(m_case));
    // The payload decides the form, not the case: internalError built without one prints as the
    // bare name.
    if (m_internal)
        return name + QLatin1Char('(') + m_internal->description() + QLatin1Char(')');
    if (m_http)
        return name + QLatin1Char('(') + m_http->description() + QLatin1Char(')');
    return name;
}

bool AISSDKError::operator==(const AISSDKError& other) const
{
    // Different cases end the comparison before a string is built. Payloads are compared by their
    // description, so a detail the description omits does not make two errors differ.
    return m_case == other.m_case && debugDescription() == other.debugDescription();
}

} // namespace kalvo
