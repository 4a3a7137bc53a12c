/*
 * Carries a sign-in through a chain of callbacks: a refresh of the stored session, then, if that
 * gives no authorized user, the embedded web login, then its result or an alert. The receiver
 * waits in m_authorizationHandler and is taken out before it is called, so an attempt is answered
 * once; m_completion keeps a copy for later attempts. The callbacks hold a QPointer because the
 * view may be gone when they arrive. Two full-size views, one for signing in and one for a missing
 * connection, are swapped as the network changes.
 */
#include "LoginViewController.h"

#include "AISSDKAPIClient.h"
#include "AISSDKWrappers.h"
#include "LoginController.h"
#include "LoginWindowController.h"

#include <QMessageBox>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace kalvo {

namespace {

QPushButton* makeButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumSize(200, 44);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #A347F8; color: white; border: none; border-radius: 8px; "
                       "font-size: 15px; font-weight: 600; padding: 8px 24px; }"
                       "QPushButton:pressed { background-color: #BF7EFA; }"));
    return button;
}

QLabel* makeLabel(const QString& text, int pointSize, bool bold, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: white;"));
    return label;
}

void defaultAlert(QWidget* window, const QString& message, std::function<void()> done)
{
    auto* box = new QMessageBox(QMessageBox::Critical, QString(), message, QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // finished() comes however the box is dismissed, by button, Escape or close, so the waiting
    // sign-in goes on in each case. open() returns at once, which is why the continuation is
    // passed along instead of following the call.
    QObject::connect(box, &QMessageBox::finished, box, [done = std::move(done)](int) {
        if (done)
            done();
    });
    box->open();
}

} // namespace

LoginViewController::LoginViewController(QWidget* parent)
    : QWidget(parent)
{
    m_contentView = new QWidget(this);
    auto* content = new QVBoxLayout(m_contentView);
    content->addStretch();
    m_titleLabel = makeLabel(tr("Welcome to Kalvo Companion"), 26, true, m_contentView);
    m_messageLabel
        = makeLabel(tr("Sign in with your Orbisk account to talk with your companions."), 14, false, m_contentView);
    m_signInButton = makeButton(tr("Sign In"), m_contentView);
    content->addWidget(m_titleLabel);
    content->addSpacing(12);
    content->addWidget(m_messageLabel);
    content->addSpacing(24);
    content->addWidget(m_signInButton, 0, Qt::AlignHCenter);
    content->addStretch();

    m_connectionDisabledView = new QWidget(this);
    auto* disabled = new QVBoxLayout(m_connectionDisabledView);
    disabled->addStretch();
    m_networkUnreachableMessageLabel = makeLabel(
        tr("No internet connection.\nCheck your network and try again."), 16, false, m_connectionDisabledView);
    m_tryNowButton = makeButton(tr("Try Now"), m_connectionDisabledView);
    disabled->addWidget(m_networkUnreachableMessageLabel);
    disabled->addSpacing(24);
    disabled->addWidget(m_tryNowButton, 0, Qt::AlignHCenter);
    disabled->addStretch();
    m_connectionDisabledView->hide();

    m_spinner = new QProgressBar(this);
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(160, 6);
    m_spinner->hide();

    connect(m_signInButton, &QPushButton::clicked, this, &LoginViewController::onSignIn);
    connect(m_tryNowButton, &QPushButton::clicked, this, &LoginViewController::onTryNow);

    setupReachability();
    // Has to follow the creation of the widgets, since it styles both views and the spinner
    // through their pointers.
    applyAppearance();
}

LoginViewController::~LoginViewController() = default;

