#pragma once

#include "KalvoCompanion/account/identity/LoginServices.h"
#include "KalvoCompanion/application/StatusBarMenuServices.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"

#include <QPointer>

namespace kalvo {

class LoginWindowController;
class WindowManager;

// The window manager as the application delegate, the status menu and the login see it; it
// also keeps the login window, which the login makes and the application drops.
class WindowManagerAdapter : public WindowManagerInterface, public StatusMenuWindowManager, public LoginWindowStorage {
public:
    explicit WindowManagerAdapter(WindowManager& manager);
    ~WindowManagerAdapter() override;

    void closeLoginWindowController() override;
    void closeVeyraWindowController() override;
    void showMentorWindow() override;
    void suggestDigitalTwinIfNeeded() override;
    void closeAllWindows() override;
    void showSettingsWindow() override;

    void showContactsWindow() override;
    void showCompanionOnDesktop() override;
    void activateVeyraModeIfReady() override;
    bool isVeyraModeActive() const override;
    bool isVeyraScreenConnected() const override;
    // A companion picked from the status menu replaces the shown one without a slide.
    void clearMentorChangeAnimationDirection() override;

    LoginWindowController* loginWindowController() override;
    void setLoginWindowController(LoginWindowController* controller) override;

private:
    WindowManager& m_manager;
    QPointer<LoginWindowController> m_loginWindowController;
};

} // namespace kalvo
