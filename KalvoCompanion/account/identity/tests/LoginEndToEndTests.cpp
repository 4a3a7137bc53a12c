/*
 * Drives the login window from opening to sign-out and checks what the user sees, what is stored
 * and what is reported. LoginWindowTest hands LoginController a client, a wrapper and recording
 * services, and the tests then poll the recorded results, alerts and views with waitUntil, because
 * outcomes arrive through the Qt event loop. Two tests sign in at a provider started from
 * identity/server.mjs; the full one also restarts with a second client and searches the captured
 * output for tokens. The last test uses the web view alone, on a local port that first refuses and
 * later answers.
 */
#include "KalvoCompanion/account/identity/AISSDKAPIClient.h"
#include "KalvoCompanion/account/identity/AISSDKWebViewController.h"
#include "KalvoCompanion/account/identity/AISSDKWrappers.h"
#include "KalvoCompanion/account/identity/LoginController.h"
#include "KalvoCompanion/account/identity/LoginViewController.h"
#include "KalvoCompanion/account/identity/LoginWindowController.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "KalvoCompanion/account/identity/SecretServiceKeychain.h"
#include "KalvoCompanion/account/identity/tests/LoginForm.h"
#include "KalvoCompanion/shell/services/tests/FakeFlagsSource.h"
#include "TestIdentityProvider.h"
#include "platform/core/UserDefaults.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

using namespace kalvo;
using kalvo::identity_testing::secretToolLookup;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// Sends this process's stdout and stderr to a file while it lives.
class OutputCapture {
public:
    // Redirects the descriptors rather than the stdio streams, so code that writes straight to
    // them is captured as well.
    explicit OutputCapture(const QString& path)
        : m_file(path)
    {
        m_file.open(QIODevice::ReadWrite | QIODevice::Truncate);
        // Empties the buffers first, so that earlier text still goes to the real output.
        std::fflush(stdout);
        std::fflush(stderr);
        // These duplicates are the way back to the real output, and a value other than -1 marks
        // the capture as active.
        m_stdout = dup(STDOUT_FILENO);
        m_stderr = dup(STDERR_FILENO);
        // Both streams share the file's single offset, so their writes follow each other instead
        // of overwriting.
        dup2(m_file.handle(), STDOUT_FILENO);
        dup2(m_file.handle(), STDERR_FILENO);
    }
    // A test that stops early still shows what it printed, with the known tokens masked.
    ~OutputCapture()
    {
        // After finish() the test has the output in hand and decides itself what to print.
        if (m_stdout < 0)
            return;
        // finish() restores stdout before it returns, so the masked text below reaches the real
        // output and not the file.
        QByteArray output = finish();
        for (const QByteArray& secret : secrets)
            output.replace(secret, "<token>");
        std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
    }

    // Ends the capture and returns everything written to the file. The restore must come first,
    // because it flushes text still buffered into the file. A second call restores nothing and
    // reads the same content again.
    QByteArray finish()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

    // Exact byte strings to mask when the test stops early. The test has to set them as it obtains
    // tokens, since nothing here can recognise a token by itself.
    std::vector<QByteArray> secrets;

private:
    void restore()
    {
        // Makes a repeated call harmless: finish() restores, and the destructor may follow.
        if (m_stdout < 0)
            return;
        // Must run while the descriptors still point at the file, or the last lines would escape
        // the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_stdout, STDOUT_FILENO);
        dup2(m_stderr, STDERR_FILENO);
        close(m_stdout);
        close(m_stderr);
        m_stdout = m_stderr = -1;
    }

    QFile m_file;
    int m_stdout = -1;
    int m_stderr = -1;
};

// Keeps each reported user id in order. A report without a user is stored as a null string, so it
// still counts as a call.
class RecordingAnalytics : public LoginAnalytics {
public:
    void recordSignedInUser(const std::optional<AISSDKUserInfo>& user) override
    {
        users.push_back(user ? user->id : QString());
    }
    void resetIdentity() override { ++resets; }
    std::vector<QString> users;
    int resets = 0;
};

