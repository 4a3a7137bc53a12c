#pragma once

#include "KalvoCompanion/lists/CompanionMenuDataProvider.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"
#include "KalvoCompanion/shell/ApplicationLifecycle.h"
#include "KalvoCompanion/shell/DeeplinkParser.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "platform/core/Subscription.h"

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// The application's delegate: launch, the start-up after a login, deep links held while signed
// out, sign-out, menu validation and what is saved at termination. Main thread.
class AppDelegate : public QObject, public ApplicationTerminationDelegate {
    Q_OBJECT
public:
    using TerminateReply = ApplicationTerminationDelegate::TerminateReply;

    // The delegate of the running application, if any (the status menu and the companion menu
    // reach it here).
    static AppDelegate* current();

    // Starts the updater at once.
    AppDelegate(AppDelegateServices services, UserDefaultsHandler& userDefaultsHandler, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Application callbacks.
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void openURLs(const QStringList& urls);
    TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() const override { return true; }
    bool applicationSupportsSecureRestorableState() const { return true; }

    // Menu actions.
    void signOut();
    void viewAccount();
    void openSettings();
    void menuNeedsUpdate(QMenu* menu);
    bool validateMenuItem(QAction* item) const;
    bool validateUserInterfaceItem(QAction* item) const;

    void loginDidComplete(bool success);
    QCoro::Task<> finishStartUp();
    void performSignOut();
    // Sign Out follows the provider's activity (enabled only while idle); a new call drops the
    // previous binding.
    void bind(std::shared_ptr<CompanionMenuDataProvider> dataProvider);

    // The main menu's items the delegate drives.
    void setSignOutMenuItem(QAction* item) { signOutMenuItem = item; }
    void setCheckForUpdatesMenuItem(QAction* item) { checkForUpdatesMenuItem = item; }

    // The status item's menu, once launching has built it.
    QMenu* statusMenu() const { return m_services.menu ? m_services.menu->statusMenu() : nullptr; }

    const std::optional<std::vector<DeeplinkParser>>& pendingDeepLinks() const { return delayedDeepLinks; }

private:
    static std::vector<DeeplinkParser> parseBatch(const QStringList& urls);
    static QCoro::Task<> handleLiveDeepLinks(AppDelegateServices services, std::vector<DeeplinkParser> links);
    static QCoro::Task<> replyAfterPause(
        std::function<void(bool)> reply, std::function<QCoro::Task<>()> endCallBeforeQuit);
    void handleStartUpFailure(std::exception_ptr error);
    void presentAlert(const Alert& alert, QWidget* window, std::function<void(int)> completion) const;
    void showLoginWindow();

    AppDelegateServices m_services;
    UserDefaultsHandler& m_userDefaultsHandler;

    std::shared_ptr<CompanionMenuDataProvider> dataProvider;
    std::vector<platform::Subscription> cancellables;
    std::optional<std::vector<DeeplinkParser>> delayedDeepLinks;
    QPointer<QAction> signOutMenuItem;
    QPointer<QAction> checkForUpdatesMenuItem;
    SoftwareUpdaterInterface* updaterController = nullptr;
};

} // namespace kalvo
