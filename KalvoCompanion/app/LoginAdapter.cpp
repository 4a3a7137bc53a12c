/*
 * Passes sign-in, sign-out and account menu requests on to LoginController and its identity
 * client, adding no fields of its own. signOut() asks the client and reports a failure as a
 * platform::Error; completeSignOut() accepts such an error and has the login controller finish.
 */
#include "LoginAdapter.h"

#include "KalvoCompanion/account/identity/AISSDKWrappers.h"
#include "KalvoCompanion/account/identity/LoginController.h"

namespace kalvo {

bool LoginAdapter::isSignedIn() const
{
    return LoginController::isSignedIn();
}

void LoginAdapter::showLoginWindow(bool startSignIn, std::function<void(bool)> completion)
{
    LoginController::showLoginWindow(startSignIn, std::move(completion));
}

void LoginAdapter::completeSignOut(
    std::optional<platform::Error> error, std::function<void(bool, std::optional<platform::Error>)> completion)
{
    // The controller is given no error. The caller's own one travels in the callback and is
    // returned beside the signed-out flag, while the callback's second argument is ignored.
    LoginController::completeSignOut(
        std::nullopt, [error = std::move(error), completion = std::move(completion)](bool signedOut, auto) {
            if (completion)
                completion(signedOut, error);
        });
}

void LoginAdapter::updateAccountMenuItems(QMenu* menu)
{
    LoginController::updateAccountMenuItems(menu);
}

std::optional<bool> LoginAdapter::validateAccountMenuItem(QAction* item)
{
    return LoginController::validateAccountMenuItem(item);
}

std::optional<QString> LoginAdapter::userFullName() const
{
    AISSDKAPIClientWrapper* wrapper = LoginController::wrapper();
    if (!wrapper)
        return std::nullopt;
    const auto user = wrapper->userInfo();
    if (!user)
        return std::nullopt;
    return user->fullName();
}

void LoginAdapter::signOut(std::function<void(std::optional<platform::Error>)> completion)
{
    LoginController::client().signOut(
        [completion = std::move(completion)](std::optional<AISSDKUserInfo>, std::optional<AISSDKError> error) {
            // The sign-out has already been requested by now; without a completion only its answer
            // is dropped.
            if (!completion)
                return;
            if (!error) {
                completion(std::nullopt);
                return;
            }
            completion(AISSDKErrorWrapper(*error).generalAuthError().toError());
        });
}

} // namespace kalvo
