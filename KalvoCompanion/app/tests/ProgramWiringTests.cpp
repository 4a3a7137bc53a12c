// The program put together from a configuration file: signing in at a local identity provider
// starts the companion account against a local backend with the signed-in user's token, and
// signing out takes it back. The built program is also run with such a file.
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/identity/AISSDKCredentials.h"
#include "KalvoCompanion/account/identity/AISSDKWebViewController.h"
#include "KalvoCompanion/account/identity/LoginController.h"
#include "KalvoCompanion/account/identity/LoginViewController.h"
#include "KalvoCompanion/account/identity/LoginWindowController.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "KalvoCompanion/account/identity/SecretServiceKeychain.h"
#include "KalvoCompanion/account/identity/tests/LoginForm.h"
#include "KalvoCompanion/app/ProgramWindowFactory.h"
#include "KalvoCompanion/app/ProgramWiring.h"
#include "KalvoCompanion/app/tests/ProgramTestSupport.h"
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/StatusBarMenu.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/lists/DigitalTwinWebWindowHost.h"
#include "KalvoCompanion/sessions/CloudKitManager.h"
#include "KalvoCompanion/sessions/CryptoHelper.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/shell/services/AnalyticsManager.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "KalvoCompanion/window/MentorLiveSession.h"
#include "platform/core/UserDefaults.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/ProgramFolders.h"
#include "testing/TempDir.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

using kalvo::identity_testing::submitLoginForm;

class ProgramWiringTest : public testing_support::TempDirTest { };

