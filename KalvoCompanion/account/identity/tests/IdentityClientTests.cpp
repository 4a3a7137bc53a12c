/*
 * Drives the identity client through configuration, login, token exchange, refresh and sign-out
 * against a local backend process whose token replies are scripted. The keychain, web login and
 * website-data clearing are replaced by fakes that a test can fill or inspect. A typical test
 * configures the client, waits for the session restore to end, starts an operation and examines
 * the outcome together with the client state and the keychain. State and stored credentials are
 * checked separately, because a client may hold credentials without being authorized.
 */
#include "KalvoCompanion/account/identity/AISSDKAPIClient.h"
#include "KalvoCompanion/account/identity/AISSDKPKCE.h"
#include "KalvoCompanion/account/identity/AISSDKWrappers.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "TestIdentityProvider.h"
#include "platform/core/UserDefaults.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"

#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace kalvo;
using kalvo::identity_testing::FakeKeychain;
using kalvo::identity_testing::makeJWT;
using kalvo::identity_testing::secondsFromNow;
using kalvo::identity_testing::tokenReply;
using platform::json::Json;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;
using State = AISSDKAPIClient::State;

namespace {

// Holds what a completion delivered. Both members can be empty, as after a successful sign-out, so
// a test has to check each one it relies on.
struct Outcome {
    std::optional<AISSDKUserInfo> user;
    std::optional<AISSDKError> error;
};

// Stands in for the web view: keeps the result handler so a test can report an outcome.
struct FakeWebLogin : GeneralAuth::WebViewController {
    QWidget* view() override { return nullptr; }
};

// The backend process is shared by the suite because it is started once, while client, keychain
// and defaults are new for each test. SetUp resets the backend so that scripts and recorded
// requests do not leak between tests.
class IdentityClientTest : public testing_support::TempDirTest {
protected:
    static void SetUpTestSuite() { backend = std::make_unique<Peer>(QStringLiteral("backend/server.py")); }
    static void TearDownTestSuite() { backend.reset(); }

    void SetUp() override
    {
        // Must come before makeClient, which passes the raw pointer on to the client.
        defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
        makeClient();
        runTask(post("/__reset", {}));
        backend->url();
    }

    // Can be called again within a test to imitate a new launch: the new client gets the same
    // keychain and defaults, but has no configuration yet.
    void makeClient()
    {
        AISSDKAPIClient::Dependencies dependencies;
        dependencies.keychain = keychain;
        dependencies.httpClient = &http;
        dependencies.userDefaults = defaults.get();
        // Records the endpoint and keeps the result handler instead of opening a page. The size of
        // webEndpoints therefore tells how many web logins were really started, and webResult
        // belongs to the latest one.
        dependencies.webLoginFactory
            = [this](std::shared_ptr<const AISSDKCallbackEndpoint> endpoint, AISSDKAPIClient*,
                  AISSDKAPIClient::WebLoginResultHandler handler) -> GeneralAuth::WebViewController* {
            webEndpoints.push_back(endpoint);
            webResult = std::move(handler);
            return &webLogin;
        };
        dependencies.clearWebsiteData = [this] { ++websiteDataClears; };
        client = std::make_unique<AISSDKAPIClient>(std::move(dependencies));
    }

    // The client appends its own paths, such as /connect/token, to this base. The backend answers
    // them with whatever scriptTokenReply set last.
    QString tokenBase() const { return backend->url(QStringLiteral("/http/scripted")).toString(); }

    void configure(const QString& authEndpoint)
    {
        client->configure(AISSDKAPIClientConfiguration::make({ authEndpoint, QStringLiteral("app-id"),
            QStringLiteral("https://app.example/cb"), QStringLiteral("openid kalvo-api") }));
        // Restoring continues after configure returns, so credentials may be examined only once it
        // has ended.
        ASSERT_TRUE(waitUntil([&] { return !client->isRestoring(); }));
    }

