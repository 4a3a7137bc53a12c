/*
 * Runs the identity session: it restores stored credentials, takes in the result of a web login,
 * renews by refresh token and signs out. Public calls start coroutines through detach() and report
 * by completion and stateChanged. Credentials live in the shared store, and the state is changed
 * only after the store was told, so listeners see both in step. configure() must come first, and a
 * refresh waits until the restore it starts is over. Because the client can be deleted during an
 * await, tasks hold the store themselves and check a QPointer before they touch members again.
 */
#include "AISSDKAPIClient.h"

#include "AISSDKLog.h"
#include "AISSDKWebLogin.h"
#include "SecretServiceKeychain.h"
#include "platform/core/Async.h"
#include "platform/core/Logger.h"
#include "platform/core/UserDefaults.h"
#include "platform/net/HttpClient.h"

#include <QPointer>

namespace kalvo {

namespace {

// Built on first use, so it doesn't depend on the order in which static objects of other files are
// set up.
const platform::Logger& logger()
{
    static const platform::Logger instance("AISSDKAPIClient");
    return instance;
}

// Runs a task to its end without an owner awaiting it.
void detach(QCoro::Task<> task)
{
    // The lambda captures nothing and takes the task as a parameter, which lives in the coroutine
    // frame. A capture would die with the lambda at the end of this statement. Errors are logged
    // here because no caller awaits the task and could see them.
    [](QCoro::Task<> inner) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const std::exception& error) {
            logger().logError(
                QStringLiteral("Identity task ended with an error: %1").arg(QString::fromUtf8(error.what())));
        }
    }(std::move(task));
}

} // namespace

const char* toString(AISSDKAPIClient::State state)
{
    switch (state) {
    case AISSDKAPIClient::State::notAuthorized:
        return "notAuthorized";
    case AISSDKAPIClient::State::authorizing:
        return "authorizing";
    case AISSDKAPIClient::State::authorized:
        return "authorized";
    }
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new state is missing above.
    return "notAuthorized";
}

AISSDKAPIClient& AISSDKAPIClient::shared()
{
    // Never deleted, so no destructor runs at process exit, when objects it depends on may already
    // be gone.
    static AISSDKAPIClient* client = new AISSDKAPIClient(defaultDependencies());
    return *client;
}

AISSDKAPIClient::Dependencies AISSDKAPIClient::defaultDependencies()
{
    Dependencies dependencies;
    dependencies.keychain = std::make_shared<SecretServiceKeychain>();
    dependencies.httpClient = &platform::HttpClient::shared();
    dependencies.userDefaults = &platform::UserDefaults::standard();
    // The web engine comes in only when a login page is needed.
    dependencies.webLoginFactory = [](std::shared_ptr<const AISSDKCallbackEndpoint> endpoint, AISSDKAPIClient* client,
                                       WebLoginResultHandler handler) -> GeneralAuth::WebViewController* {
        const WebLoginProvider& provider = webLoginProvider();
        // Without a maker there is no login page, and _loginController() passes the null on to its
        // caller.
        return provider.make ? provider.make(std::move(endpoint), client, std::move(handler)) : nullptr;
    };
    dependencies.clearWebsiteData = [] {
        // The loaded check comes first, so a sign-out without an earlier login page doesn't ask
        // for the provider.
        if (isWebLoginLoaded() && webLoginProvider().clearWebsiteData)
            webLoginProvider().clearWebsiteData();
    };
    return dependencies;
}