// Holds the login window for LoginController without owning it. The QPointer turns null when the
// window is deleted, so view() and TearDown() never follow a stale pointer.
class WindowSlot : public LoginWindowStorage {
public:
    LoginWindowController* loginWindowController() override { return controller; }
    void setLoginWindowController(LoginWindowController* value) override { controller = value; }
    QPointer<LoginWindowController> controller;
};

// Fixture that replaces the login services with recorders. The services hold raw pointers to the
// members below and to the clients each test creates, so a test must install new services when it
// replaces its client.
class LoginWindowTest : public testing_support::TempDirTest {
protected:
    void TearDown() override
    {
        // Removes a window that the test left open; if the test deleted it, the slot is already
        // null.
        if (slot.controller)
            delete slot.controller.data();
        // The services point into this fixture and must not stay installed once it is gone.
        LoginController::setServices({});
    }

    // Installs the test's client and the recorders. The pointers are not owned, and the wrapper
    // may be null for tests that never reach a signed-in user.
    void useServices(AISSDKAPIClient* client, AISSDKAPIClientWrapper* wrapper)
    {
        LoginServices services;
        services.client = client;
        services.wrapper = wrapper;
        // The fake flags are shared, so a later network->change() in the test reaches the monitor
        // that the view created.
        services.makeReachability
            = [flags = network](QObject* queue) { return std::make_unique<Reachability>(flags, queue); };
        services.analytics = &analytics;
        services.windowStorage = &slot;
        services.presentAlert = [this](QWidget*, const QString& message, std::function<void()> done) {
            alerts.push_back(message);
            // Answers the alert from a later turn of the event loop, as a user's click would, so
            // the code that presented it returns before its completion runs.
            QTimer::singleShot(0, [done] { done(); });
        };
        LoginController::setServices(services);
    }

    // A configuration file naming the provider at `issuer` as the identity service.
    QString providerConfiguration(const QString& issuer) const
    {
        QFile file(path("config.rbappcfg"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral(
            R"({"identityService":{"backendURLs":{"authEndpoint":"%1","client_id":"kalvo-companion-test",)"
            R"("redirect_uri":"%1/callback","scope":"openid profile email offline_access kalvo-api"}}})")
                       .arg(issuer)
                       .toUtf8());
        // The file is flushed and closed as it goes out of scope here, before the caller can read
        // it by name.
        return file.fileName();
    }

    // Null while there is no window, so polls must test it before using the view.
    LoginViewController* view() const { return slot.controller ? slot.controller->contentViewController() : nullptr; }

    void showLogin()
    {
        // Each completion call appends one entry, so the size of results also reveals a login that
        // reports twice.
        LoginController::showLoginWindow(true, [this](bool success) { results.push_back(success); });
    }

    // The network as the login view's monitor sees it.
    std::shared_ptr<kalvo::testing::FakeFlagsSource> network = std::make_shared<kalvo::testing::FakeFlagsSource>();
    RecordingAnalytics analytics;
    WindowSlot slot;
    std::vector<QString> alerts;
    std::vector<bool> results;
};

// Saves beside the test binary rather than in the temporary directory, so the pictures outlive the
// run. The outcome of the save is ignored and cannot fail a test.
void saveScreenshot(QWidget* widget, const QString& name)
{
    const QString directory = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(directory);
    // Web content is composited apart and may come out blank; the window's own views do not.
    widget->grab().save(directory + QLatin1Char('/') + name);
}

using kalvo::identity_testing::submitLoginForm;

} // namespace

