/*
 * Connects the application to the identity client: it shows the login window, reports the outcome,
 * and keeps the account menu in step with the sign-in state. The client, its wrapper, the window
 * storage and analytics come from one shared set of services, with fallbacks where a client or
 * storage is not set. Sign-in and sign-out both update analytics before they call the caller's
 * completion.
 */
#include "LoginController.h"

#include "AISSDKWrappers.h"
#include "LoginViewController.h"
#include "LoginWindowController.h"

#include <QPointer>

namespace kalvo {

namespace {

LoginServices& currentServices()
{
    static LoginServices services;
    return services;
}

// Holds the window controller while no window manager is wired in.
class PrivateWindowStorage : public LoginWindowStorage {
public:
    LoginWindowController* loginWindowController() override { return m_controller; }
    void setLoginWindowController(LoginWindowController* controller) override { m_controller = controller; }

private:
    // Becomes null by itself when the window controller is destroyed, so the next request makes a
    // new one instead of using a dangling pointer.
    QPointer<LoginWindowController> m_controller;
};

LoginWindowStorage& windowStorage()
{
    if (currentServices().windowStorage)
        return *currentServices().windowStorage;
    static PrivateWindowStorage storage;
    return storage;
}

} // namespace

LoginController& LoginController::shared()
{
    static LoginController controller;
    return controller;
}

void LoginController::setServices(LoginServices services)
{
    // Replaces the whole set, so a service left unset in the argument is no longer in use
    // afterwards.
    currentServices() = std::move(services);
}

const LoginServices& LoginController::services()
{
    return currentServices();
}

AISSDKAPIClientWrapper* LoginController::wrapper()
{
    // Chosen by the client, not by the wrapper: a client set without a wrapper yields null here,
    // which keeps the shared wrapper from being paired with a different client.
    if (currentServices().client)
        return currentServices().wrapper;
    return AISSDKAPIClientWrapper::shared();
}

AISSDKAPIClient& LoginController::client()
{
    if (currentServices().client)
        return *currentServices().client;
    // Prefers the client inside the shared wrapper, so that state read here and user details read
    // through the wrapper belong to the same client.
    if (auto* shared = AISSDKAPIClientWrapper::shared())
        return *shared->value;
    return AISSDKAPIClient::shared();
}

void LoginController::showLoginWindow(bool startSignIn, std::function<void(bool)> completion)
{
    LoginWindowController* controller = windowStorage().loginWindowController();
    // A stored window is used again; the close handler below is set anew on each call.
    if (!controller) {
        controller = LoginWindowController::makeFromStoryboard();
        windowStorage().setLoginWindowController(controller);
    }
    // One answer per attempt, given by the view: a window closed after the sign-in finished
    // reports nothing more, and a sign-in started again from the window reports as the first.
    controller->onShouldClose = [](LoginWindowController* window) { return loginWindowShouldClose(window); };
    controller->showWindow();
    if (LoginViewController* view = controller->contentViewController())
        view->authorize(
            startSignIn, [completion = std::move(completion)](bool success) { finishLogin(success, completion); });
}

bool LoginController::loginWindowShouldClose(LoginWindowController* controller)
{
    LoginViewController* view = controller ? controller->contentViewController() : nullptr;
    // An embedded web login reports the cancel itself when its window closes.
    if (view && !view->authorizationController())
        view->abandonAuthorization();
    return true;
}

void LoginController::finishLogin(bool success, const std::function<void(bool)>& completion)
{
    // Analytics learns the user before the completion runs. If no credentials are held by then, it
    // receives an empty user.
    if (success && currentServices().analytics) {
        std::optional<AISSDKUserInfo> user;
        if (const auto& credentials = client().credentials())
            user = AISSDKUserInfo(credentials->jwt);
        currentServices().analytics->recordSignedInUser(user);
    }
    if (completion)
        completion(success);
}

bool LoginController::isSignedIn()
{
    AISSDKAPIClientWrapper* current = wrapper();
    // Needs the wrapper as well as an authorized client, so a client set without its wrapper
    // counts as not signed in.
    return current && client().state() == AISSDKAPIClient::State::authorized && current->userInfo() != nullptr;
}

void LoginController::updateAccountMenuItems(QMenu* menu)
{
    if (!menu)
        return;
    AISSDKAPIClient& identity = client();
    for (QAction* item : menu->actions()) {
        const int tag = item->data().toInt();
        if (tag != fullNameItemTag && tag != emailItemTag)
            continue;
        // The state alone is not enough, because the token is read from the credentials below. A
        // hidden item becomes visible again on a later call once there is a title.
        if (identity.state() != AISSDKAPIClient::State::authorized || !identity.credentials()) {
            item->setVisible(false);
            continue;
        }
        const AISSDKUserInfo user(identity.credentials()->jwt);
        const QString title = tag == fullNameItemTag ? AISSDKUserInfoWrapper(user).fullName() : user.email;
        item->setText(title);
        // An empty name or email hides the item rather than leaving a blank entry.
        item->setVisible(!title.isEmpty());
    }
}

std::optional<bool> LoginController::validateAccountMenuItem(const QAction* item)
{
    if (!item)
        return std::nullopt;
    // The name, email and information items are labels and stay disabled; the action item follows
    // the sign-in state. No value means that the item is not decided here.
    switch (item->data().toInt()) {
    case fullNameItemTag:
    case emailItemTag:
    case informationItemTag:
        return false;
    case accountActionItemTag:
        return client().state() == AISSDKAPIClient::State::authorized;
    default:
        return std::nullopt;
    }
}

void LoginController::completeSignOut(
    std::optional<GeneralAuthError> error, std::function<void(bool, std::optional<GeneralAuthError>)> completion)
{
    // The analytics identity is reset even when an error is passed along. The completion's flag is
    // true in that case too, so only the error tells the two outcomes apart.
    if (currentServices().analytics)
        currentServices().analytics->resetIdentity();
    if (completion)
        completion(true, std::move(error));
}

} // namespace kalvo