    // The path is read before the first suspension, and the body is taken by value so that the
    // coroutine has its own copy.
    QCoro::Task<platform::HttpResponse> post(const QString& path, Json body)
    {
        auto request = platform::HttpRequest::post(backend->url(path));
        request.setJsonBody(body);
        co_return co_await http.send(request);
    }

    // The reply body travels as text inside the control request, which lets a test script bodies
    // that are not valid token replies.
    void scriptTokenReply(int status, const Json& body)
    {
        runTask(post("/http/script", { { "status", status }, { "body", body.dump() } }));
    }

    // The newest request is last. Asking for the list does not add to it, so back() is still the
    // client's own request and counts can be compared before and after an operation.
    Json recordedRequests()
    {
        return runTask(http.send(platform::HttpRequest::get(backend->url("/__requests")))).json();
    }

    // Turns a completion-based operation into a returned value and checks that the completion runs
    // exactly once. It works whether the completion is called at once or later from the event
    // loop.
    Outcome await(const std::function<void(AISSDKAPIClient::Completion)>& operation)
    {
        int calls = 0;
        Outcome outcome;
        operation([&](std::optional<AISSDKUserInfo> user, std::optional<AISSDKError> error) {
            ++calls;
            outcome = { std::move(user), std::move(error) };
        });
        EXPECT_TRUE(waitUntil([&] { return calls > 0; }));
        // Gives a second, unwanted call queued right behind the first the chance to arrive before
        // the count is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        return outcome;
    }

    Outcome refresh()
    {
        return await([&](auto completion) { client->refreshSession(completion); });
    }

    AISSDKCredentials storedCredentials(const Json& claims, const char* refreshToken = "refresh-1")
    {
        return platform::json::decode<AISSDKCredentials>(tokenReply(makeJWT(claims), refreshToken));
    }

    // Places a session directly in the keychain under the backend's host, the account the client
    // derives from tokenBase. It must run before configure, because that is when the session is
    // read. Tests that need credentials afterwards go through credentialStore() instead.
    void storeSession(const Json& claims, const char* refreshToken = "refresh-1")
    {
        keychain->items[{ AISSDKCredentials::keychainService(), QStringLiteral("127.0.0.1") }]
            = platform::json::dumpBytes(Json(storedCredentials(claims, refreshToken)));
    }

    static std::unique_ptr<Peer> backend;
    platform::HttpClient http;
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::unique_ptr<platform::UserDefaults> defaults;
    // Declared after http and defaults, to which it is given raw pointers, so it is destroyed
    // before them.
    std::unique_ptr<AISSDKAPIClient> client;
    FakeWebLogin webLogin;
    std::vector<std::shared_ptr<const AISSDKCallbackEndpoint>> webEndpoints;
    AISSDKAPIClient::WebLoginResultHandler webResult;
    int websiteDataClears = 0;
};
std::unique_ptr<Peer> IdentityClientTest::backend;

} // namespace

TEST_F(IdentityClientTest, ConfigurationHappensOnceAndRestoresTheSession)
{
    storeSession({ { "sub", "u1" }, { "exp", secondsFromNow(600) } });
    configure(tokenBase());
    ASSERT_TRUE(client->credentials());
    // Restored credentials alone do not authorize the client. That takes a login or a successful
    // refresh.
    EXPECT_EQ(client->state(), State::notAuthorized);
    const auto first = client->configuration();
    // The second call is ignored: the configuration stays the same, and so does the keychain
    // account taken from the first endpoint's host.
    configure(QStringLiteral("https://other.example"));
    EXPECT_EQ(client->configuration(), first);
    EXPECT_EQ(client->credentialStore().account(), "127.0.0.1");

    makeClient();
    // This endpoint has no host to name the account after, so the store's default name is used.
    configure(QStringLiteral("no-host"));
    EXPECT_EQ(client->credentialStore().account(), "orbisk-account");
}

