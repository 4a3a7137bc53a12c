/*
 * Runs one login attempt in a web view: it loads the login page, judges each navigation the page
 * reports, and turns the redirect into a code. The code goes to a code handler if one is set,
 * otherwise to the client, whose answer comes back through handleTokenResponse. Success, refusal,
 * cancelling and misconfiguration all meet in finish, which posts the outcome to the event loop
 * and lets only the first through. Load results take a separate path that switches between the web
 * view and a failure text with a retry button, and a failed load does not end the attempt.
 */
#include "AISSDKWebViewController.h"

#include "AISSDKLoginWebPage.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFont>
#include <QPalette>
#include <QResizeEvent>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>

namespace kalvo {

namespace {

// Translates the engine's error domains into the login policy's own, which keeps
// decideLoginLoadFailure free of web engine types. Only HttpStatusCodeDomain, where a server did
// answer, becomes http; HttpErrorDomain is counted as internal.
LoginLoadErrorDomain domainOf(QWebEngineLoadingInfo::ErrorDomain domain)
{
    switch (domain) {
    case QWebEngineLoadingInfo::NoErrorDomain:
        return LoginLoadErrorDomain::none;
    case QWebEngineLoadingInfo::InternalErrorDomain:
        return LoginLoadErrorDomain::internal;
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
        return LoginLoadErrorDomain::connection;
    case QWebEngineLoadingInfo::CertificateErrorDomain:
        return LoginLoadErrorDomain::certificate;
    case QWebEngineLoadingInfo::HttpErrorDomain:
        return LoginLoadErrorDomain::internal;
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
        return LoginLoadErrorDomain::http;
    case QWebEngineLoadingInfo::FtpErrorDomain:
        return LoginLoadErrorDomain::ftp;
    case QWebEngineLoadingInfo::DnsErrorDomain:
        return LoginLoadErrorDomain::dns;
    }
    // Reached only by a value outside the cases above, such as one added by another Qt release.
    return LoginLoadErrorDomain::internal;
}

} // namespace

namespace {

// Profiles of the login pages created in this process. The list does not own them: each belongs to
// its controller, and its QPointer turns null when that controller goes.
std::vector<QPointer<QWebEngineProfile>>& liveProfiles()
{
    static std::vector<QPointer<QWebEngineProfile>> profiles;
    return profiles;
}

} // namespace

void AISSDKWebViewController::clearWebsiteData()
{
    auto& profiles = liveProfiles();
    // Entries of finished logins are dropped here first, because the loop below dereferences every
    // pointer left.
    std::erase_if(profiles, [](const QPointer<QWebEngineProfile>& profile) { return profile.isNull(); });
    for (const auto& profile : profiles) {
        profile->cookieStore()->deleteAllCookies();
        profile->clearHttpCache();
        profile->clearAllVisitedLinks();
    }
}

WebLoginProvider AISSDKWebViewController::provider()
{
    WebLoginProvider provider;
    provider.make = [](std::shared_ptr<const AISSDKCallbackEndpoint> endpoint, AISSDKAPIClient* client,
                        AISSDKAPIClient::WebLoginResultHandler handler) -> GeneralAuth::WebViewController* {
        return new AISSDKWebViewController(std::move(endpoint), client, std::move(handler));
    };
    provider.makePage
        = [](std::shared_ptr<const AISSDKCallbackEndpoint> endpoint, std::function<void(const QString&)> onCode,
              AISSDKAPIClient::WebLoginResultHandler handler) -> GeneralAuth::WebViewController* {
        // There is no client in the page's process, so the code handler has to be set before
        // loading starts: a redirect that finds neither handler nor client ends as
        // wrongConfiguration.
        auto* page = new AISSDKWebViewController(std::move(endpoint), nullptr, std::move(handler));
        page->setCodeHandler(std::move(onCode));
        // Loading sets the view up for OpenGL before its window exists: that window is then the one
        // the program embeds, not one made again when the page appears.
        page->startLoading();
        return page;
    };
    provider.clearWebsiteData = &AISSDKWebViewController::clearWebsiteData;
    return provider;
}

QString AISSDKWebViewController::makeFailedText()
{
    return QStringLiteral(
        "<div style=\"text-align:center\"><span style=\"font-size:17pt; font-weight:bold\">Couldn't "
        "connect</span><br><br><span style=\"font-size:17pt\">Please check your Internet connection and "
        "retry.</span></div>");
}

AISSDKWebViewController::AISSDKWebViewController(std::shared_ptr<const AISSDKCallbackEndpoint> callbackEndpoint,
    AISSDKAPIClient* client, AISSDKAPIClient::WebLoginResultHandler completion, QWidget* parent)
    : QWidget(parent)
    , _callbackEndpoint(std::move(callbackEndpoint))
    , _completion(std::move(completion))
    , m_client(client)
{
    _failedLabel = new QLabel(this);
    _failedLabel->setTextFormat(Qt::RichText);
    _failedLabel->setText(makeFailedText());
    _failedLabel->setWordWrap(true);
    _failedLabel->setAlignment(Qt::AlignCenter);
    _failedLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    _failedLabel->setAutoFillBackground(false);
    _failedLabel->setStyleSheet(QStringLiteral("color: white;"));
    _failedLabel->hide();
    m_retryButton = new QPushButton(tr("Try Again"), this);
    m_retryButton->setCursor(Qt::PointingHandCursor);
    m_retryButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #A347F8; color: white; border: none; border-radius: 8px; "
                       "font-size: 15px; font-weight: 600; padding: 8px 24px; }"
                       "QPushButton:pressed { background-color: #BF7EFA; }"));
    m_retryButton->hide();
    // Calls loadLoginPage directly, since startLoading does nothing after its first call. The web
    // view stays hidden until the new load reports its result.
    connect(m_retryButton, &QPushButton::clicked, this, [this] {
        showFailure(false);
        loadLoginPage();
    });

    // No storage name: off the record.
    m_profile = new QWebEngineProfile(this);
    liveProfiles().emplace_back(m_profile);
    _webView = new QWebEngineView(this);
    // The page's navigation callback holds a guarded pointer, so a call that arrives once the
    // controller is gone allows the navigation instead of touching a dead object.
    QPointer<AISSDKWebViewController> self(this);
    m_page = new AISSDKLoginWebPage(
        m_profile,
        [self](
            const QUrl& url, bool opensNewWindow) { return self ? self->handleNavigation(url, opensNewWindow) : true; },
        _webView);
    _webView->setPage(m_page);
    connect(m_page, &QWebEnginePage::loadingChanged, this, &AISSDKWebViewController::handleLoadingChanged);
    _webView->hide();
}

