#include "ProgramWiring.h"

#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/identity/AISSDKWrappers.h"
#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"
#include "KalvoCompanion/account/identity/LoginController.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/StatusBarMenu.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/capture/CaptureDevicesManager.h"
#include "KalvoCompanion/lists/DigitalTwinWebWindow.h"
#include "KalvoCompanion/sessions/CloudKitManager.h"
#include "KalvoCompanion/sessions/CloudKitWebServicesSource.h"
#include "KalvoCompanion/sessions/ConfigurationSecretSource.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/shell/services/AnalyticsManager.h"
#include "KalvoCompanion/shell/services/IdleModeObserver.h"
#include "KalvoCompanion/shell/services/IdleSettings.h"
#include "KalvoCompanion/window/CompanionWindow.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "ProgramWindowFactory.h"
#include "platform/core/Logger.h"
#include "platform/net/HttpClient.h"

#include <QApplication>
#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>

namespace kalvo {

namespace {

// The session socket lives on the companion backend's host: "wss://<host>/socket/" ("ws" for a
// plain-http backend, as local servers are).
QUrl sessionSocketURL(const QUrl& backend)
{
    QUrl url;
    url.setScheme(backend.scheme() == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
    url.setHost(backend.host());
    url.setPort(backend.port());
    url.setPath(QStringLiteral("/socket/"));
    return url;
}

} // namespace

// The status menu as the delegate drives it.
class ProgramWiring::StatusItem : public StatusBarMenuInterface {
public:
    explicit StatusItem(StatusBarMenu& menu)
        : m_menu(menu)
    {
    }
    // A tray icon, unlike a menu bar item, shows only when asked to.
    void configureStatusItem() override
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            platform::Logger("StatusBarMenu")
                .logError(QStringLiteral("No system tray is running: the status item is not visible"));
        m_menu.configureStatusItem();
        m_menu.statusBarItem()->show();
    }
    void buildMenu() override { m_menu.buildMenu(); }
    QMenu* statusMenu() const override { return m_menu.menu(); }

private:
    StatusBarMenu& m_menu;
};

ProgramWiring::ProgramWiring()
    : m_configuration(ProgramConfiguration::load(NetworkConfigurationManager::shared()))
{
    // The idle observer follows the settings for the whole run, past this object's life.
    static PublishedIdleSettings<SettingsManager> idleSettings(SettingsManager::shared());
    IdleModeObserver::setSharedSettings(&idleSettings);

    // Analytics and the sealed settings take their keys from the configuration file; without
    // them analytics sends nothing and the sealed settings cannot be opened.
    AnalyticsManager::setSharedServiceSettings(m_configuration.analytics);
    m_analytics = std::make_unique<AnalyticsAdapter>(AnalyticsManager::shared());
    if (m_configuration.sealedSettingsSource)
        CloudKitManager::configureShared(m_configuration.sealedSettingsSource, m_configuration.sealingKey);
    m_credentials = std::make_unique<AISSDKCredentialsProvider>(LoginController::client());
    // The queue restores what was waiting at the last quit; the delegate starts it. The companion
    // window reports to it, so it exists before the window manager.
    m_downloads = std::make_unique<DownloadQueueAdapter>(MentorAPIManager::shared());

    // The microphone is opened once the capture-device manager grants it.
    AudioEngine::configureSharedAccessRequest(
        [] { return CaptureDevicesManager::shared().requestAccess(CaptureDevicesManager::MediaType::audio); });
    configureWindowManager();
    m_windows = std::make_unique<WindowManagerAdapter>(WindowManager::shared());

    LoginServices login;
    login.analytics = m_analytics.get();
    login.windowStorage = m_windows.get();
    LoginController::setServices(std::move(login));

    configureBackend();
    SessionSocketIOClient::setSocketURL(sessionSocketURL(m_configuration.companionAPIBaseURL));

    // The windows outlive the event loop in the window manager, which lets them go only from
    // the loop: quitting closes them while the application still runs.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &m_lifetime, [] { closeWindowsForQuit(); });
}

void ProgramWiring::closeWindowsForQuit(std::chrono::milliseconds grace)
{
    // A companion session ends as the user's end does, and the avatar's threads stop before the
    // libraries they read images with are unloaded at exit.
    WindowManager::shared().closeAllWindows();
    // Sessions close their sockets in the loop: a short turn of it lets the closing frames go out
    // (deferred deletions run right after this notice).
    QEventLoop loop;
    QTimer::singleShot(grace, &loop, &QEventLoop::quit);
    loop.exec();
}

ProgramWiring::~ProgramWiring()
{
    // The shared services outlive this object: take back what points into it.
    LoginController::setServices({});
    auto& environment = MentorAPIManager::shared().environment();
    environment.credentials = nullptr;
    environment.analytics = nullptr;
    environment.downloads = nullptr;
    environment.detachCompanionWindow = nullptr;
}

void ProgramWiring::configureWindowManager()
{
    WindowManager::Dependencies dependencies;
    ProgramWindowEnvironment::Dependencies companion;
    companion.credentials = m_credentials.get();
    companion.downloads = m_downloads.get();
    // The companion window follows the queue: progress over the avatar, the finished companion.
    companion.downloadManager = &m_downloads->manager();
    companion.isVeyraModeActive = [] { return &WindowManager::shared().state().isVeyraModeActive; };
    companion.veyraDevices = [] { return VeyraDeviceManager::shared().state().veyraDevices.value(); };
    companion.showContactsWindow = [] { WindowManager::shared().showContactsWindow(); };
    companion.companionMenuState = [] {
        auto& state = WindowManager::shared().state();
        CompanionMenuViewModel::Dependencies menu;
        menu.isVeyraModeActive = &state.isVeyraModeActive;
        menu.isVeyraScreenConnected = &state.isVeyraScreenConnected;
        return menu;
    };
    auto& menu = companion.companionMenuActions;
    menu.showSettings = [] { WindowManager::shared().showSettingsWindow(); };
    menu.isVeyraModeActive = [] { return WindowManager::shared().state().isVeyraModeActive.value(); };
    menu.showCompanionOnDesktop = [] { WindowManager::shared().showCompanionOnDesktop(); };
    menu.activateVeyraMode = [] { WindowManager::shared().activateVeyraModeIfReady(); };
    menu.performSignOut = [] {
        if (auto* delegate = AppDelegate::current())
            delegate->performSignOut();
    };
    companion.callIceServers = m_configuration.callIceServers;
    companion.showIncomingCall
        = [](const WebRTCSocketClient::User& from, IncomingCallController::ResolveCallHandler handler) {
              WindowManager::shared().showIncomingCall(from, std::move(handler));
          };
    companion.closeIncomingCallWindow = [](std::optional<IncomingCallController::Result> result) {
        WindowManager::shared().closeIncomingCallWindow(result);
    };
    // The signed-in user calls under their identity id and full name.
    const CredentialsProvider* credentials = m_credentials.get();
    companion.callerInfo = [credentials]() -> std::optional<WebRTCSocketClient::User> {
        const auto current = credentials ? credentials->credentials() : std::nullopt;
        if (!current || !current->userId)
            return std::nullopt;
        AISSDKAPIClientWrapper* wrapper = LoginController::wrapper();
        const auto user = wrapper ? wrapper->userInfo() : nullptr;
        return WebRTCSocketClient::User { *current->userId, user ? user->fullName() : QString(), std::nullopt };
    };
    dependencies.factory = std::make_shared<ProgramWindowFactory>(std::move(companion));
    // On the 3D display the companion window is hidden: alerts go to the notch panel then.
    CompanionWindow::installAlertHosting({ [] { return WindowManager::shared().state().isVeyraModeActive(); },
        []() -> QWidget* {
            DynamicIsland* panel = WindowManager::shared().dynamicIslandWindowController();
            return panel ? panel->window() : nullptr;
        } });
    // Displays and the 3D display accessory are followed for the whole run.
    static UserDefaultsVeyraAcceptance veyraAcceptance;
    dependencies.displayManager = &DisplayMonitorManager::shared();
    dependencies.veyraDeviceManager = &VeyraDeviceManager::shared();
    dependencies.veyraAcceptance = &veyraAcceptance;
    auto& services = dependencies.services;
    AnalyticsAdapter* analytics = m_analytics.get();
    services.setUserProperty
        = [analytics](const QString& name, const QVariant& value) { analytics->setUserProperty(name, value); };
    services.startIdleObserver = [] { IdleModeObserver::shared().start(); };
    services.stopIdleObserver = [] { IdleModeObserver::shared().stop(); };
    services.setIdleModeActive = [](bool active) { IdleModeObserver::shared().setIdleModeActive(active); };
    services.currentUser = []() -> std::optional<WindowManagerServices::CurrentUser> {
        const auto& user = MentorAPIManager::shared().currentUser;
        if (!user)
            return std::nullopt;
        return WindowManagerServices::CurrentUser { user->mentorId };
    };
    // The suggestion after the first sign-in; true once the window is up. Sign-out closes it.
    services.showDigitalTwinWindow = [] { return showDigitalTwinWebWindow(); };
    services.closeDigitalTwinWindow = [] { closeDigitalTwinWebWindow(); };
    WindowManager::configureShared(std::move(dependencies));
}

void ProgramWiring::configureBackend()
{
    // The manager keeps its built-in defaults (widget search, storage) and takes the rest here.
    MentorAPIManager& manager = MentorAPIManager::shared();
    auto& environment = manager.environment();
    environment.baseURL = m_configuration.companionAPIBaseURL;
    environment.credentials = m_credentials.get();
    environment.analytics = m_analytics.get();
    environment.downloads = m_downloads.get();
    environment.detachCompanionWindow = [] {
        auto* windowController = WindowManager::shared().mentorWindowController();
        auto* controller = windowController
            ? dynamic_cast<LiveMentorViewController*>(windowController->mentorViewController())
            : nullptr;
        if (controller)
            controller->companions().detachShownMentor();
    };

    KalvoAPIClient::Dependencies api;
    api.baseURL = m_configuration.productAPIBaseURL;
    api.credentials = m_credentials.get();
    api.analytics = m_analytics.get();
    api.mentorManager = &manager;
    KalvoAPIClient::configureShared(std::move(api));
    environment.apiClient = &KalvoAPIClient::shared();

    m_mentors = std::make_unique<MentorManagerAdapter>(manager);
}

QUrl ProgramWiring::webPageURL(const QString& name)
{
    if (name == QLatin1String("myProfile"))
        return EnvironmentConfiguration::accountPageURL();
    return {};
}

void ProgramWiring::compose(AppDelegateServices& services)
{
    StatusBarMenu::Services menu;
    menu.windowManager = m_windows.get();
    menu.login = &m_login;
    menu.captureDevices = &m_captureDevices;
    menu.mentorManager = &MentorAPIManager::shared();
    menu.downloads = m_downloads.get();
    QUrl web(EnvironmentConfiguration::webApplicationRoot());
    web.setPath(QString());
    menu.webBaseURL = web;
    menu.openURL = services.application.openUrl;
    menu.terminate = services.application.terminate;
    menu.loginDidComplete = [](bool success) {
        if (auto* delegate = AppDelegate::current())
            delegate->loginDidComplete(success);
    };
    m_menu = std::make_unique<StatusBarMenu>(std::move(menu));
    m_statusItem = std::make_unique<StatusItem>(*m_menu);

    services.menu = m_statusItem.get();
    services.windowManager = m_windows.get();
    services.loginController = &m_login;
    services.identity = &m_login;
    services.mentorAPIManager = m_mentors.get();
    services.downloadManager = m_downloads.get();
    // The updater compares the feed's newest version with this build's and opens the new one's
    // page in the browser.
    SoftwareUpdater::Options updates;
    updates.feedURL = m_configuration.updateFeedURL;
    updates.currentVersion = QStringLiteral(KALVO_VERSION);
    updates.openURL = services.application.openUrl;
    if (auto present = services.application.presentAlert)
        updates.presentAlert = [present](const Alert& alert, std::function<void(int)> completion) {
            present(alert, nullptr, true, std::move(completion));
        };
    m_updater = std::make_unique<SoftwareUpdater>(std::move(updates));
    services.updater = m_updater.get();
    services.application.webPageURL = &ProgramWiring::webPageURL;
    services.application.endCallBeforeQuit = &ProgramWiring::endCallBeforeQuit;
}

QCoro::Task<> ProgramWiring::endCallBeforeQuit()
{
    auto* windowController = WindowManager::shared().mentorWindowController();
    QPointer<LiveMentorViewController> controller = windowController
        ? dynamic_cast<LiveMentorViewController*>(windowController->mentorViewController())
        : nullptr;
    if (!controller)
        co_return;
    auto ending = controller->callPanel().endCallBeforeQuit();
    co_await std::move(ending);
}

} // namespace kalvo
