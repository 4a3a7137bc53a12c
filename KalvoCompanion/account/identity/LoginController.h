#pragma once

#include "AISSDKAPIClient.h"
#include "GeneralAuth.h"
#include "LoginServices.h"

#include <QAction>
#include <QMenu>

#include <functional>
#include <optional>

namespace kalvo {

class AISSDKAPIClientWrapper;
class LoginWindowController;

// The sign-in front the shell uses: the login window, whether someone is signed in, the account
// menu items, and the end of a sign-out. Main thread only.
class LoginController {
public:
    // Account menu item tags (QAction::data() holds the tag as an int).
    static constexpr int fullNameItemTag = 5010;
    static constexpr int emailItemTag = 5020;
    static constexpr int informationItemTag = 5030;
    static constexpr int accountActionItemTag = 5040;

    static LoginController& shared();
    const AuthAPIType authAPIType = AuthAPIType::AzureIdentityService;

    // Replaces the services (the application sets them once at start; tests per case).
    static void setServices(LoginServices services);
    static const LoginServices& services();
    // The client in use: the configured services' one, else the shared wrapper's, else the
    // unconfigured shared client.
    static AISSDKAPIClient& client();
    static AISSDKAPIClientWrapper* wrapper();

    static void showLoginWindow(bool startSignIn, std::function<void(bool)> completion);
    static bool isSignedIn();
    static void updateAccountMenuItems(QMenu* menu);
    static std::optional<bool> validateAccountMenuItem(const QAction* item);
    static void completeSignOut(
        std::optional<GeneralAuthError> error, std::function<void(bool, std::optional<GeneralAuthError>)> completion);

    // Exposed for the window's close handling and tests.
    static bool loginWindowShouldClose(LoginWindowController* controller);
    static void finishLogin(bool success, const std::function<void(bool)>& completion);

private:
    LoginController() = default;
};

} // namespace kalvo