LoginViewController* LoginViewController::instantiateAndPresentAsModalWindowOverViewController(QWidget* presenting)
{
    LoginWindowController* storyboardWindow = LoginWindowController::makeFromStoryboard();
    LoginViewController* controller = storyboardWindow ? storyboardWindow->contentViewController() : nullptr;
    if (!controller) {
        delete storyboardWindow;
        return nullptr;
    }
    QWidget* window = storyboardWindow;
    // Read before the login window may be deleted below; the new window takes over this size.
    const QSize contentSize = storyboardWindow->size();
    if (presenting) {
        // The view moves into a window of its own; the login window it came in goes.
        window = new QWidget(presenting->window(), Qt::Dialog);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowModality(Qt::ApplicationModal);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Adding the controller to this layout reparents it. That must happen before the login
        // window is deleted, or the controller would be destroyed along with its old parent.
        layout->addWidget(controller);
        delete storyboardWindow;
    }
    // Titled and closable, neither miniaturizable nor resizable; the content reaches the top and the
    // title stays empty (a desktop's title bar cannot be made transparent here).
    window->setWindowFlags((window->windowFlags() & Qt::WindowType_Mask) | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QString());
    window->setFixedSize(contentSize);
    // Setting window flags hides a widget, so showing comes after them. Without a presenting view
    // the window is left unshown for its owner.
    if (presenting) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    return controller;
}

AISSDKAPIClient& LoginViewController::client() const
{
    return LoginController::client();
}

void LoginViewController::applyAppearance()
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);
    // A child widget does not fill its own background by default, so each view needs the flag as
    // well as the palette to cover what lies beneath it.
    for (QWidget* view : { m_contentView, m_connectionDisabledView }) {
        view->setPalette(palette);
        view->setAutoFillBackground(true);
    }
    m_spinner->setStyleSheet(QStringLiteral("QProgressBar { background: #222; border: none; border-radius: 3px; }"
                                            "QProgressBar::chunk { background-color: #FC6C2E; border-radius: 3px; }"));
}

void LoginViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // No layout manages these overlapping children, so they are placed by hand at every resize. At
    // 1080 x 800 the 160 wide spinner lands at x = (1080 - 160) / 2 = 460 and y = 800 * 2 / 3 =
    // 533.
    m_contentView->setGeometry(rect());
    m_connectionDisabledView->setGeometry(rect());
    m_spinner->move((width() - m_spinner->width()) / 2, height() * 2 / 3);
    if (m_authorizationController)
        m_authorizationController->view()->setGeometry(rect());
}

void LoginViewController::showBusy()
{
    m_signInButton->hide();
    m_signInButton->setEnabled(false);
    m_spinner->show();
    m_spinner->raise();
}

void LoginViewController::showReady()
{
    // Clearing the flag is what lets Sign In and Try Now start another attempt.
    m_isAuthorizing = false;
    m_signInButton->show();
    m_signInButton->setEnabled(true);
    m_spinner->hide();
}

void LoginViewController::authorize(bool automatically, std::function<void(bool)> completion)
{
    // Copied first and moved second; the other way round m_completion would be taken from a
    // moved-from function.
    m_completion = completion;
    m_authorizationHandler = std::move(completion);
    showBusy();
    QPointer<LoginViewController> self(this);
    // The delay lets the caller finish its own work, such as showing the window, before the
    // sign-in can answer. With this view as the context, the timer is dropped if the view is
    // destroyed first.
    QTimer::singleShot(0, this, [self, automatically] {
        if (self && automatically)
            self->startSignIn();
    });
}

void LoginViewController::onSignIn()
{
    if (!m_isAuthorizing)
        startSignIn();
}

void LoginViewController::onTryNow()
{
    // While the network is still down a click changes nothing, and the view with its message stays
    // up.
    if (!m_isAuthorizing && isConnectionAvailable())
        startSignIn();
}

void LoginViewController::abandonAuthorization()
{
    m_isAuthorizing = false;
    // The member is emptied before the call, so a handler that leads back here finds nothing left
    // to answer. A late result of the same attempt finds no handler either.
    if (auto handler = std::exchange(m_authorizationHandler, nullptr))
        handler(false);
}

