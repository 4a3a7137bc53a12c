#pragma once

#include "AISSDKAPIClient.h"
#include "AISSDKCallbackEndpoint.h"
#include "AISSDKWebLogin.h"
#include "GeneralAuth.h"
#include "platform/core/JsonLines.h"

#include <QPointer>
#include <QProcess>
#include <QWidget>

#include <memory>
#include <optional>

namespace kalvo {

// The login page of one attempt, shown by a process of its own (WebLoginPageProcess) whose
// window this view embeds: the web engine and its helper processes live and end with that
// process, never in the program. The authorization code the page catches is exchanged here, with
// the attempt's verifier, and the outcome reported once. Closing this view's window cancels.
// Main thread only.
class WebLoginHost : public QWidget, public GeneralAuth::WebViewController {
    Q_OBJECT

public:
    // `pageProgram` is the executable started for the page: this program when empty.
    WebLoginHost(std::shared_ptr<const AISSDKCallbackEndpoint> callbackEndpoint, AISSDKAPIClient* client,
        AISSDKAPIClient::WebLoginResultHandler completion, QString pageProgram = {}, QWidget* parent = nullptr);
    // Lets the page's process go: its input closes and it quits (or is killed after a while).
    ~WebLoginHost() override;

    QWidget* view() override { return this; }
    // The page's process while it runs.
    QProcess* pageProcess() const { return m_process; }
    // The embedded page window, once the process has shown it.
    QWidget* pageContainer() const { return m_container; }

    // Asks every open login page to forget its cookies and site data; not awaited. A page that has
    // ended kept nothing: its profile never reached the disk.
    static void clearWebsiteData();
    // This web login as the identity client's provider.
    static WebLoginProvider provider();

    // Delivers the first outcome, later on this thread; later outcomes are dropped.
    void finish(std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startPage(const QString& program);
    void readMessages();
    void handleMessage(const platform::json::Json& message);
    void embed(WId window);
    void exchange(const QString& code);
    void send(const platform::json::Json& message);
    void pageEnded();

    std::shared_ptr<const AISSDKCallbackEndpoint> m_callbackEndpoint;
    AISSDKAPIClient::WebLoginResultHandler m_completion;
    QPointer<AISSDKAPIClient> m_client;
    QPointer<QProcess> m_process;
    QWidget* m_container = nullptr;
    WId m_embeddedWindow = 0;
    platform::json::LineReader m_lines;
    bool m_exchanging = false;
    // An outcome is on its way: the page's end says nothing more.
    bool m_finished = false;
    QPointer<QWidget> m_watchedWindow;
};

} // namespace kalvo