TEST_F(IdentityClientTest, LaunchedFlagStoredAsFalseDropsTheSession)
{
    storeSession({ { "sub", "u1" } });
    // A flag stored as false makes configure discard the keychain session and then set the flag to
    // true, so this happens once.
    defaults->set(QString::fromLatin1(AISSDKAPIClient::launchedKey), false);
    configure(tokenBase());
    EXPECT_FALSE(client->credentials());
    EXPECT_TRUE(keychain->items.empty());
    EXPECT_EQ(defaults->boolValue(QString::fromLatin1(AISSDKAPIClient::launchedKey)), true);

    // Absent or another type: nothing happens and the key is not created.
    makeClient();
    // The first half left the flag as true, so it has to be removed to test the absent case.
    defaults->removeObject(QString::fromLatin1(AISSDKAPIClient::launchedKey));
    storeSession({ { "sub", "u1" } });
    configure(tokenBase());
    EXPECT_TRUE(client->credentials());
    EXPECT_FALSE(defaults->contains(QString::fromLatin1(AISSDKAPIClient::launchedKey)));
}

TEST_F(IdentityClientTest, LoginRequestsOutsideTheWebPage)
{
    // No configuration.
    auto outcome = await([&](auto completion) {
        // A refused attempt returns no controller and reports the reason through the completion.
        // The endpoint is null here too, but the missing configuration is reported first.
        EXPECT_EQ(client->_loginController(
                      nullptr, [] {}, completion),
            nullptr);
    });
    EXPECT_EQ(outcome.error->kind(), AISSDKError::Case::wrongConfiguration);
    EXPECT_EQ(client->state(), State::notAuthorized);

    configure(tokenBase());
    outcome = await([&](auto completion) {
        EXPECT_EQ(client->_loginController(
                      nullptr, [] {}, completion),
            nullptr);
    });
    EXPECT_EQ(outcome.error->kind(), AISSDKError::Case::endpointNil);

    // Each attempt gets its own verifier and state.
    const auto endpoint = client->configuration()->loginCallbackEndpoint;
    EXPECT_EQ(client->_loginController(endpoint, [] {}, {}), &webLogin);
    EXPECT_EQ(client->_loginController(endpoint, [] {}, {}), &webLogin);
    ASSERT_EQ(webEndpoints.size(), 2u);
    // Both attempts start from the same configured endpoint, so the differing values show that
    // each gets a copy with its own values while the callback stays as configured.
    EXPECT_NE(webEndpoints[0]->codeVerifier, webEndpoints[1]->codeVerifier);
    EXPECT_NE(webEndpoints[0]->state, webEndpoints[1]->state);
    EXPECT_EQ(webEndpoints[0]->callback, endpoint->callback);

    // Without a working random source the attempt fails instead of reusing a verifier.
    AISSDK::PKCE::setRandomSource([](unsigned char*, size_t) { return false; });
    outcome = await([&](auto completion) {
        EXPECT_EQ(client->_loginController(
                      endpoint, [] {}, completion),
            nullptr);
    });
    // The random source is global to the process. It is restored before the assertions, because a
    // failing ASSERT would leave the test early and the later tests would inherit the broken
    // source.
    AISSDK::PKCE::setRandomSource(nullptr);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), AISSDKError::Case::internalError);
    // Still two, so the attempt ended before a web login was created.
    EXPECT_EQ(webEndpoints.size(), 2u);
}

