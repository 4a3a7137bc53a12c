/*
 * Builds the error that the application sees, words it, and converts it to the platform's general
 * error type.
 */
#include "GeneralAuth.h"

namespace kalvo {

GeneralAuthError::GeneralAuthError(Case value)
    : m_case(value)
{
}

GeneralAuthError GeneralAuthError::internalError(AISSDKError wrapped)
{
    GeneralAuthError error(Case::internalError);
    error.m_wrapped = std::move(wrapped);
    return error;
}

QString GeneralAuthError::localizedDescription() const
{
    // Without a wrapped error, internalError yields just its prefix.
    switch (m_case) {
    case Case::internalError:
        return QStringLiteral("Internal Error: ") + (m_wrapped ? m_wrapped->debugDescription() : QString());
    case Case::unknown:
        return QStringLiteral("Unknown");
    case Case::cancelled:
        return QStringLiteral("Cancelled");
    }
    return {};
}

platform::Error GeneralAuthError::toError() const
{
    // The code is the enumerator's position (cancelled is 2), so reordering the cases changes it.
    return platform::Error { QStringLiteral("GeneralAuthError"), static_cast<int64_t>(m_case), localizedDescription() };
}

} // namespace kalvo