TEST_F(ProgramWiringTest, SignsInStartsTheAccountAgainstTheConfiguredBackendAndSignsOut)
{
    Peer identity(QStringLiteral("identity/server.mjs"));
    Peer backend(QStringLiteral("backend/server.py"));
    ASSERT_TRUE(identity.isRunning() && backend.isRunning());
    qputenv("KALVO_CONFIG",
        writeConfiguration(path("config.rbappcfg"), identity, backend, QStringLiteral("localhost")).toUtf8());
    runTask(SecretServiceKeychain().remove(AISSDKCredentials::keychainService(), QStringLiteral("localhost")));

    // The product API has no entry in the file; its built-in override points at the peer too.
    qputenv("KALVO_PRODUCT_API_URL", backend.url(QStringLiteral("/")).toString().toUtf8());

    ProgramWiring wiring;
    const QUrl backendURL = backend.url(QStringLiteral("/"));
    EXPECT_EQ(wiring.configuration().companionAPIBaseURL, backendURL);
    EXPECT_EQ(MentorAPIManager::shared().environment().baseURL, backendURL);
    EXPECT_EQ(
        SessionSocketIOClient::socketURL(), QUrl(QStringLiteral("ws://127.0.0.1:%1/socket/").arg(backend.port())));
    EXPECT_TRUE(LoginController::wrapper()) << "the configured identity service makes the client";

    std::vector<QString> alerts;
    int terminations = 0;
    AppDelegateServices services;
    services.application.terminate = [&] { ++terminations; };
    services.application.presentAlert = [&](const Alert& alert, QWidget*, bool, std::function<void(int)> done) {
        alerts.push_back(alert.messageText);
        done(alertSecondButtonReturn);
    };
    wiring.compose(services);
    for (void* service : { (void*)services.menu, (void*)services.windowManager, (void*)services.loginController,
             (void*)services.identity, (void*)services.mentorAPIManager, (void*)services.downloadManager,
             (void*)services.updater })
        ASSERT_TRUE(service);

    AppDelegate delegate(services, UserDefaultsHandler::shared());
    QAction checkForUpdates;
    delegate.setCheckForUpdatesMenuItem(&checkForUpdates);
    delegate.applicationWillFinishLaunching();
    ASSERT_TRUE(wiring.statusBarMenu() && wiring.statusBarMenu()->statusBarItem());
    EXPECT_FALSE(wiring.statusBarMenu()->statusBarItem()->icon().isNull());
    EXPECT_TRUE(wiring.statusBarMenu()->statusBarItem()->isVisible());

    // A link that arrives signed out waits for the sign-in.
    delegate.openURLs({ QStringLiteral("kalvo-companion://companion/add/mentor-1") });
    ASSERT_TRUE(delegate.pendingDeepLinks());

    delegate.applicationDidFinishLaunching();
    auto loginView = [&]() -> LoginViewController* {
        auto* window = wiring.windows().loginWindowController();
        return window ? window->contentViewController() : nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return loginView() && loginView()->authorizationController(); }, 30s));
    auto* web = dynamic_cast<AISSDKWebViewController*>(loginView()->authorizationController());
    ASSERT_TRUE(web);
    ASSERT_TRUE(submitLoginForm(web->webView()->page(), QStringLiteral("ann")))
        << web->webView()->url().toString(QUrl::RemoveQuery).toStdString();

    // The login's success starts the account: the user is fetched with the provider's token,
    // the login window goes, and the held link is handed to the companion manager.
    platform::HttpClient http;
    ASSERT_TRUE(waitUntil([&] { return !requestsTo(http, backend, QStringLiteral("/v1/users/current")).empty(); }, 60s))
        << "alerts: " << alerts.size();
    EXPECT_TRUE(services.loginController->isSignedIn());
    const auto credentials = LoginController::client().credentials();
    ASSERT_TRUE(credentials);
    const auto userRequest = requestsTo(http, backend, QStringLiteral("/v1/users/current")).front();
    EXPECT_EQ(QString::fromStdString(userRequest["headers"].value("Authorization", "")),
        QStringLiteral("Bearer ") + credentials->accessToken);
    ASSERT_TRUE(waitUntil([&] { return !delegate.pendingDeepLinks(); }, 30s));
    EXPECT_TRUE(
        waitUntil([&] { return !requestsTo(http, backend, QStringLiteral("/v2/mentors/mentor-1")).empty(); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return MentorAPIManager::shared().currentUser.has_value(); }, 30s));
    EXPECT_EQ(MentorAPIManager::shared().currentUser->id, QStringLiteral("user-1"));
    EXPECT_TRUE(waitUntil([&] { return !wiring.windows().loginWindowController(); }, 10s));
    EXPECT_TRUE(alerts.empty()) << alerts.front().toStdString();
    EXPECT_EQ(terminations, 0);

    // The windows of the signed-in user: the companion's, one she wrote a text in, the digital
    // twin's page (in its own process, as the companion menu opens it).
    LiveMentorViewController* companion = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto* window = WindowManager::shared().mentorWindowController();
            companion = window ? dynamic_cast<LiveMentorViewController*>(window->mentorViewController()) : nullptr;
            return companion && companion->liveSession();
        },
        30s));
    companion->liveSession()->showTextOutputWindow(QStringLiteral("Notes for Ada"));
    auto writerWindow = [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->windowTitle() == QLatin1String("Notes for Ada"))
                return true;
        return false;
    };
    ASSERT_TRUE(writerWindow());
    DigitalTwinWebWindowHost::shared().setPageProgram(QStringLiteral(KALVO_PROGRAM));
    ASSERT_TRUE(showDigitalTwinWebWindow());
    ASSERT_TRUE(DigitalTwinWebWindowHost::shared().pageProcess());
    const qint64 twinPage = DigitalTwinWebWindowHost::shared().pageProcess()->processId();

    // Signing out forgets the login, closes every window of the user (the twin's page ends with
    // its process, and what it kept with it) and asks for a new login.
    delegate.performSignOut();
    ASSERT_TRUE(waitUntil([&] { return loginView() != nullptr; }, 30s));
    EXPECT_FALSE(services.loginController->isSignedIn());
    EXPECT_FALSE(LoginController::client().credentials());
    EXPECT_FALSE(WindowManager::shared().mentorWindowController());
    EXPECT_TRUE(waitUntil([&] { return !writerWindow(); }, 10s)) << "the companion's writer window stays";
    EXPECT_FALSE(digitalTwinWebWindowProvider().isOpen()) << "the digital twin's page stays";
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(twinPage)); }, 20s));

    // Quitting stores the download queue; the next start finds the same companions waiting.
    delegate.applicationWillTerminate();
    const auto saved = wiring.downloadQueue().queue();
    const auto next = MentorDownloadManager::create({});
    ASSERT_EQ(next->queue().size(), saved.size());
    for (size_t i = 0; i < next->queue().size(); ++i)
        EXPECT_EQ(next->queue()[i]->id().toStdString(), saved[i]["details"]["mentorId"].get<std::string>());

    // "Check for Updates" reaches the updater, which says plainly that this file names no feed.
    const size_t shown = alerts.size();
    checkForUpdates.trigger();
    ASSERT_TRUE(waitUntil([&] { return alerts.size() > shown; }));
    EXPECT_EQ(alerts.back(), "Updates are not available");
}