TEST_F(IdentityClientTest, LoginResults)
{
    configure(tokenBase());
    const auto endpoint = client->configuration()->loginCallbackEndpoint;
    const auto credentials = storedCredentials({ { "sub", "u1" }, { "firstName", "Ann" } });

    struct Case {
        const char* name;
        bool withCredentials;
        std::optional<AISSDKError> error;
        std::optional<AISSDKError::Case> expected;
    };
    // An error wins even when credentials arrive with it, and those credentials are not stored. A
    // result with neither counts as unknown.
    const Case cases[] = {
        { "success", true, std::nullopt, std::nullopt },
        { "both", true, AISSDKError(AISSDKError::Case::cancelled), AISSDKError::Case::cancelled },
        { "neither", false, std::nullopt, AISSDKError::Case::unknown },
        { "success again", true, std::nullopt, std::nullopt },
        { "cancelled", false, AISSDKError(AISSDKError::Case::cancelled), AISSDKError::Case::cancelled },
    };
    for (const auto& c : cases) {
        // An authorized client would answer a login with the current user and open no page. The
        // sign-out therefore runs before "both" and "cancelled", the cases that follow a success.
        if (client->state() == State::authorized && std::string(c.name) != "success again")
            await([&](auto completion) { client->signOut(completion); });
        int dismissals = 0;
        auto outcome = await([&](auto completion) {
            ASSERT_EQ(client->_loginController(
                          endpoint, [&] { ++dismissals; }, completion),
                &webLogin);
            // Reports the result only after the controller has been returned, as a real page
            // would.
            webResult(c.withCredentials ? std::optional(credentials) : std::nullopt, c.error);
        });
        // The page is dismissed once for each outcome, failures included.
        EXPECT_EQ(dismissals, 1) << c.name;
        if (c.expected) {
            EXPECT_EQ(outcome.error->kind(), *c.expected) << c.name;
            EXPECT_FALSE(outcome.user) << c.name;
            EXPECT_EQ(client->state(), State::notAuthorized);
            EXPECT_TRUE(keychain->items.empty());
        } else {
            EXPECT_FALSE(outcome.error) << c.name;
            EXPECT_EQ(outcome.user->firstName, "Ann");
            EXPECT_EQ(client->state(), State::authorized);
            EXPECT_EQ(keychain->items.size(), 1u);
        }
        if (std::string(c.name) == "success") {
            // While authorized: the current user at once, no web page.
            const auto before = webEndpoints.size();
            auto authorized = await([&](auto completion) {
                EXPECT_EQ(client->_loginController(
                              endpoint, [] {}, completion),
                    nullptr);
            });
            EXPECT_EQ(authorized.user->id, "u1");
            EXPECT_EQ(webEndpoints.size(), before);
        }
    }
}

