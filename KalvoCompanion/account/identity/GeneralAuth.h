#pragma once

#include "AISSDKError.h"

#include <QString>

#include <optional>

class QWidget;

namespace kalvo {

// The error the application sees from the identity layer.
class GeneralAuthError {
public:
    enum class Case { internalError, unknown, cancelled };

    GeneralAuthError(Case value);
    static GeneralAuthError internalError(AISSDKError wrapped);

    Case kind() const { return m_case; }
    // The identity error internalError carries.
    const std::optional<AISSDKError>& wrapped() const { return m_wrapped; }
    // "Internal Error: sessionExpired", "Unknown", "Cancelled".
    QString localizedDescription() const;
    platform::Error toError() const;

private:
    Case m_case;
    std::optional<AISSDKError> m_wrapped;
};

// The protocols the identity values adopt. Only UserInfo::fullName has a caller.
namespace GeneralAuth {

class UserInfo {
public:
    virtual ~UserInfo() = default;
    virtual QString fullName() const = 0;
    virtual QString email() const = 0;
};

class Error {
public:
    virtual ~Error() = default;
    virtual GeneralAuthError generalAuthError() const = 0;
};

class APIClientConfiguration {
public:
    virtual ~APIClientConfiguration() = default;
    virtual QString clientID() const = 0;
};

class CallbackEndpoint {
public:
    virtual ~CallbackEndpoint() = default;
    virtual QString endpointString() const = 0;
    virtual QString callbackString() const = 0;
};

// A web login view that the login window embeds.
class WebViewController {
public:
    virtual ~WebViewController() = default;
    virtual QWidget* view() = 0;
};

} // namespace GeneralAuth

} // namespace kalvo