TEST_F(LoginWindowTest, WithoutIdentityServiceEverySignInEndsWithWrongConfiguration)
{
    AISSDKAPIClient::Dependencies dependencies;
    dependencies.keychain = std::make_shared<identity_testing::FakeKeychain>();
    dependencies.webLoginFactory = [](auto, auto, auto) -> GeneralAuth::WebViewController* { return nullptr; };
    // configure() is never called on this client, which is what must lead to the alert and the
    // failed result.
    AISSDKAPIClient unconfigured(dependencies);
    useServices(&unconfigured, nullptr);

    showLogin();
    // The completion comes through the event loop, after the alert has been answered.
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<bool> { false });
    EXPECT_EQ(alerts, std::vector<QString> { "Wrong Configuration" });
    EXPECT_TRUE(view()->signInButton()->isEnabled());
    EXPECT_FALSE(LoginController::isSignedIn());

    QMenu menu;
    // The data() value alone tells these items apart, as they share one text. Signed out, the
    // first two are hidden and 5040 is disabled, while 1 is no account item and so yields nullopt
    // instead of a verdict.
    for (int tag : { 5010, 5020, 5030, 5040, 1 }) {
        QAction* action = menu.addAction(QStringLiteral("item"));
        action->setData(tag);
    }
    LoginController::updateAccountMenuItems(&menu);
    EXPECT_FALSE(menu.actions()[0]->isVisible());
    EXPECT_FALSE(menu.actions()[1]->isVisible());
    EXPECT_EQ(LoginController::validateAccountMenuItem(menu.actions()[3]), false);
    EXPECT_EQ(LoginController::validateAccountMenuItem(menu.actions()[4]), std::nullopt);

    // Closing the window afterwards reports nothing more.
    slot.controller->close();
    // Gives a report posted by the close the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(LoginWindowTest, UnreachableNetworkWaitsForTryNow)
{
    AISSDKAPIClient::Dependencies dependencies;
    dependencies.keychain = std::make_shared<identity_testing::FakeKeychain>();
    // Counts the requests for a sign-in page; the factory returns null, so no page opens.
    int webLogins = 0;
    dependencies.webLoginFactory = [&](auto, auto, auto) -> GeneralAuth::WebViewController* {
        ++webLogins;
        return nullptr;
    };
    AISSDKAPIClient client(dependencies);
    client.configure(
        AISSDKAPIClientConfiguration::make({ "http://127.0.0.1:9", "c", "http://127.0.0.1:9/cb", "openid" }));
    useServices(&client, nullptr);
    // Up, but a connection would have to be made by hand first.
    network->flags = ReachabilityFlag::reachable | ReachabilityFlag::connectionRequired;

    showLogin();
    ASSERT_TRUE(waitUntil([&] { return view() && view()->signInButton()->isEnabled(); }));
    // isHidden() looks at the button's own state, whereas isVisible() would also be false because
    // of a hidden parent.
    EXPECT_FALSE(view()->signInButton()->isHidden());
    EXPECT_FALSE(view()->spinner()->isVisible());
    EXPECT_TRUE(view()->connectionDisabledView()->isVisible());
    // The login is held back rather than failed, so Try Now can still start it later.
    EXPECT_TRUE(view()->hasPendingAuthorization());
    saveScreenshot(slot.controller, QStringLiteral("login-unreachable.png"));

    view()->onTryNow(); // still unavailable: nothing
    // Lets a wrongly started sign-in show up before the counter is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(webLogins, 0);

    // From now on each change the monitor reports switches the views.
    network->change(ReachabilityFlag::reachable);
    ASSERT_TRUE(waitUntil([&] { return view()->contentView()->isVisible(); }));
    EXPECT_FALSE(view()->connectionDisabledView()->isVisible());
    network->change(0);
    ASSERT_TRUE(waitUntil([&] { return view()->connectionDisabledView()->isVisible(); }));
    EXPECT_FALSE(view()->contentView()->isVisible());
    // connectionOnDemand without connectionRequired counts as available, unlike the combination at
    // the start.
    network->change(ReachabilityFlag::reachable | ReachabilityFlag::connectionOnDemand);
    ASSERT_TRUE(waitUntil([&] { return view()->contentView()->isVisible(); }));
    view()->onTryNow();
    ASSERT_TRUE(waitUntil([&] { return webLogins == 1; }));
    // Starting the sign-in is not an outcome: the completion has not been called with either
    // value.
    EXPECT_TRUE(results.empty());
}