// The store takes its keychain from the member, not from the parameter, which has been moved from
// by then. This relies on m_dependencies being declared before m_store.
AISSDKAPIClient::AISSDKAPIClient(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
    , m_store(std::make_shared<AISSDKCredentialStore>(m_dependencies.keychain))
{
}

AISSDKAPIClient::~AISSDKAPIClient() = default;

std::optional<AISSDKUserInfo> AISSDKAPIClient::currentUser() const
{
    if (!credentials())
        return std::nullopt;
    return AISSDKUserInfo(credentials()->jwt);
}

void AISSDKAPIClient::setState(State state)
{
    // Setting the same state again stays silent, so stateChanged reports real changes only.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void AISSDKAPIClient::deliver(const Completion& completion, std::optional<AISSDKError> error, UserInReply userInReply)
{
    if (!completion)
        return;
    // The user is read now, not when the completion runs: a sign-out in between doesn't change
    // what this reply carries. Posting with `this` as the context drops the reply if the client is
    // deleted first.
    std::optional<AISSDKUserInfo> user = userInReply == UserInReply::current ? currentUser() : std::nullopt;
    QMetaObject::invokeMethod(
        this, [completion, user = std::move(user), error = std::move(error)] { completion(user, error); },
        Qt::QueuedConnection);
}

void AISSDKAPIClient::configure(std::shared_ptr<const AISSDKAPIClientConfiguration> configuration)
{
    // A null configuration is ignored and leaves the client open for a later call; after the first
    // real one nothing is replaced.
    if (m_configuration || !configuration)
        return;
    // The host of the auth endpoint names the account under which the session is looked up. An
    // address that is invalid or has no host gives no account.
    const QUrl endpoint(configuration->backendConfig.authEndpoint, QUrl::StrictMode);
    std::optional<QString> host;
    if (endpoint.isValid() && !endpoint.host().isEmpty())
        host = endpoint.host();

    // A launched flag stored as false drops the session; the client never creates the key.
    bool dropStoredSession = false;
    if (m_dependencies.userDefaults) {
        const QVariant launched = m_dependencies.userDefaults->object(QString::fromLatin1(launchedKey));
        // A missing key or a value of another type keeps the session; only a stored boolean false
        // drops it. The flag is then set to true, so the next start keeps its session.
        if (launched.isValid() && launched.typeId() == QMetaType::Bool && !launched.toBool()) {
            dropStoredSession = true;
            m_dependencies.userDefaults->set(QString::fromLatin1(launchedKey), true);
        }
    }
    m_configuration = std::move(configuration);
    // Set before the task starts, because the task runs at once up to its first real wait and
    // could already clear the flag on the way.
    m_restoring = true;
    detach(restoreSession(host, dropStoredSession));
}

QCoro::Task<> AISSDKAPIClient::restoreSession(std::optional<QString> account, bool dropStoredSession)
{
    QPointer<AISSDKAPIClient> self(this);
    auto store = m_store;
    co_await store->restore(account);
    // The restore counts as finished only after this removal, so a waiting refresh never sees a
    // session that is about to be dropped.
    if (dropStoredSession)
        co_await store->store(std::nullopt);
    if (!self)
        co_return;
    m_restoring = false;
    emit restored();
}

QCoro::Task<> AISSDKAPIClient::waitUntilRestored()
{
    // Returns at once when no restore is running, which includes a client that was never
    // configured. The loop checks the flag again after each signal.
    while (m_restoring)
        co_await platform::waitForSignal(this, &AISSDKAPIClient::restored);
}

// Checks run from the missing configuration to an existing session, and the first that applies
// answers through the completion and returns null. Otherwise the page is made and its later result
// goes to loginResultTask().
GeneralAuth::WebViewController* AISSDKAPIClient::_loginController(
    std::shared_ptr<const AISSDKCallbackEndpoint> loginEndpoint, std::function<void()> dismissHandler,
    Completion completion)
{
    if (!m_configuration) {
        setState(State::notAuthorized);
        deliver(completion, AISSDKError::Case::wrongConfiguration, UserInReply::none);
        return nullptr;
    }
    if (!loginEndpoint) {
        deliver(completion, AISSDKError::Case::endpointNil, UserInReply::none);
        return nullptr;
    }
    if (m_state == State::authorized) {
        // Already signed in: the caller gets the current user and no error, and no page opens.
        deliver(completion, std::nullopt);
        return nullptr;
    }
    // Every attempt gets its own verifier and state value.
    std::shared_ptr<const AISSDKCallbackEndpoint> endpoint = loginEndpoint;
    // For a login endpoint the argument only tells the kind; the attempt uses a new one made from
    // the configuration. Endpoints of other kinds go on unchanged.
    if (std::dynamic_pointer_cast<const AISSDKLoginCallbackEndpoint>(loginEndpoint)) {
        auto attempt = m_configuration->makeLoginAttemptEndpoint();
        if (!attempt) {
            // No secure random source: a sign-in without a fresh verifier and state is refused.
            deliver(completion,
                AISSDKError::internalError(
                    { QStringLiteral("AISSDK.PKCE"), 0, QStringLiteral("The secure random source failed") }),
                UserInReply::none);
            return nullptr;
        }
        endpoint = std::move(attempt);
    }
    if (!m_dependencies.webLoginFactory)
        return nullptr;
    // The page may report after the client is gone. The result is then dropped, and neither
    // handler runs.
    QPointer<AISSDKAPIClient> self(this);
    return m_dependencies.webLoginFactory(endpoint, this,
        [self, completion, dismissHandler](
            std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error) {
            if (self)
                detach(self->loginResultTask(std::move(credentials), std::move(error), completion, dismissHandler));
        });
}

QCoro::Task<> AISSDKAPIClient::loginResultTask(std::optional<AISSDKCredentials> credentials,
    std::optional<AISSDKError> error, Completion completion, std::function<void()> dismissHandler)
{
    QPointer<AISSDKAPIClient> self(this);
    AISSDK_LOG(QStringLiteral("newCredentials: ")
            + (credentials ? QStringLiteral("Optional(%1)").arg(credentials->description()) : QStringLiteral("nil"))
            + QStringLiteral(", error: ")
            + (error ? QStringLiteral("Optional(%1)").arg(error->debugDescription()) : QStringLiteral("nil")),
        "_loginController(loginEndpoint:dismissHandler:completion:)");
    auto store = m_store;
    // An error outweighs credentials that come with it. If both are missing, the login counts as
    // failed with the unknown case.
    if (!error && credentials) {
        // Stored before the state changes, so whoever reacts to stateChanged already finds the new
        // user.
        co_await store->store(std::move(credentials));
        if (!self)
            co_return;
        setState(State::authorized);
        if (completion)
            completion(currentUser(), std::nullopt);
    } else {
        const AISSDKError failure = error.value_or(AISSDKError(AISSDKError::Case::unknown));
        // A failed or cancelled login also removes the credentials held so far, which is why the
        // completion below gets no user.
        co_await store->store(std::nullopt);
        if (!self)
            co_return;
        setState(State::notAuthorized);
        if (completion)
            completion(currentUser(), failure);
    }
    // Runs last, after the completion, and uses no member, so it works even if the completion
    // deleted the client.
    if (dismissHandler)
        dismissHandler();
}

void AISSDKAPIClient::refreshSession(Completion completion)
{
    detach(refreshTask(std::move(completion)));
}

QCoro::Task<> AISSDKAPIClient::refreshTask(Completion completion)
{
    QPointer<AISSDKAPIClient> self(this);
    auto store = m_store;
    // Without this wait, a refresh right after configure() would find no credentials yet and drop
    // a stored session that is still being read.
    co_await waitUntilRestored();
    if (!self)
        co_return;

    // The first reason found wins, and each of them ends the session without a request. An expired
    // token is dropped here even if a refresh token is at hand.
    std::optional<AISSDKError> dropReason;
    if (!m_configuration)
        dropReason = AISSDKError::Case::wrongConfiguration;
    else if (!credentials())
        dropReason = AISSDKError::Case::sessionIsAbsentInKeychain;
    else if (credentials()->jwt.expired())
        dropReason = AISSDKError::Case::sessionExpired;
    if (dropReason) {
        co_await store->store(std::nullopt);
        if (!self)
            co_return;
        setState(State::notAuthorized);
        deliver(completion, dropReason);
        co_return;
    }
    // Without a refresh token the session can't be renewed but is still valid, so it is kept and
    // the state stays as it is.
    if (!credentials()->refreshToken) {
        deliver(completion, AISSDKError::Case::unknown, UserInReply::none);
        co_return;
    }

    auto result = co_await fetchCredentials(AISSDKAPIClientRouter::refreshAuthTokenWith(*credentials()->refreshToken));
    if (!self)
        co_return;
    // Stays empty when the request fails for a reason other than expiry: the completion then gets
    // the kept user and no error, and the state doesn't change.
    std::optional<AISSDKError> error;
    if (result.ok()) {
        co_await store->store(std::move(result.value()));
        if (!self)
            co_return;
        setState(State::authorized);
    } else if (result.error().kind() == AISSDKError::Case::sessionExpired) {
        // The server refused the refresh token with a 401, so keeping the session would only
        // repeat the refusal.
        co_await store->store(std::nullopt);
        if (!self)
            co_return;
        setState(State::notAuthorized);
        error = result.error();
    } else {
        // Offline or a server failure: keep the session for the next start.
        logger().logInfo(QStringLiteral("Session refresh failed: %1").arg(result.error().localizedDescription()));
    }
    deliver(completion, error);
}

void AISSDKAPIClient::signOut(Completion completion)
{
    detach(signOutTask(std::move(completion)));
}

QCoro::Task<> AISSDKAPIClient::signOutTask(Completion completion)
{
    QPointer<AISSDKAPIClient> self(this);
    auto store = m_store;
    // Started before the state changes, so listeners of stateChanged no longer find a user.
    // Waiting for the removal comes later, which lets the sign-out show at once.
    auto removal = store->store(std::nullopt); // clears the current credentials at once
    setState(State::notAuthorized);
    if (m_dependencies.clearWebsiteData)
        m_dependencies.clearWebsiteData();
    co_await std::move(removal);
    if (!self || !completion)
        co_return;
    QMetaObject::invokeMethod(
        this, [completion] { completion(std::nullopt, std::nullopt); }, Qt::QueuedConnection);
}

void AISSDKAPIClient::requestCredentials(AISSDKAPIClientRouter router, CredentialsCompletion completion)
{
    QPointer<AISSDKAPIClient> self(this);
    // Everything the coroutine needs is passed as a parameter, since captures would not outlive
    // this statement. The raw pointer is used only for the call at the start; after the wait the
    // guard decides whether the completion still runs.
    detach([](AISSDKAPIClient* client, QPointer<AISSDKAPIClient> guard, AISSDKAPIClientRouter request,
               CredentialsCompletion done) -> QCoro::Task<> {
        auto result = co_await client->fetchCredentials(std::move(request));
        if (guard && done)
            done(std::move(result));
    }(this, self, std::move(router), std::move(completion)));
}

// Turns HTTP errors from building, sending and decoding into a result. Members are read only
// before the request is sent, so a client deleted meanwhile isn't touched when the answer comes.
QCoro::Task<AISSDKAPIClient::CredentialsResult> AISSDKAPIClient::fetchCredentials(AISSDKAPIClientRouter router)
{
    platform::HttpRequest request;
    try {
        request = router.urlRequest(m_configuration.get());
    } catch (const platform::HttpError& error) {
        co_return AISSDKError::underlyingHTTPError(error);
    }
    platform::HttpClient* http
        = m_dependencies.httpClient ? m_dependencies.httpClient : &platform::HttpClient::shared();
    try {
        const platform::HttpResponse response = co_await http->send(std::move(request));
        // Checked before decoding, so the body of a 401 doesn't matter. refreshTask() relies on
        // this case to tell a refused session, which it drops, from other failures, which it
        // survives.
        if (response.statusCode == 401)
            co_return AISSDKError(AISSDKError::Case::sessionExpired);
        co_return response.decode<AISSDKCredentials>();
    } catch (const platform::HttpError& error) {
        co_return AISSDKError::underlyingHTTPError(error);
    }
}

} // namespace kalvo