TEST_F(IdentityClientTest, TokenRequestFormAndStatusRules)
{
    configure(tokenBase());
    const QString accessToken = makeJWT({ { "sub", "u9" } });
    scriptTokenReply(200, tokenReply(accessToken));
    auto result = runTask(client->fetchCredentials(AISSDKAPIClientRouter::authToken("the-code", "the-verifier")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().accessToken, accessToken);

    const Json requests = recordedRequests();
    const Json& token = requests.back();
    EXPECT_EQ(token["path"], "/http/scripted/connect/token");
    EXPECT_EQ(token["method"], "POST");
    EXPECT_EQ(token["headers"]["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");
    // The body is a form, so it can be parsed like a URL query.
    const QUrlQuery form(QString::fromStdString(token["body"].get<std::string>()));
    EXPECT_EQ(form.queryItemValue("grant_type"), "authorization_code");
    EXPECT_EQ(form.queryItemValue("client_id"), "app-id");
    EXPECT_EQ(form.queryItemValue("code"), "the-code");
    EXPECT_EQ(form.queryItemValue("code_verifier"), "the-verifier");
    // The address and the space in the scope are percent-encoded in the body, so they need full
    // decoding to compare. QUrlQuery does not turn a plus sign into a space, so the scope check
    // also requires the space to be sent as %20.
    EXPECT_EQ(form.queryItemValue("redirect_uri", QUrl::FullyDecoded), "https://app.example/cb");
    EXPECT_EQ(form.queryItemValue("scope", QUrl::FullyDecoded), "openid kalvo-api");

    struct Case {
        int status;
        Json body;
        AISSDKError::Case error;
    };
    // Status 401 alone means that the session has expired. The others share one error kind: a
    // refused grant, a 200 reply whose token is not a JWT, and a reply without content.
    const Case cases[] = {
        { 401, tokenReply(accessToken), AISSDKError::Case::sessionExpired }, // even with a valid body
        { 400, Json { { "error", "invalid_grant" } }, AISSDKError::Case::underlyingHTTPError },
        { 200, Json { { "access_token", "opaque" }, { "expires_in", 1 }, { "token_type", "Bearer" }, { "scope", "s" } },
            AISSDKError::Case::underlyingHTTPError },
        { 204, Json(), AISSDKError::Case::underlyingHTTPError },
    };
    for (const auto& c : cases) {
        scriptTokenReply(c.status, c.body);
        auto failure = runTask(client->fetchCredentials(AISSDKAPIClientRouter::refreshAuthTokenWith("r")));
        ASSERT_FALSE(failure.ok()) << c.status;
        EXPECT_EQ(failure.error().kind(), c.error) << c.status;
    }
}

// The steps build on each other: each starts with the state and credentials the previous one left,
// so their order matters.
TEST_F(IdentityClientTest, RefreshStateMachine)
{
    // No configuration, then no session.
    EXPECT_EQ(refresh().error->kind(), AISSDKError::Case::wrongConfiguration);
    configure(tokenBase());
    EXPECT_EQ(refresh().error->kind(), AISSDKError::Case::sessionIsAbsentInKeychain);

    // Success.
    runTask(client->credentialStore().store(storedCredentials({ { "sub", "u1" } })));
    // The null argument leaves the refresh token out of the reply, which prepares the next step.
    scriptTokenReply(200, tokenReply(makeJWT({ { "sub", "u1" }, { "firstName", "New" } }), nullptr));
    auto outcome = refresh();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.user->firstName, "New");
    EXPECT_EQ(client->state(), State::authorized);
    const QUrlQuery form(QString::fromStdString(recordedRequests().back()["body"].get<std::string>()));
    EXPECT_EQ(form.queryItemValue("grant_type"), "refresh_token");
    // The value comes from the credentials stored before the refresh, not from the reply.
    EXPECT_EQ(form.queryItemValue("refresh_token"), "refresh-1");

    // The reply had no refresh token: the next refresh ends with unknown and keeps the session.
    outcome = refresh();
    EXPECT_EQ(outcome.error->kind(), AISSDKError::Case::unknown);
    EXPECT_FALSE(outcome.user);
    EXPECT_EQ(client->state(), State::authorized);
    EXPECT_TRUE(client->credentials());

    // Server failure: the user is kept, no error, nothing changes.
    runTask(client->credentialStore().store(storedCredentials({ { "sub", "u1" } })));
    scriptTokenReply(500, Json { { "error", "boom" } });
    outcome = refresh();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.user->id, "u1");
    EXPECT_EQ(client->state(), State::authorized);
    EXPECT_EQ(keychain->items.size(), 1u);

    // 401: the session ends.
    scriptTokenReply(401, Json { { "error", "invalid_grant" } });
    outcome = refresh();
    EXPECT_EQ(outcome.error->kind(), AISSDKError::Case::sessionExpired);
    EXPECT_FALSE(outcome.user);
    EXPECT_EQ(client->state(), State::notAuthorized);
    EXPECT_TRUE(keychain->items.empty());

    // An expired access token is dropped without asking the server.
    runTask(client->credentialStore().store(storedCredentials({ { "sub", "u1" }, { "exp", secondsFromNow(-1) } })));
    const auto requestCount = recordedRequests().size();
    EXPECT_EQ(refresh().error->kind(), AISSDKError::Case::sessionExpired);
    // An unchanged count shows that expiry was decided locally from exp, one second in the past.
    EXPECT_EQ(recordedRequests().size(), requestCount);
    EXPECT_FALSE(client->credentials());
}