// Deletes the view by hand because the profile was created before it as a child of the same
// parent, and Qt deletes children in creation order: left to that, the profile would go first.
AISSDKWebViewController::~AISSDKWebViewController()
{
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    // The page must go before its profile.
    delete _webView;
    _webView = nullptr;
    m_page = nullptr;
}

void AISSDKWebViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QWidget* top = window();
    // The view can be shown again inside a different window. The close filter then moves along, so
    // that closing the former window no longer cancels this login.
    if (top != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        if (top && top != this)
            top->installEventFilter(this);
    }
    if (controllerTitle && top)
        top->setWindowTitle(*controllerTitle);
    startLoading();
}

// The flag makes this a one-time step: when makePage has already started the load, the later show
// event does not load the page again and lose what the user has typed.
void AISSDKWebViewController::startLoading()
{
    if (m_loadStarted)
        return;
    m_loadStarted = true;
    loadLoginPage();
}

void AISSDKWebViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutChildren();
}

void AISSDKWebViewController::layoutChildren()
{
    _webView->setGeometry(0, 0, width(), height());
    // As wide as the text wants (within the view) and as tall as it then needs: the whole text
    // shows at any window size, with the retry button below it.
    const int labelWidth = std::max(1, std::min(width() - 40, 520));
    const int labelHeight = _failedLabel->heightForWidth(labelWidth);
    const QSize button = m_retryButton->sizeHint();
    // Centres text, a 24 pixel gap and button as one block. In an 800 by 600 view the label is 520
    // wide; with a label height of 100 and a button height of 36, top is (600 - 100 - 24 - 36) / 2
    // = 220, so the text ends at 320 and the button starts at 344. A view 300 wide gives a label
    // of 260, and the lower bound of 1 keeps the width positive in views of 40 or less.
    const int top = (height() - labelHeight - 24 - button.height()) / 2;
    _failedLabel->setGeometry((width() - labelWidth) / 2, top, labelWidth, labelHeight);
    m_retryButton->setGeometry((width() - button.width()) / 2, top + labelHeight + 24, button.width(), button.height());
}

// Passing false only hides the message; the caller shows the web view itself once there is a page
// to see. Passing true lays the children out again, so the text and button fit the current size.
void AISSDKWebViewController::showFailure(bool failed)
{
    _failedLabel->setVisible(failed);
    m_retryButton->setVisible(failed);
    if (failed) {
        _webView->hide();
        layoutChildren();
    }
}

