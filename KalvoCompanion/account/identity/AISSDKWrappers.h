#pragma once

#include "AISSDKAPIClient.h"
#include "AISSDKAPIClientConfiguration.h"
#include "AISSDKCallbackEndpoint.h"
#include "AISSDKError.h"
#include "AISSDKUserInfo.h"
#include "GeneralAuth.h"

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

class NetworkConfigurationManager;

// Holds one identity value for the application's layer.
template <class T> class AISSDKBaseWrapper {
public:
    explicit AISSDKBaseWrapper(T value)
        : value(std::move(value))
    {
    }
    virtual ~AISSDKBaseWrapper() = default;
    T value;
};

class AISSDKUserInfoWrapper : public AISSDKBaseWrapper<AISSDKUserInfo>, public GeneralAuth::UserInfo {
public:
    using AISSDKBaseWrapper::AISSDKBaseWrapper;
    // First and last name joined by a space, trimmed of spaces and tabs.
    QString fullName() const override;
    QString email() const override { return value.email; }
};

class AISSDKErrorWrapper : public AISSDKBaseWrapper<AISSDKError>, public GeneralAuth::Error {
public:
    using AISSDKBaseWrapper::AISSDKBaseWrapper;
    // unknown -> unknown, cancelled -> cancelled, everything else -> internalError(the error).
    GeneralAuthError generalAuthError() const override;
};

class AISSDKAPIClientConfigurationWrapper
    : public AISSDKBaseWrapper<std::shared_ptr<const AISSDKAPIClientConfiguration>>,
      public GeneralAuth::APIClientConfiguration {
public:
    using AISSDKBaseWrapper::AISSDKBaseWrapper;
    QString clientID() const override { return value ? value->backendConfig.clientID : QString(); }
};

class AISSDKUserProfileCallbackEndpointWrapper
    : public AISSDKBaseWrapper<std::shared_ptr<const AISSDKUserProfileCallbackEndpoint>>,
      public GeneralAuth::CallbackEndpoint {
public:
    using AISSDKBaseWrapper::AISSDKBaseWrapper;
    QString endpointString() const override { return value ? value->endpointString : QString(); }
    QString callbackString() const override
    {
        return value && value->callback ? value->callback->toString() : QString();
    }
};

// The application's view of the identity client.
class AISSDKAPIClientWrapper : public AISSDKBaseWrapper<AISSDKAPIClient*>, public GeneralAuth::APIClient {
public:
    using GeneralCompletion = GeneralAuth::Completion;

    // Built once from the configuration file's identity service; null when there is none or the
    // client configuration cannot be made (then the unconfigured shared client serves).
    static AISSDKAPIClientWrapper* shared();
    // The same rule for a given manager and client; used by shared() and by tests.
    static std::unique_ptr<AISSDKAPIClientWrapper> make(
        const NetworkConfigurationManager& manager, AISSDKAPIClient& client);

    using AISSDKBaseWrapper::AISSDKBaseWrapper;

    // The current user, computed afresh; null without current credentials.
    std::shared_ptr<AISSDKUserInfoWrapper> userInfo() const;

    // Turns the client's (user, AISSDKError) completion into (UserInfo, GeneralAuthError).
    static AISSDKAPIClient::Completion adapt(GeneralCompletion completion);

    bool isAuthorized() const override;
    std::shared_ptr<GeneralAuth::UserInfo> currentUser() const override { return userInfo(); }
    std::shared_ptr<GeneralAuth::APIClientConfiguration> clientConfiguration() const override;
    std::shared_ptr<GeneralAuth::CallbackEndpoint> userProfileEndpoint() const override;
    GeneralAuth::WebViewController* login(std::function<void()> dismissHandler, GeneralCompletion completion) override;
    void refreshSession(GeneralCompletion completion) override;
    void signOut(GeneralCompletion completion) override;
    void clearWebsiteData() override;
};

} // namespace kalvo