void LoginViewController::startSignIn()
{
    // After a failed attempt its answer is spent: the new one must reach the same receiver, or
    // a sign-in that succeeds here would be told to no one.
    if (!m_authorizationHandler)
        m_authorizationHandler = m_completion;
    // Set before the refresh is requested, so that a click arriving while it is pending starts no
    // second attempt.
    m_isAuthorizing = true;
    showBusy();
    QPointer<LoginViewController> self(this);
    client().refreshSession(AISSDKAPIClientWrapper::adapt(
        [self](std::shared_ptr<GeneralAuth::UserInfo> user, std::optional<GeneralAuthError>) {
            if (self)
                self->handleRefreshedSession(user != nullptr);
        }));
}

void LoginViewController::handleRefreshedSession(bool hasUser)
{
    // A returned user is not enough: the client must also be in the authorized state. Anything
    // else, a refresh error included, leads to the web login and is not reported as a failure.
    if (hasUser && client().state() == AISSDKAPIClient::State::authorized) {
        if (auto handler = std::exchange(m_authorizationHandler, nullptr))
            handler(true);
        // The busy state is kept on success; showReady() is for attempts that ended or are on
        // hold.
        return;
    }
    beginSignIn();
}

bool LoginViewController::isConnectionAvailable()
{
    // The flags are read first when they never were.
    return !m_reachability || m_reachability->connection() != Reachability::Connection::unavailable;
}

void LoginViewController::beginSignIn()
{
    // A web login is already embedded. Creating another would overwrite the only pointer this view
    // has to the first.
    if (m_authorizationController)
        return;
    if (!isConnectionAvailable()) {
        // The attempt is put on hold here, not failed: m_authorizationHandler stays set, and Try
        // Now goes through startSignIn() with the same receiver. If the window closes instead,
        // abandonAuthorization() answers it with false.
        showReady();
        // Say why at once; later changes switch the views back and forth.
        m_contentView->hide();
        m_connectionDisabledView->show();
        observeReachabilityChanges();
        return;
    }
    QPointer<LoginViewController> self(this);
    const auto& configuration = client().configuration();
    std::shared_ptr<const AISSDKCallbackEndpoint> endpoint;
    if (configuration)
        endpoint = configuration->loginCallbackEndpoint;
    m_authorizationController = client()._loginController(
        endpoint,
        [self] {
            if (self)
                self->hideAuthorizationController();
        },
        AISSDKAPIClientWrapper::adapt(
            [self](std::shared_ptr<GeneralAuth::UserInfo> user, std::optional<GeneralAuthError> error) {
                if (self)
                    self->handleSignInResult(user != nullptr, std::move(error));
            }));
    showAuthorizationController();
}

void LoginViewController::showAuthorizationController()
{
    if (!m_authorizationController)
        return;
    QWidget* view = m_authorizationController->view();
    // Already embedded, so a repeated call leaves the view as it is.
    if (!view || view->parentWidget() == this)
        return;
    view->setParent(this);
    view->setGeometry(rect());
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, Qt::black);
    view->setPalette(palette);
    view->setAutoFillBackground(true);
    // setParent() leaves the widget hidden, so it must be shown again. Raising it puts it above
    // the content view and the spinner, which showBusy() had raised.
    view->show();
    view->raise();
    if (QWidget* top = window())
        top->setWindowTitle(tr("Sign In"));
}

void LoginViewController::hideAuthorizationController()
{
    if (!m_authorizationController)
        return;
    QWidget* view = m_authorizationController->view();
    // Cleared before the view is dismantled, so that resizeEvent() no longer reaches for it and
    // beginSignIn() may create a new one.
    m_authorizationController = nullptr;
    if (view) {
        view->hide();
        view->setParent(nullptr);
        // Deletion waits for the event loop, because this can run from a callback of the web login
        // whose code may still be on the stack.
        view->deleteLater();
    }
    if (QWidget* top = window())
        top->setWindowTitle(QString());
}

