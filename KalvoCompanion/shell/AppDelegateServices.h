#pragma once

#include "Alert.h"
#include "DeeplinkParser.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "platform/core/Subscription.h"

#include <QAction>
#include <QList>
#include <QMenu>
#include <QUrl>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

// The collaborators the application delegate calls, as narrow interfaces: the real window
// manager, login controller, identity client, companion and download managers, status menu and
// updater implement them (or are adapted to them) where the program is put together.

namespace kalvo {

// The status-bar menu: creating it creates the status item.
class StatusBarMenuInterface {
public:
    virtual ~StatusBarMenuInterface() = default;
    virtual void configureStatusItem() = 0;
    virtual void buildMenu() = 0;
    // The menu behind the status item once built (the main menu's items join it).
    virtual QMenu* statusMenu() const { return nullptr; }
};

// The window manager's part in launch, start-up and sign-out.
class WindowManagerInterface {
public:
    virtual ~WindowManagerInterface() = default;
    // Closes and releases `loginWindowControllerStorage`, when one is held.
    virtual void closeLoginWindowController() = 0;
    // Closes and releases `veyraWindowController` (the 3D display window), when one is held.
    virtual void closeVeyraWindowController() = 0;
    virtual void showMentorWindow() = 0;
    virtual void suggestDigitalTwinIfNeeded() = 0;
    // Closes the signed-in user's windows; keeps the settings and 3D display windows.
    virtual void closeAllWindows() = 0;
    virtual void showSettingsWindow() = 0;
};

// The login controller.
class LoginControllerInterface {
public:
    virtual ~LoginControllerInterface() = default;
    virtual bool isSignedIn() const = 0;
    // Shows the login window; `completion` gets true when a user is signed in.
    virtual void showLoginWindow(bool startSignIn, std::function<void(bool)> completion) = 0;
    // Resets the analytics identity, then calls `completion(true, error)`.
    virtual void completeSignOut(
        std::optional<platform::Error> error, std::function<void(bool, std::optional<platform::Error>)> completion)
        = 0;
    // For the menu whose object name is "AccountMenu".
    virtual void updateAccountMenuItems(QMenu* menu) = 0;
    // None when it has no opinion on the item.
    virtual std::optional<bool> validateAccountMenuItem(QAction* item) = 0;
};

// The identity client's sign-out: on the client of `AISSDKAPIClientWrapper.shared`, or on the
// unconfigured shared client when the configuration has no identity service.
class IdentitySignOutInterface {
public:
    virtual ~IdentitySignOutInterface() = default;
    virtual void signOut(std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// Start-up errors are thrown as platform::ErrorException. The connection-record store's
// "secret values" failure is recognised by this domain and code.
inline const char* const kCloudKitManagerFailureDomain = "CloudKitManager.Failure";
inline constexpr int64_t kCloudKitManagerFailureSecretValues = 3;

// The companion account manager (`MentorAPIManager.shared`).
class MentorAPIManagerInterface {
public:
    virtual ~MentorAPIManagerInterface() = default;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> fetchCurrentUser() = 0;
    virtual QCoro::Task<> handleDeepLinks(std::vector<DeeplinkParser> links) = 0;
    // Returns the failure, which the caller may ignore.
    virtual std::optional<platform::Error> saveCachedMentors() = 0;
};

// The download manager (`MentorDownloadManager.shared`).
class MentorDownloadManagerInterface {
public:
    enum class State { idle, downloading };

    virtual ~MentorDownloadManagerInterface() = default;
    virtual State state() const = 0;
    virtual void startNextDownload() = 0;
    // Puts the companion being downloaded back at the head of the queue.
    virtual void stopCurrentDownload() = 0;
    // The queue as a JSON list of companion records (their own coding).
    virtual platform::json::Json queue() const = 0;
};

// The software-update controller: started at creation; its check action serves a menu item.
class SoftwareUpdaterInterface {
public:
    virtual ~SoftwareUpdaterInterface() = default;
    virtual void startUpdater() = 0;
    virtual void checkForUpdates() = 0;
};

// What the delegate needs of the running application and the desktop.
struct ApplicationHooks {
    // Asks the application to end (start-up failures).
    std::function<void()> terminate;
    // The answer to a deferred termination request.
    std::function<void(bool)> replyToApplicationShouldTerminate;
    // Before the answer: a call in progress ends and its other side is told (bounded in time).
    std::function<QCoro::Task<>()> endCallBeforeQuit;
    // The application's top-level windows, in order; `isMentorWindow` picks the companion window.
    std::function<QList<QWidget*>()> windows;
    std::function<bool(QWidget*)> isMentorWindow;
    // Opens a web page in the browser.
    std::function<void(const QUrl&)> openUrl;
    // The table of the product's web pages ("myProfile": the account page).
    std::function<QUrl(const QString&)> webPageURL;
    // Presents an alert; the default is Alert::present. Tests answer in place of the user.
    std::function<void(const Alert&, QWidget*, bool, std::function<void(int)>)> presentAlert;
    // Applies the dark appearance.
    std::function<void()> applyDarkAppearance;
    // Writes one line to standard output.
    std::function<void(const QString&)> printLine;
};

// Everything the delegate is given; pointers are not owned and must outlive it.
struct AppDelegateServices {
    StatusBarMenuInterface* menu = nullptr;
    WindowManagerInterface* windowManager = nullptr;
    LoginControllerInterface* loginController = nullptr;
    IdentitySignOutInterface* identity = nullptr;
    MentorAPIManagerInterface* mentorAPIManager = nullptr;
    MentorDownloadManagerInterface* downloadManager = nullptr;
    SoftwareUpdaterInterface* updater = nullptr;
    ApplicationHooks application;
};

} // namespace kalvo