TEST_F(IdentityClientTest, RefreshWithoutNetworkKeepsTheUser)
{
    // Listening and closing at once yields a local port with no listener, so the connection is
    // refused quickly instead of waiting for a timeout.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    configure(unreachable);
    runTask(client->credentialStore().store(storedCredentials({ { "sub", "u1" } })));
    // A network failure is treated like a 500 reply: the stored user is returned without an error
    // and the session stays. The state is not raised to authorized, because no refresh succeeded.
    const auto outcome = refresh();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.user->id, "u1");
    EXPECT_EQ(client->state(), State::notAuthorized); // as it was
    EXPECT_EQ(keychain->items.size(), 1u);
}

TEST_F(IdentityClientTest, SignOut)
{
    configure(tokenBase());
    runTask(client->credentialStore().store(storedCredentials({ { "sub", "u1" } })));
    // The second round signs out with no session left. It must end the same way and clear the
    // website data again, giving counts of 1 and then 2.
    for (int round = 0; round < 2; ++round) {
        const auto outcome = await([&](auto completion) { client->signOut(completion); });
        EXPECT_FALSE(outcome.user);
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(client->state(), State::notAuthorized);
        EXPECT_FALSE(client->credentials());
        EXPECT_TRUE(keychain->items.empty());
        EXPECT_EQ(websiteDataClears, round + 1);
    }
}

TEST_F(IdentityClientTest, WrapperNeedsAnIdentityService)
{
    QFile file(path("config.rbappcfg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"displayName":"x"})");
    file.close();
    // Without an identityService section no wrapper is made, and the client stays unconfigured, so
    // the second attempt below can still configure it.
    EXPECT_FALSE(AISSDKAPIClientWrapper::make(NetworkConfigurationManager(file.fileName()), *client));
    EXPECT_FALSE(client->configuration());

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(R"({"identityService":{"backendURLs":{"authEndpoint":")") + tokenBase().toUtf8()
        + R"(","client_id":"c","redirect_uri":"https://app/cb","scope":"openid"}}})");
    file.close();
    auto wrapper = AISSDKAPIClientWrapper::make(NetworkConfigurationManager(file.fileName()), *client);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->value, client.get());
    // Making the wrapper also configures the client, which starts a restore. Waiting for it keeps
    // the restore from overlapping the store call further down.
    ASSERT_TRUE(waitUntil([&] { return !client->isRestoring(); }));
    EXPECT_FALSE(wrapper->userInfo());
    runTask(client->credentialStore().store(
        storedCredentials({ { "sub", "u1" }, { "firstName", "Ann" }, { "lastName", "Lee" } })));
    ASSERT_TRUE(wrapper->userInfo());
    EXPECT_EQ(wrapper->userInfo()->fullName(), "Ann Lee");

    // The same client through the application's abstraction.
    GeneralAuth::APIClient& api = *wrapper;
    EXPECT_FALSE(api.isAuthorized()) << "restored credentials are not a sign-in yet";
    // A current user is available from stored credentials alone, even though isAuthorized is still
    // false.
    ASSERT_TRUE(api.currentUser());
    // The claims hold no email, which appears here as empty text.
    EXPECT_EQ(api.currentUser()->email(), QString());
    ASSERT_TRUE(api.clientConfiguration());
    EXPECT_EQ(api.clientConfiguration()->clientID(), "c");
    EXPECT_FALSE(api.userProfileEndpoint());
    EXPECT_TRUE(api.login([] {}, [](auto, auto) {})) << "the web login for the configured endpoint";
    ASSERT_FALSE(webEndpoints.empty());
    // The authorize address is built from the configured endpoint and client id. Only the start is
    // compared, because state and verifier differ for each attempt.
    EXPECT_TRUE(
        webEndpoints.back()->endpointString.startsWith(tokenBase() + "/connect/authorize/callback?client_id=c&"));
    bool signedOut = false;
    api.signOut([&](std::shared_ptr<GeneralAuth::UserInfo> user, std::optional<GeneralAuthError> error) {
        // Becomes true only if both arguments are empty, so a sign-out that reports an error makes
        // the wait below fail.
        signedOut = !user && !error;
    });
    ASSERT_TRUE(waitUntil([&] { return signedOut; }));
    EXPECT_FALSE(api.currentUser());
}
