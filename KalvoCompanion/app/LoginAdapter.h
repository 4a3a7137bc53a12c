#pragma once

#include "KalvoCompanion/application/StatusBarMenuServices.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"

namespace kalvo {

// The login controller and its identity client as the application delegate and the status
// menu see them.
class LoginAdapter : public LoginControllerInterface, public StatusMenuLogin, public IdentitySignOutInterface {
public:
    bool isSignedIn() const override;
    void showLoginWindow(bool startSignIn, std::function<void(bool)> completion) override;
    // The login's own answer carries no error: the identity client's sign-out error is passed on.
    void completeSignOut(std::optional<platform::Error> error,
        std::function<void(bool, std::optional<platform::Error>)> completion) override;
    void updateAccountMenuItems(QMenu* menu) override;
    std::optional<bool> validateAccountMenuItem(QAction* item) override;

    std::optional<QString> userFullName() const override;

    void signOut(std::function<void(std::optional<platform::Error>)> completion) override;
};

} // namespace kalvo
