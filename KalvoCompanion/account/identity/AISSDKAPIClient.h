#pragma once

#include "AISSDKAPIClientConfiguration.h"
#include "AISSDKAPIClientRouter.h"
#include "AISSDKCredentialStore.h"
#include "AISSDKCredentials.h"
#include "AISSDKError.h"
#include "AISSDKUserInfo.h"
#include "GeneralAuth.h"
#include "KeychainStore.h"
#include "platform/core/Error.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class HttpClient;
class UserDefaults;
} // namespace platform

namespace kalvo {

enum class AuthAPIType { AzureIdentityService };

// Signs the user in to the identity service (authorization code with PKCE S256), keeps the
// current credentials, renews them by refresh token and signs out. Main thread only: the
// refresh's checks run there too, so state and credentials need no lock.
class AISSDKAPIClient : public QObject {
    Q_OBJECT

public:
    enum class State { notAuthorized, authorizing, authorized };

    using Completion = std::function<void(std::optional<AISSDKUserInfo>, std::optional<AISSDKError>)>;
    using CredentialsResult = platform::Result<AISSDKCredentials, AISSDKError>;
    using CredentialsCompletion = std::function<void(CredentialsResult)>;
    // What the web login reports once: new credentials, or an error (cancelled, the exchange's).
    using WebLoginResultHandler = std::function<void(std::optional<AISSDKCredentials>, std::optional<AISSDKError>)>;
    // Makes the web login for an endpoint; it exchanges the code through `client`.
    using WebLoginFactory
        = std::function<GeneralAuth::WebViewController*(std::shared_ptr<const AISSDKCallbackEndpoint> endpoint,
            AISSDKAPIClient* client, WebLoginResultHandler handler)>;

    struct Dependencies {
        std::shared_ptr<KeychainStore> keychain;
        platform::HttpClient* httpClient = nullptr;
        platform::UserDefaults* userDefaults = nullptr;
        WebLoginFactory webLoginFactory;
        std::function<void()> clearWebsiteData;
    };

    static constexpr const char* launchedKey = "AISSDKApplicationWasLaunchedKey";

    // The process-wide client: Secret Service keychain, the shared HTTP client, standard user
    // defaults and the embedded web login.
    static AISSDKAPIClient& shared();
    // What shared() is made with.
    static Dependencies defaultDependencies();

    explicit AISSDKAPIClient(Dependencies dependencies, QObject* parent = nullptr);
    ~AISSDKAPIClient() override;

    State state() const { return m_state; }
    const std::shared_ptr<const AISSDKAPIClientConfiguration>& configuration() const { return m_configuration; }
    const std::optional<AISSDKCredentials>& credentials() const { return m_store->current(); }
    // The user of the current credentials.
    std::optional<AISSDKUserInfo> currentUser() const;
    AISSDKCredentialStore& credentialStore() { return *m_store; }
    // True until the stored session was read after configure().
    bool isRestoring() const { return m_restoring; }

    // Once per client: later calls change nothing. Loads the stored session in the background;
    // refreshSession() waits for it.
    void configure(std::shared_ptr<const AISSDKAPIClientConfiguration> configuration);

    // The web login for a fresh attempt (new verifier and state), or nothing when the
    // completion already ran (no configuration, no endpoint, already authorized).
    GeneralAuth::WebViewController* _loginController(std::shared_ptr<const AISSDKCallbackEndpoint> loginEndpoint,
        std::function<void()> dismissHandler, Completion completion);
    void refreshSession(Completion completion);
    void signOut(Completion completion);
    void requestCredentials(AISSDKAPIClientRouter router, CredentialsCompletion completion);
    // The token request as a task; never throws.
    QCoro::Task<CredentialsResult> fetchCredentials(AISSDKAPIClientRouter router);

signals:
    void stateChanged(kalvo::AISSDKAPIClient::State state);
    void restored();

private:
    QCoro::Task<> restoreSession(std::optional<QString> account, bool dropStoredSession);
    QCoro::Task<> waitUntilRestored();
    QCoro::Task<> refreshTask(Completion completion);
    QCoro::Task<> signOutTask(Completion completion);
    QCoro::Task<> loginResultTask(std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error,
        Completion completion, std::function<void()> dismissHandler);
    void setState(State state);
    enum class UserInReply { current, none };
    // Posts completion(current user or none, error) to this thread's event loop.
    void deliver(
        const Completion& completion, std::optional<AISSDKError> error, UserInReply user = UserInReply::current);

    Dependencies m_dependencies;
    std::shared_ptr<AISSDKCredentialStore> m_store;
    std::shared_ptr<const AISSDKAPIClientConfiguration> m_configuration;
    State m_state = State::notAuthorized;
    bool m_restoring = false;
};

const char* toString(AISSDKAPIClient::State state);

} // namespace kalvo