void LoginViewController::handleSignInResult(bool hasUser, std::optional<GeneralAuthError> error)
{
    // Four outcomes: a user with a stored session is reported at once, a user whose session could
    // not be stored is reported after a notice, no user and no error counts as cancelled, and an
    // error goes to the switch below.
    if (!error) {
        if (hasUser) {
            if (!client().credentialStore().isPersisted()) {
                // Signed in all the same: say why the next start will ask again.
                QPointer<LoginViewController> self(this);
                presentAlert(sessionNotKeptMessage(), [self] {
                    if (!self)
                        return;
                    // The receiver gets true only after the notice is dismissed, as it may close
                    // the window the notice sits on. If the window was closed meanwhile, the
                    // handler is already spent and nothing is called.
                    if (auto handler = std::exchange(self->m_authorizationHandler, nullptr))
                        handler(true);
                });
                return;
            }
            if (auto handler = std::exchange(m_authorizationHandler, nullptr))
                handler(true);
            return;
        }
        error = GeneralAuthError::Case::cancelled;
    }
    // A cancelled login ends quietly, since the user knows about it. The other kinds show a
    // message first, and failSignIn() runs once that is dismissed.
    switch (error->kind()) {
    case GeneralAuthError::Case::cancelled:
        failSignIn();
        return;
    case GeneralAuthError::Case::unknown:
        showAlert(tr("Unknown error. Please try again later."));
        return;
    case GeneralAuthError::Case::internalError:
        // The wrapped error, when there is one, supplies the more specific text.
        showAlert(error->wrapped() ? error->wrapped()->localizedDescription() : error->localizedDescription());
        return;
    }
}

QString LoginViewController::sessionNotKeptMessage()
{
    return tr("Your sign-in could not be saved: no keyring (Secret Service) is available on this desktop. "
              "You stay signed in until Kalvo Companion quits, and will be asked to sign in at the next start.");
}

void LoginViewController::showAlert(const QString& message)
{
    QPointer<LoginViewController> self(this);
    presentAlert(message, [self] {
        if (self)
            self->failSignIn();
    });
}

void LoginViewController::presentAlert(const QString& message, std::function<void()> done)
{
    QWidget* top = window();
    // With no visible window to carry the alert the continuation runs directly. Otherwise the
    // attempt would wait for a dismissal that cannot come.
    if (!top || !top->isVisible()) {
        done();
        return;
    }
    if (LoginController::services().presentAlert)
        LoginController::services().presentAlert(top, message, std::move(done));
    else
        defaultAlert(top, message, std::move(done));
}

void LoginViewController::failSignIn()
{
    // The view is made ready before the receiver is told, because the receiver may close the
    // window or start over. Nothing of this object is used after that call.
    showReady();
    if (auto handler = std::exchange(m_authorizationHandler, nullptr))
        handler(false);
}

void LoginViewController::setupReachability()
{
    // Without a monitor, or with one that does not run, the view goes on as if connected.
    try {
        // A configured factory gets this view as the object its changes are delivered to, and it
        // may return null, hence the check before monitoring starts.
        const auto& make = LoginController::services().makeReachability;
        m_reachability = make ? make(this) : std::make_unique<Reachability>(nullptr, this);
        if (m_reachability)
            m_reachability->startMonitoring();
    } catch (const ReachabilityError&) {
    }
}

void LoginViewController::observeReachabilityChanges()
{
    if (!m_reachability)
        return;
    // Delivered on this view's thread, and only while it exists.
    QPointer<LoginViewController> self(this);
    // Assigning replaces the earlier hooks, so going offline repeatedly does not stack them up.
    // Until the first offline attempt they are not set by this view, and a network change does not
    // switch the views.
    m_reachability->whenUnreachable = [self](Reachability&) {
        if (!self)
            return;
        self->m_contentView->hide();
        self->m_connectionDisabledView->show();
    };
    m_reachability->whenReachable = [self](Reachability&) {
        if (!self)
            return;
        self->m_connectionDisabledView->hide();
        self->m_contentView->show();
    };
}

} // namespace kalvo