TEST_F(LoginWindowTest, SignsInAtTheProviderRestartsSilentlyAndSignsOut)
{
    // Declared outside the inner block, so that what the client and wrapper print while being
    // destroyed is captured and searched too.
    OutputCapture capture(path("output.log"));
    std::vector<QString> tokens;
    {
        Peer provider(QStringLiteral("identity/server.mjs"));
        ASSERT_TRUE(provider.isRunning());
        const QString issuer = QStringLiteral("http://127.0.0.1:%1").arg(provider.port());
        const NetworkConfigurationManager configuration(providerConfiguration(issuer));
        // Both clients use this one store, as two starts of the application would.
        platform::UserDefaults defaults(path("defaults.json"));
        platform::HttpClient http;
        const QString service = AISSDKCredentials::keychainService();
        // The Secret Service outlives a test run, and the item is keyed by host without the port.
        // A login left by an earlier run would be found here and could make the first start skip
        // the page.
        runTask(SecretServiceKeychain().remove(service, QStringLiteral("127.0.0.1")));

        int webLogins = 0;
        // Builds a client with the default dependencies apart from HTTP and defaults. The original
        // page factory is copied before it is replaced, so the counting version can call it
        // without calling itself.
        auto makeClient = [&] {
            auto dependencies = AISSDKAPIClient::defaultDependencies();
            dependencies.httpClient = &http;
            dependencies.userDefaults = &defaults;
            auto makeWebLogin = dependencies.webLoginFactory;
            dependencies.webLoginFactory = [&webLogins, makeWebLogin](auto endpoint, auto* client, auto handler) {
                ++webLogins;
                return makeWebLogin(std::move(endpoint), client, std::move(handler));
            };
            return std::make_unique<AISSDKAPIClient>(dependencies);
        };

        // First start: no stored login, the provider's page is shown and filled in.
        auto client = makeClient();
        auto wrapper = AISSDKAPIClientWrapper::make(configuration, *client);
        ASSERT_TRUE(wrapper);
        useServices(client.get(), wrapper.get());
        showLogin();
        ASSERT_TRUE(waitUntil([&] { return view() && view()->authorizationController(); }, std::chrono::seconds(30)));
        auto* web = dynamic_cast<AISSDKWebViewController*>(view()->authorizationController());
        ASSERT_TRUE(web);
        EXPECT_EQ(slot.controller->windowTitle(), "Sign In");
        EXPECT_EQ(slot.controller->size(), QSize(1080, 800));
        // The result is ignored, since this wait merely improves the screenshot; submitting the
        // form decides whether the page works.
        waitUntil([&] { return web->webView()->isVisible(); }, std::chrono::seconds(30));
        saveScreenshot(slot.controller, QStringLiteral("login-page.png"));
        if (!submitLoginForm(web->webView()->page(), QStringLiteral("ann"))) {
            saveScreenshot(slot.controller, QStringLiteral("login-page-failed.png"));
            // The query is dropped to keep the request's parameters out of the printed message.
            FAIL() << "no sign-in form at " << web->webView()->url().toString(QUrl::RemoveQuery).toStdString()
                   << (web->failedLabel()->isVisible() ? " (connection error shown)" : "");
        }
        saveScreenshot(slot.controller, QStringLiteral("login-page-submitted.png"));
        ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(results, std::vector<bool> { true });
        EXPECT_EQ(client->state(), AISSDKAPIClient::State::authorized);
        EXPECT_TRUE(LoginController::isSignedIn());
        // The recorded id equals the login name entered in the form.
        EXPECT_EQ(analytics.users, std::vector<QString> { "ann" });
        ASSERT_TRUE(wrapper->userInfo());
        EXPECT_EQ(wrapper->userInfo()->fullName(), "Ann Lee");
        ASSERT_TRUE(client->credentials() && client->credentials()->refreshToken);
        const auto user = AISSDKUserInfo(client->credentials()->jwt);
        ASSERT_TRUE(user.organization);
        EXPECT_EQ(user.organization->id, "org-1");
        // The order is fixed: access then refresh token of the first start at 0 and 1, those of
        // the restart at 2 and 3.
        tokens.push_back(client->credentials()->accessToken);
        tokens.push_back(*client->credentials()->refreshToken);
        // Set as soon as the tokens are known, so a failed assertion further down still prints
        // masked output.
        capture.secrets = { tokens[0].toUtf8(), tokens[1].toUtf8() };

        // The token set is in the Secret Service under the provider's host.
        const auto stored = secretToolLookup(service, QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(stored);
        const auto storedCredentials = platform::json::decode<AISSDKCredentials>(*stored);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both tokens on a mismatch.
        EXPECT_TRUE(storedCredentials.accessToken == tokens[0]);

        // The shell closes the window after a sign-in: no second report, neither from the close
        // nor from what it posted.
        bool closed = false;
        // Closes from inside the event loop, with the window as context, so the call is dropped if
        // the window goes first.
        QTimer::singleShot(0, slot.controller, [&] {
            slot.controller->close();
            closed = true;
        });
        ASSERT_TRUE(waitUntil([&] { return closed; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(results.size(), 1u);
        // Deleting the window clears the slot, so the next showLogin() starts without one.
        delete slot.controller.data();

        // Restart: a new client finds the stored login and renews it without the page.
        wrapper.reset();
        client = makeClient();
        wrapper = AISSDKAPIClientWrapper::make(configuration, *client);
        useServices(client.get(), wrapper.get());
        showLogin();
        ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }, std::chrono::seconds(30)));
        EXPECT_EQ(results[1], true);
        // Still 1 from the first start, which shows that the restart opened no page.
        EXPECT_EQ(webLogins, 1);
        EXPECT_EQ(client->state(), AISSDKAPIClient::State::authorized);
        ASSERT_TRUE(client->credentials() && client->credentials()->refreshToken);
        // A different access token shows that the login was renewed and not merely read back. The
        // plain comparison again keeps both tokens out of a failure message.
        EXPECT_FALSE(client->credentials()->accessToken == tokens[0]);
        tokens.push_back(client->credentials()->accessToken);
        tokens.push_back(*client->credentials()->refreshToken);
        capture.secrets = { tokens[0].toUtf8(), tokens[1].toUtf8(), tokens[2].toUtf8(), tokens[3].toUtf8() };
        // The provider's own counters confirm the path: one code exchange for the first sign-in
        // and one refresh for the restart.
        const auto counts = runTask(http.send(platform::HttpRequest::get(provider.url("/__counts")))).json();
        EXPECT_EQ(counts["authorization_code"], 1);
        EXPECT_EQ(counts["refresh_token"], 1);

        // Sign-out removes the keychain item.
        bool signedOut = false;
        // adapt() turns the client's result into application types, and completeSignOut() then
        // reports the outcome and resets the analytics identity.
        client->signOut(AISSDKAPIClientWrapper::adapt([&](auto, std::optional<GeneralAuthError> error) {
            LoginController::completeSignOut(error, [&](bool done, auto) { signedOut = done; });
        }));
        ASSERT_TRUE(waitUntil([&] { return signedOut; }));
        EXPECT_EQ(analytics.resets, 1);
        EXPECT_FALSE(LoginController::isSignedIn());
        EXPECT_FALSE(secretToolLookup(service, QStringLiteral("127.0.0.1")));

        // The provider's own output is part of the run's output.
        const QByteArray providerOutput = provider.output();
        // Written while stdout is still redirected, which puts the provider's output into the file
        // that is searched below.
        std::fwrite(providerOutput.constData(), 1, size_t(providerOutput.size()), stdout);
    }

    // No token appears in anything the run printed.
    const QByteArray output = capture.finish();
    // Collected in a flag, so that a failure reports the fact without printing the token or the
    // output.
    bool leaked = false;
    for (const QString& token : tokens)
        leaked = leaked || output.contains(token.toUtf8());
    EXPECT_FALSE(leaked) << "a token was printed";
    // Guards the search itself: an empty capture would contain no token either.
    EXPECT_TRUE(output.contains("AISSDK: [")) << "the login result line is missing";
    // The capture has ended, so this reaches the real output, and only when no token was found.
    if (!leaked)
        std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
}

// At the real provider: the user refusing the sign-in (its cancel link redirects with
// error=access_denied) is a failed login with its alert; the Sign In button then starts a sign-in
// that reports to the same completion, and a desktop without a Secret Service still signs the
// user in for this run and says why the next start asks again.
TEST_F(LoginWindowTest, RefusedConsentFailsTheLoginAndAMissingKeyringIsTold)
{
    Peer provider(QStringLiteral("identity/server.mjs"));
    ASSERT_TRUE(provider.isRunning());
    const QString issuer = QStringLiteral("http://127.0.0.1:%1").arg(provider.port());
    const NetworkConfigurationManager configuration(providerConfiguration(issuer));
    platform::UserDefaults defaults(path("defaults.json"));
    platform::HttpClient http;

    // No Secret Service: nothing can be read or written.
    class NoSecretService : public KeychainStore {
    public:
        // Reports a failed read, which differs from a successful read that finds no item.
        QCoro::Task<ReadResult> read(QString, QString) override { co_return ReadResult { ReadStatus::failed, {} }; }
        QCoro::Task<bool> write(QString, QString, QByteArray) override { co_return false; }
        QCoro::Task<bool> remove(QString, QString) override { co_return false; }
    };
    auto dependencies = AISSDKAPIClient::defaultDependencies();
    dependencies.httpClient = &http;
    dependencies.userDefaults = &defaults;
    dependencies.keychain = std::make_shared<NoSecretService>();
    auto client = std::make_unique<AISSDKAPIClient>(dependencies);
    auto wrapper = AISSDKAPIClientWrapper::make(configuration, *client);
    ASSERT_TRUE(wrapper);
    useServices(client.get(), wrapper.get());

    // Waits for the sign-in page and returns null on a timeout. The caller asserts, because
    // ASSERT_TRUE cannot be used in a function that returns a value.
    auto webLogin = [&]() -> AISSDKWebViewController* {
        if (!waitUntil([&] { return view() && view()->authorizationController(); }, std::chrono::seconds(30)))
            return nullptr;
        return dynamic_cast<AISSDKWebViewController*>(view()->authorizationController());
    };

    showLogin();
    auto* web = webLogin();
    ASSERT_TRUE(web);
    bool clicked = false;
    // Repeats until the link exists, as the page may still be loading. The script returns true
    // only after clicking, which ends the loop, so the link is not clicked again.
    waitUntil(
        [&] {
            bool answered = false;
            web->webView()->page()->runJavaScript(
                QStringLiteral("(() => { const a = document.querySelector('a[href$=\"/abort\"]');"
                               " if (!a) return false; a.click(); return true; })()"),
                [&](const QVariant& result) {
                    clicked = result.toBool();
                    answered = true;
                });
            // runJavaScript() answers later through the event loop, so each attempt waits for its
            // own reply.
            waitUntil([&] { return answered; }, std::chrono::seconds(5));
            return clicked;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(clicked) << "no cancel link on the provider's page";
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(results, std::vector<bool> { false });
    // Must stop on a wrong count, since the next line indexes the list.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Internal Error: The sign-in was refused (access_denied).");
    EXPECT_EQ(client->state(), AISSDKAPIClient::State::notAuthorized);
    EXPECT_TRUE(view()->signInButton()->isVisible());

    // Signing in again from the window's own button works as a first sign-in would, here without
    // a keychain: the user is told the sign-in is not kept.
    view()->signInButton()->click();
    web = webLogin();
    ASSERT_TRUE(web);
    ASSERT_TRUE(submitLoginForm(web->webView()->page(), QStringLiteral("ann")));
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(results[1], true);
    // This second alert accompanies a successful login: the user is signed in but has to be told.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1], LoginViewController::sessionNotKeptMessage());
    EXPECT_EQ(client->state(), AISSDKAPIClient::State::authorized);
    EXPECT_TRUE(LoginController::isSignedIn());
    ASSERT_TRUE(wrapper->userInfo());
    EXPECT_EQ(wrapper->userInfo()->fullName(), "Ann Lee");
    // The credentials live in memory alone, although the state is authorized.
    EXPECT_FALSE(client->credentialStore().isPersisted());
}

// The identity service unreachable at first: the connection-error page shows its whole text at
// any window size, and its retry loads the page once the service answers.
TEST(LoginWebView, ConnectionErrorShowsItsWholeTextAndRetries)
{
    // Port 0 lets the system choose a free port. Closing the server leaves a known address where
    // connections are refused until the service below takes it over.
    QTcpServer reserved;
    ASSERT_TRUE(reserved.listen(QHostAddress::LocalHost, 0));
    const quint16 port = reserved.serverPort();
    reserved.close();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    auto endpoint = std::make_shared<AISSDKCallbackEndpoint>(base + QStringLiteral("/connect/authorize/callback"),
        QUrl(base + QStringLiteral("/callback")), QStringLiteral("verifier"), QStringLiteral("state"));
    // No client and an empty handler are enough, because the test never gets as far as a callback.
    AISSDKWebViewController web(endpoint, nullptr, [](auto, auto) {});
    web.resize(1080, 800);
    // A widget that was not shown reports its children as invisible, so the waits below depend on
    // this.
    web.show();
    ASSERT_TRUE(waitUntil([&] { return web.failedLabel()->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(web.retryButton()->isVisible());
    // The narrow size is the harder one, as the text wraps onto more lines and needs more height.
    for (const QSize size : { QSize(1080, 800), QSize(480, 360) }) {
        web.resize(size);
        QLabel* label = web.failedLabel();
        // heightForWidth() gives the height that the wrapped text needs at the label's present
        // width.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "the text is cut off";
        EXPECT_TRUE(web.rect().contains(label->geometry()));
        // The text must end above the button, so the two cannot overlap.
        EXPECT_LT(label->geometry().bottom(), web.retryButton()->geometry().top());
        EXPECT_TRUE(web.rect().contains(web.retryButton()->geometry()));
    }
    saveScreenshot(&web, QStringLiteral("login-connection-error.png"));

    // The service comes back: the retry shows its page.
    QTcpServer service;
    // Takes the same port again, so the address that failed now answers.
    ASSERT_TRUE(service.listen(QHostAddress::LocalHost, port));
    QObject::connect(&service, &QTcpServer::newConnection, &service, [&service] {
        // One signal may stand for several waiting connections, so all of them are taken.
        while (QTcpSocket* socket = service.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // The request is read but not examined: whatever path is asked for gets the same
                // page.
                socket->readAll();
                const QByteArray page = "<html><body><form><input name=login></form></body></html>";
                // The length is computed from the page, 57 bytes here, so editing the page cannot
                // leave a wrong header.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                    + QByteArray::number(page.size()) + "\r\n\r\n" + page);
                // Closes once the pending bytes are written, so the page is not cut short.
                socket->disconnectFromHost();
            });
        }
    });
    web.retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return web.webView()->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(web.failedLabel()->isVisible());
    EXPECT_FALSE(web.retryButton()->isVisible());
}
