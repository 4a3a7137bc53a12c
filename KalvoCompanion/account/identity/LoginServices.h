#pragma once

#include "AISSDKUserInfo.h"
#include "KalvoCompanion/shell/services/Reachability.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace kalvo {

class AISSDKAPIClient;
class AISSDKAPIClientWrapper;
class LoginWindowController;

// The analytics identity: set from the signed-in user, reset at sign-out.
class LoginAnalytics {
public:
    virtual ~LoginAnalytics() = default;
    // The user id, "idp" and "is_employee" properties; nothing for a missing user.
    virtual void recordSignedInUser(const std::optional<AISSDKUserInfo>& user) = 0;
    virtual void resetIdentity() = 0;
};

// Where the window manager keeps the login window controller.
class LoginWindowStorage {
public:
    virtual ~LoginWindowStorage() = default;
    virtual LoginWindowController* loginWindowController() = 0;
    virtual void setLoginWindowController(LoginWindowController* controller) = 0;
};

// A critical alert as a sheet on `window`; `done` runs when it is dismissed.
using LoginAlertPresenter = std::function<void(QWidget* window, const QString& message, std::function<void()> done)>;

// What the login front needs from the rest of the application. Every member may stay empty:
// the shared identity client, a network monitor over QNetworkInformation, no analytics, a private
// window slot and a QMessageBox are used then.
struct LoginServices {
    AISSDKAPIClient* client = nullptr;
    // With `client` set, the wrapper used for it (may be null: no identity service configured).
    AISSDKAPIClientWrapper* wrapper = nullptr;
    // Makes the login view's network monitor, not started yet; it may throw ReachabilityError.
    // `notificationQueue` is where its changes are to be delivered.
    std::function<std::unique_ptr<Reachability>(QObject* notificationQueue)> makeReachability;
    LoginAnalytics* analytics = nullptr;
    LoginWindowStorage* windowStorage = nullptr;
    LoginAlertPresenter presentAlert;
};

} // namespace kalvo