// A deployment names its analytics key and endpoint and its sealed settings in the configuration
// file; the built-in file leaves them empty, so nothing is sent and nothing can be opened.
TEST_F(ProgramWiringTest, AnalyticsAndSealedSettingsTakeTheirKeysFromTheConfiguration)
{
    Peer backend(QStringLiteral("backend/server.py"));
    ASSERT_TRUE(backend.isRunning());
    const QString sealingKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    const QString sealed = CryptoHelper::encrypt(
        R"({"api_url":"https://llm.example/","api_key":"llm-key","deployment_name":"gpt"})", sealingKey);
    QFile file(path("deployment.rbappcfg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        QStringLiteral(R"({"analytics":{"apiKey":"0123456789abcdef0123456789abcdef","endpoint":"%1"},)"
                       R"("sealedSettings":{"key":"%2","records":[{"key":"externalLLMConnectionInfo","value":"%3"}]}})")
            .arg(backend.url(QStringLiteral("/analytics/batch")).toString(), sealingKey, sealed)
            .toUtf8());
    file.close();

    const auto configuration = ProgramConfiguration::load(NetworkConfigurationManager(file.fileName()));
    EXPECT_EQ(configuration.analytics.apiKey, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(configuration.analytics.endpoint, backend.url(QStringLiteral("/analytics/batch")));
    ASSERT_TRUE(configuration.sealedSettingsSource);

    AnalyticsManager analytics(configuration.analytics);
    analytics.track(AnalyticsManager::Event::callSessionStarted);
    analytics.analyticsClient().flush();
    platform::HttpClient http;
    platform::json::Json batches;
    ASSERT_TRUE(waitUntil(
        [&] {
            batches = runTask(http.send(platform::HttpRequest::get(backend.url(QStringLiteral("/analytics/batches")))))
                          .json();
            return !batches.empty();
        },
        20s));
    EXPECT_EQ(batches[0].value("api_key", ""), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(batches[0].dump().find("call_session_started") != std::string::npos);

    CloudKitManager sealedSettings(configuration.sealedSettingsSource, configuration.sealingKey);
    runTask(sealedSettings.fetchSecretValues(1));
    ASSERT_TRUE(sealedSettings.azureCredentials);
    EXPECT_EQ(sealedSettings.azureCredentials->apiKey, "llm-key");

    const auto builtIn = ProgramConfiguration::load(NetworkConfigurationManager(
        QStringLiteral(KALVO_SOURCE_DIR "/KalvoCompanion/resources/config/config.rbappcfg")));
    EXPECT_TRUE(builtIn.analytics.apiKey.isEmpty());
    EXPECT_TRUE(builtIn.analytics.endpoint.isEmpty());
    EXPECT_FALSE(builtIn.sealedSettingsSource);
}

// The call servers come from the deployment's file, the TURN credential with them; a host that
// would change the server URLs is refused and the built-in file names none.
TEST_F(ProgramWiringTest, CallServersAndTheTurnCredentialComeFromTheConfiguration)
{
    using Servers = std::vector<WebRTCClient::IceServer>;
    const Servers both { { { "stun:turn.example.net:3478" }, {}, {} },
        { { "turn:turn.example.net:3478" }, "rbuser", "c0nf!gured-secret-24char" } };
    const struct {
        const char* callServers;
        Servers expected;
    } cases[] = {
        { R"({"host":"turn.example.net","turnCredential":"c0nf!gured-secret-24char"})", both },
        { R"({"host":"turn.example.net"})", { both[0] } },
        { R"({"host":"turn.example.net:1?transport=tcp","turnCredential":"x"})", {} },
        { R"({"host":"-bad","turnCredential":"x"})", {} },
        { R"({"turnCredential":"x"})", {} },
    };
    for (const auto& row : cases) {
        QFile file(path("calls.rbappcfg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(R"({"callServers":)") + row.callServers + "}");
        file.close();
        const auto configuration = ProgramConfiguration::load(NetworkConfigurationManager(file.fileName()));
        EXPECT_EQ(configuration.callIceServers, row.expected) << row.callServers;
    }
    const auto builtIn = ProgramConfiguration::load(NetworkConfigurationManager(
        QStringLiteral(KALVO_SOURCE_DIR "/KalvoCompanion/resources/config/config.rbappcfg")));
    EXPECT_TRUE(builtIn.callIceServers.empty());
}

// The updater reads the feed the deployment's file names; the built-in file names none.
TEST_F(ProgramWiringTest, TheUpdateFeedComesFromTheConfiguration)
{
    const struct {
        const char* pitch;
        std::optional<QUrl> expected;
    } cases[] = {
        { R"({"autoupdateURL":"https://updates.example/feed.json"})", QUrl("https://updates.example/feed.json") },
        { R"({"autoupdateURL":"http://127.0.0.1:8080/updates/feed.json"})",
            QUrl("http://127.0.0.1:8080/updates/feed.json") },
        { R"({"autoupdateURL":""})", std::nullopt },
        { R"({"autoupdateURL":"file:///tmp/feed.json"})", std::nullopt },
        { R"({"autoupdateURL":"https:///feed.json"})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (const auto& row : cases) {
        QFile file(path("updates.rbappcfg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(R"({"pitch":)") + row.pitch + "}");
        file.close();
        const auto configuration = ProgramConfiguration::load(NetworkConfigurationManager(file.fileName()));
        EXPECT_EQ(configuration.updateFeedURL, row.expected) << row.pitch;
    }
    const auto builtIn = ProgramConfiguration::load(NetworkConfigurationManager(
        QStringLiteral(KALVO_SOURCE_DIR "/KalvoCompanion/resources/config/config.rbappcfg")));
    EXPECT_FALSE(builtIn.updateFeedURL);
}

// A companion picked from the status menu replaces the shown one without a slide: the menu
// clears the direction of the next change on the program's own companion window.
TEST_F(ProgramWiringTest, ACompanionPickedFromTheStatusMenuDoesNotSlide)
{
    WindowManager::Dependencies dependencies;
    dependencies.factory = std::make_shared<ProgramWindowFactory>(ProgramWindowEnvironment::Dependencies {});
    platform::UserDefaults defaults(path("defaults.json"));
    dependencies.userDefaults = &defaults;
    WindowManager manager(std::move(dependencies));
    WindowManagerAdapter windows(manager);
    manager.showMentorWindow();
    auto* window = manager.mentorWindowController();
    ASSERT_TRUE(window && window->mentorViewController());
    auto& direction = window->mentorViewController()->mentorChangeAnimationDirection;
    direction = MentorViewController::AnimationDirection::forward;

    StatusMenuWindowManager& fromTheMenu = windows;
    fromTheMenu.clearMentorChangeAnimationDirection();
    EXPECT_FALSE(direction.has_value());
    manager.closeAllWindows();
}

// The built program with such a file: its login window comes up, and it quits cleanly on SIGTERM
// once its web engine runs, storing the download queue.
TEST_F(ProgramWiringTest, TheProgramStartsWithTheConfiguredServicesAndQuitsCleanly)
{
    const auto xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    const auto xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
    if (xwininfo.isEmpty() || xprop.isEmpty())
        GTEST_SKIP() << "needs xwininfo and xprop (scripts/setup installs them)";
    Peer identity(QStringLiteral("identity/server.mjs"));
    Peer backend(QStringLiteral("backend/server.py"));
    ASSERT_TRUE(identity.isRunning() && backend.isRunning());

    // Private folders: an instance running elsewhere must not take the start over.
    auto environment = QProcessEnvironment::systemEnvironment();
    testing_support::usePrivateFolders(environment, path());
    environment.insert(QStringLiteral("KALVO_CONFIG"),
        writeConfiguration(path("config.rbappcfg"), identity, backend, QStringLiteral("127.0.0.2")));
    environment.insert(QStringLiteral("KALVO_PRODUCT_API_URL"), backend.url(QStringLiteral("/")).toString());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(KALVO_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());

    auto windowTree = [&] {
        QProcess info;
        info.start(xwininfo, { QStringLiteral("-root"), QStringLiteral("-tree") });
        info.waitForFinished(10000);
        return QString::fromLocal8Bit(info.readAllStandardOutput());
    };
    // This program's login window: other tests show theirs on the same display.
    auto ownedByProgram = [&](const QString& windowId) {
        QProcess property;
        property.start(xprop, { QStringLiteral("-id"), windowId, QStringLiteral("_NET_WM_PID") });
        property.waitForFinished(10000);
        return QString::fromLocal8Bit(property.readAllStandardOutput())
            .trimmed()
            .endsWith(QStringLiteral("= %1").arg(program.processId()));
    };
    auto showsLogin = [&] {
        for (const auto& line : windowTree().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("\"Sign In\"")) && line.contains(QStringLiteral("(\"KalvoCompanion\""))
                && ownedByProgram(line.trimmed().section(QLatin1Char(' '), 0, 0)))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(showsLogin, 30s)) << program.readAll().toStdString();

    // The four media libraries are loaded with the program, though it calls none of them.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    for (const char* library :
        { "/libBlendora.so", "/libOrbiskCorvex.so", "/libOrbiskGreenscreen.so", "/libZVKCaptureDevicesExtension.so" })
        EXPECT_TRUE(mapped.contains(library)) << library;

    // Once the web engine runs (its helper processes are children of the program), a SIGTERM
    // must still end the program through its own termination steps.
    const QString children = QStringLiteral("/proc/%1/task/%1/children").arg(program.processId());
    EXPECT_TRUE(waitUntil(
        [&] {
            QFile file(children);
            return file.open(QIODevice::ReadOnly) && !file.readAll().trimmed().isEmpty();
        },
        30s));
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000)) << program.readAll().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
    QFile defaults(path(QStringLiteral("config/com.orbisk.KalvoCompanion/UserDefaults.json")));
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    EXPECT_TRUE(defaults.readAll().contains("\"mentorQueue\""));
}

} // namespace
} // namespace kalvo
