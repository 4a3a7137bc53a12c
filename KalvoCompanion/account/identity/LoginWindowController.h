#pragma once

#include <QWidget>

#include <functional>

namespace kalvo {

class LoginViewController;

// The 1080 x 800 login window holding one LoginViewController.
class LoginWindowController : public QWidget {
    Q_OBJECT

public:
    static LoginWindowController* makeFromStoryboard();

    explicit LoginWindowController(QWidget* parent = nullptr);

    LoginViewController* contentViewController() const { return m_viewController; }
    // Asked before the window closes (it closes whatever the answer).
    std::function<bool(LoginWindowController*)> onShouldClose;

    void showWindow();
    void centerWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    LoginViewController* m_viewController = nullptr;
};

} // namespace kalvo
