#pragma once

#include "AISSDKAPIClient.h"
#include "AISSDKCallbackEndpoint.h"
#include "AISSDKWebLogin.h"
#include "GeneralAuth.h"
#include "LoginNavigationPolicy.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QWebEngineView;
class QWebEngineProfile;
class QWebEngineLoadingInfo;

namespace kalvo {

class AISSDKLoginWebPage;

// Shows the identity service's login page, catches the redirect, has the client exchange the
// code and reports the outcome once. Off-the-record web profile: nothing of the session is
// written to disk.
class AISSDKWebViewController : public QWidget, public GeneralAuth::WebViewController {
    Q_OBJECT

public:
    AISSDKWebViewController(std::shared_ptr<const AISSDKCallbackEndpoint> callbackEndpoint, AISSDKAPIClient* client,
        AISSDKAPIClient::WebLoginResultHandler completion, QWidget* parent = nullptr);
    ~AISSDKWebViewController() override;

    // Window title set when shown; none by default.
    std::optional<QString> controllerTitle;

    QWidget* view() override { return this; }
    QWebEngineView* webView() const { return _webView; }
    QLabel* failedLabel() const { return _failedLabel; }
    // Shown with the connection-error text: loads the login page again.
    QPushButton* retryButton() const { return m_retryButton; }
    const AISSDKCallbackEndpoint& callbackEndpoint() const { return *_callbackEndpoint; }

    // Wipes the cookies, cache and visited links of every live login page; not awaited.
    static void clearWebsiteData();
    // This login's own off-the-record profile: every attempt starts without cookies, and
    // nothing of it reaches the disk.
    QWebEngineProfile* profile() const { return m_profile; }

    // The redirect's authorization code goes to `handler` instead of the client's exchange (the
    // page's own process hands it to the program).
    void setCodeHandler(std::function<void(const QString& code)> handler) { m_codeHandler = std::move(handler); }

    // Loads the login page the first time (showing the view does too).
    void startLoading();
    void loadLoginPage();
    // The cancel action.
    void _onCancelButtonAction();
    // Delivers the first outcome, later on this thread; later outcomes are dropped.
    void finish(std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error);

    static QString makeFailedText();
    // This web login as the identity client's provider.
    static WebLoginProvider provider();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class AISSDKLoginWebPage;
    // The page's navigation hook; false cancels the navigation.
    bool handleNavigation(const QUrl& url, bool opensNewWindow);
    void handleLoadingChanged(const QWebEngineLoadingInfo& info);
    void handleTokenResponse(AISSDKAPIClient::CredentialsResult result);
    void layoutChildren();
    void showFailure(bool failed);

    std::shared_ptr<const AISSDKCallbackEndpoint> _callbackEndpoint;
    AISSDKAPIClient::WebLoginResultHandler _completion;
    QPointer<AISSDKAPIClient> m_client;
    std::function<void(const QString& code)> m_codeHandler;
    QWebEngineProfile* m_profile = nullptr;
    QWebEngineView* _webView = nullptr;
    AISSDKLoginWebPage* m_page = nullptr;
    QLabel* _failedLabel = nullptr;
    QPushButton* m_retryButton = nullptr;
    bool _showErrorMessageOnCancel = false;
    int m_tlsReloads = 0;
    bool m_loadStarted = false;
    QPointer<QWidget> m_watchedWindow;
};

} // namespace kalvo
