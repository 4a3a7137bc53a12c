#pragma once

#include "platform/core/Error.h"
#include "platform/net/HttpError.h"

#include <QString>

#include <optional>

namespace kalvo {

// The identity client's errors, with fixed English messages.
class AISSDKError {
public:
    enum class Case {
        internalError,
        underlyingHTTPError,
        unknown,
        cancelled,
        badTokenResponse,
        wrongConfiguration,
        sessionIsAbsentInKeychain,
        sessionExpired,
        endpointNil,
    };

    AISSDKError(Case value); // payload-free cases
    static AISSDKError internalError(platform::Error error);
    static AISSDKError underlyingHTTPError(platform::HttpError error);

    Case kind() const { return m_case; }
    const std::optional<platform::Error>& internalPayload() const { return m_internal; }
    const std::optional<platform::HttpError>& httpError() const { return m_http; }

    // The error's message ("Session Expired", "Underlying HttpError: ...").
    QString localizedDescription() const;
    // The case's name ("sessionExpired"); with a payload, followed by it in parentheses.
    QString debugDescription() const;

    bool operator==(const AISSDKError& other) const;

private:
    Case m_case;
    std::optional<platform::Error> m_internal;
    std::optional<platform::HttpError> m_http;
};

const char* caseName(AISSDKError::Case value);

} // namespace kalvo
