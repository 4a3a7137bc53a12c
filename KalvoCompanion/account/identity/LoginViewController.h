#pragma once

#include "GeneralAuth.h"
#include "LoginServices.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

class AISSDKAPIClient;

// The login window's content: restores the stored login first and only then embeds the web
// login; offers a try-again view while the network is unavailable. Main thread only.
class LoginViewController : public QWidget {
    Q_OBJECT

public:
    explicit LoginViewController(QWidget* parent = nullptr);
    ~LoginViewController() override;

    // Makes the login window's view controller and, given a view, presents it in a window of its
    // own, modal over that view's window (deleted when closed). That window, or without a view the
    // login window the controller came in, is titled and closable only, with no title shown. The
    // caller owns the window of a controller that was not presented.
    static LoginViewController* instantiateAndPresentAsModalWindowOverViewController(QWidget* presenting);

    // Shows the busy state and, when `automatically`, starts the sign-in on the next turn of
    // the event loop. `completion` gets true once a user is signed in, false when the attempt ends
    // without one; it runs at most once per attempt. An attempt the user starts again from this
    // view (Sign In, Try Now) after a failed one reports to the same completion.
    void authorize(bool automatically, std::function<void(bool)> completion);
    // The window is closing: an attempt still waiting for its answer ends without a user.
    void abandonAuthorization();

    void onSignIn();
    void onTryNow();

    QWidget* contentView() const { return m_contentView; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QPushButton* signInButton() const { return m_signInButton; }
    QProgressBar* spinner() const { return m_spinner; }
    QWidget* connectionDisabledView() const { return m_connectionDisabledView; }
    QLabel* networkUnreachableMessageLabel() const { return m_networkUnreachableMessageLabel; }
    QPushButton* tryNowButton() const { return m_tryNowButton; }
    GeneralAuth::WebViewController* authorizationController() const { return m_authorizationController; }
    bool isAuthorizing() const { return m_isAuthorizing; }
    bool hasPendingAuthorization() const { return static_cast<bool>(m_authorizationHandler); }
    // The network monitor; none when it could not be made (the network then counts as reachable).
    Reachability* reachability() const { return m_reachability.get(); }
    // Told after a sign-in the keychain could not keep.
    static QString sessionNotKeptMessage();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void startSignIn();
    void handleRefreshedSession(bool hasUser);
    void beginSignIn();
    void showAuthorizationController();
    void hideAuthorizationController();
    void handleSignInResult(bool hasUser, std::optional<GeneralAuthError> error);
    void failSignIn();
    void showReady();
    void showBusy();
    void showAlert(const QString& message);
    void presentAlert(const QString& message, std::function<void()> done);
    bool isConnectionAvailable();
    void setupReachability();
    void observeReachabilityChanges();
    void applyAppearance();
    AISSDKAPIClient& client() const;

    QWidget* m_contentView = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_messageLabel = nullptr;
    QPushButton* m_signInButton = nullptr;
    QProgressBar* m_spinner = nullptr;
    QWidget* m_connectionDisabledView = nullptr;
    QLabel* m_networkUnreachableMessageLabel = nullptr;
    QPushButton* m_tryNowButton = nullptr;

    GeneralAuth::WebViewController* m_authorizationController = nullptr;
    std::function<void(bool)> m_authorizationHandler;
    // The receiver given to authorize(), kept for the attempts started again from this view.
    std::function<void(bool)> m_completion;
    bool m_isAuthorizing = false;
    std::unique_ptr<Reachability> m_reachability;
};

} // namespace kalvo
