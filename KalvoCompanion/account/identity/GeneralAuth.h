#pragma once

#include "AISSDKError.h"

#include <QString>

#include <functional>
#include <memory>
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

// What the application's completions receive from the identity client.
using Completion = std::function<void(std::shared_ptr<UserInfo>, std::optional<GeneralAuthError>)>;

// The identity client as the application's layer sees it: whether someone is signed in, who,
// with which client configuration, and the sign-in, refresh and sign-out operations. Every
// completion runs on the main thread.
class APIClient {
public:
    virtual ~APIClient() = default;
    virtual bool isAuthorized() const = 0;
    // The signed-in user; null without current credentials.
    virtual std::shared_ptr<UserInfo> currentUser() const = 0;
    // Null while the client has no configuration.
    virtual std::shared_ptr<APIClientConfiguration> clientConfiguration() const = 0;
    // The user-profile page; no configuration makes one, so it is null.
    virtual std::shared_ptr<CallbackEndpoint> userProfileEndpoint() const = 0;

    // The web login for the configuration's login endpoint, or null when `completion` already
    // ran (no configuration, already signed in); `dismissHandler` runs after the completion.
    virtual WebViewController* login(std::function<void()> dismissHandler, Completion completion) = 0;
    virtual void refreshSession(Completion completion) = 0;
    virtual void signOut(Completion completion) = 0;
    // Forgets the web login's cookies and site data.
    virtual void clearWebsiteData() = 0;
};

} // namespace GeneralAuth

} // namespace kalvo
