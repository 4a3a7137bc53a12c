#pragma once

#include "AISSDKUserInfo.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace kalvo {

class AISSDKAPIClient;
class AISSDKAPIClientWrapper;
class LoginWindowController;

// Whether the network can be reached, and its changes. The shell's reachability service
// fills this in; NetworkInformationReachability stands in until then.
class LoginReachability {
public:
    virtual ~LoginReachability() = default;
    virtual bool isConnectionAvailable() = 0;
    // Called on the main thread with true (reachable) or false on each change after this call.
    virtual void observe(std::function<void(bool reachable)> onChange) = 0;
};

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
// the shared identity client, QNetworkInformation, no analytics, a private window slot and a
// QMessageBox are used then.
struct LoginServices {
    AISSDKAPIClient* client = nullptr;
    // With `client` set, the wrapper used for it (may be null: no identity service configured).
    AISSDKAPIClientWrapper* wrapper = nullptr;
    std::function<std::unique_ptr<LoginReachability>()> makeReachability;
    LoginAnalytics* analytics = nullptr;
    LoginWindowStorage* windowStorage = nullptr;
    LoginAlertPresenter presentAlert;
};

} // namespace kalvo