bool AISSDKWebViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Only this controller's own window closing cancels the login.
    if (watched == m_watchedWindow && event->type() == QEvent::Close)
        finish(std::nullopt, AISSDKError::Case::cancelled);
    // The close event is only observed: the base class returns false, so the window still receives
    // it and closes.
    return QWidget::eventFilter(watched, event);
}

void AISSDKWebViewController::loadLoginPage()
{
    const auto url = loginPageURL(_callbackEndpoint->endpointString);
    if (!url)
        return;
    _webView->load(*url);
}

void AISSDKWebViewController::_onCancelButtonAction()
{
    finish(std::nullopt, AISSDKError::Case::cancelled);
}

// Queued because callers may be inside a web engine callback or a window's close event, where a
// completion that deletes this controller would pull the object from under them. Calls are
// delivered in order, so a window closed just after a successful exchange still reports the
// success.
void AISSDKWebViewController::finish(std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error)
{
    QPointer<AISSDKWebViewController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, credentials = std::move(credentials), error = std::move(error)]() mutable {
            if (!self || !self->_completion)
                return;
            // The handler is taken out before it runs, so a finish that it triggers finds none and
            // is dropped. Nothing touches the controller after the call, which leaves the handler
            // free to delete it.
            auto completion = std::exchange(self->_completion, nullptr);
            completion(std::move(credentials), std::move(error));
        },
        Qt::QueuedConnection);
}

// Returns true only for navigations the policy allows. The redirect itself is always stopped,
// since its address matters only for the code or error it carries, and the outcome follows
// separately through finish or the code handler.
bool AISSDKWebViewController::handleNavigation(const QUrl& url, bool opensNewWindow)
{
    using Action = LoginNavigationDecision::Action;
    const LoginNavigationDecision decision = decideLoginNavigation(url, *_callbackEndpoint, opensNewWindow);
    switch (decision.action) {
    case Action::allow:
        return true;
    case Action::openExternally:
        QDesktopServices::openUrl(url);
        return false;
    case Action::cancel:
        return false;
    case Action::rejectRedirect:
        // A code without this attempt's state is not ours to exchange.
        finish(std::nullopt, AISSDKError::Case::unknown);
        return false;
    case Action::failRedirect:
        // The service ended the login itself (the user refused consent, ...).
        finish(std::nullopt,
            AISSDKError::internalError(platform::Error { QStringLiteral("AISSDKLogin"), 1,
                QStringLiteral("The sign-in was refused (%1).").arg(decision.error) }));
        return false;
    case Action::exchangeCode:
        break;
    }
    // The handler takes precedence over a client, so a code is passed on or exchanged here, not
    // both. This path does not call finish.
    if (m_codeHandler) {
        m_codeHandler(decision.code);
        return false;
    }
    // m_client is a guarded pointer: it is null when none was given and also when the client has
    // been destroyed during the login.
    if (!m_client) {
        finish(std::nullopt, AISSDKError::Case::wrongConfiguration);
        return false;
    }
    // The exchange may outlast the controller; its answer is then dropped.
    QPointer<AISSDKWebViewController> self(this);
    m_client->requestCredentials(AISSDKAPIClientRouter::authToken(decision.code, *_callbackEndpoint->codeVerifier),
        [self](AISSDKAPIClient::CredentialsResult result) {
            if (self)
                self->handleTokenResponse(std::move(result));
        });
    return false;
}

void AISSDKWebViewController::handleTokenResponse(AISSDKAPIClient::CredentialsResult result)
{
    if (result.ok())
        finish(std::move(result.value()), std::nullopt);
    else
        finish(std::nullopt, result.error());
}

void AISSDKWebViewController::handleLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
        showFailure(false);
        _webView->show();
        return;
    }
    // Started and stopped loads change nothing on screen; only a success or a failure does.
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
        return;
    // The policy sees how many reloads were already made, which lets it stop choosing another one.
    // Neither a success nor the retry button sets the count back.
    const auto action = decideLoginLoadFailure(
        domainOf(info.errorDomain()), info.errorCode(), _showErrorMessageOnCancel, m_tlsReloads);
    switch (action) {
    case LoginLoadFailureAction::ignore:
        // An HTTP error still brought the server's own page.
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
            showFailure(false);
            _webView->show();
        }
        return;
    case LoginLoadFailureAction::reload:
        _showErrorMessageOnCancel = false;
        ++m_tlsReloads;
        _webView->reload();
        return;
    case LoginLoadFailureAction::showFailure:
        _showErrorMessageOnCancel = false;
        showFailure(true);
        return;
    }
}

} // namespace kalvo
