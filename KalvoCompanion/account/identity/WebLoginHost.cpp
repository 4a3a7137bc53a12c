/*
 * Runs a login page in a child process and turns what it reports into one result. The constructor
 * starts the process and sends it the login; the lines it prints come back through readMessages()
 * to handleMessage(), which embeds a window, exchanges a code or ends with an error. Failures,
 * cancellation and the process ending lead to finish() as well, which hands over the first outcome
 * through the event loop. A list of live hosts lets a request to clear website data reach each
 * open page.
 */
#include "WebLoginHost.h"

#include "WebLoginPageProcess.h"
#include "platform/core/Logger.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPalette>
#include <QResizeEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <vector>

namespace kalvo {

using platform::json::Json;

namespace {

// A page whose input has closed quits at once; one that does not is killed after this.
constexpr int pageQuitTimeoutMs = 5000;

// Weak pointers, so a destroyed host leaves a null entry; clearWebsiteData() drops those before it
// uses the rest.
std::vector<QPointer<WebLoginHost>>& liveHosts()
{
    static std::vector<QPointer<WebLoginHost>> hosts;
    return hosts;
}

AISSDKError pageFailure(int code, const QString& message)
{
    return AISSDKError::internalError({ QStringLiteral("AISSDKLogin"), code, message });
}

} // namespace

WebLoginProvider WebLoginHost::provider()
{
    WebLoginProvider provider;
    provider.make = [](std::shared_ptr<const AISSDKCallbackEndpoint> endpoint, AISSDKAPIClient* client,
                        AISSDKAPIClient::WebLoginResultHandler handler) -> GeneralAuth::WebViewController* {
        return new WebLoginHost(std::move(endpoint), client, std::move(handler));
    };
    provider.clearWebsiteData = &WebLoginHost::clearWebsiteData;
    return provider;
}

void WebLoginHost::clearWebsiteData()
{
    auto& hosts = liveHosts();
    std::erase_if(hosts, [](const QPointer<WebLoginHost>& host) { return host.isNull(); });
    for (const auto& host : hosts)
        host->send({ { "clearWebsiteData", true } });
}

WebLoginHost::WebLoginHost(std::shared_ptr<const AISSDKCallbackEndpoint> callbackEndpoint, AISSDKAPIClient* client,
    AISSDKAPIClient::WebLoginResultHandler completion, QString pageProgram, QWidget* parent)
    : QWidget(parent)
    , m_callbackEndpoint(std::move(callbackEndpoint))
    , m_completion(std::move(completion))
    , m_client(client)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);
    liveHosts().emplace_back(this);
    startPage(pageProgram.isEmpty() ? QCoreApplication::applicationFilePath() : pageProgram);
}

WebLoginHost::~WebLoginHost()
{
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    QProcess* process = m_process;
    if (!process)
        return;
    // From here the process may outlive this object, so its signals must no longer call into it.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        delete process;
        return;
    }
    // The page ends on its own once its input closes, taking the web engine's helpers with it.
    process->setParent(QCoreApplication::instance());
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // With the process as context, the timer is dropped if the process has been deleted by then.
    QTimer::singleShot(pageQuitTimeoutMs, process, [process] { process->kill(); });
    process->closeWriteChannel();
}

void WebLoginHost::startPage(const QString& program)
{
    auto* process = new QProcess(this);
    m_process = process;
    // The web engine's own messages go where the program's go.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process, &QProcess::readyReadStandardOutput, this, &WebLoginHost::readMessages);
    connect(process, &QProcess::finished, this, &WebLoginHost::pageEnded);
    // QProcess does not emit finished for a program that failed to start, so that case is led to
    // pageEnded() from here.
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            pageEnded();
    });
    process->start(program, { QString::fromLatin1(WebLoginPageProcess::argument) });

    const AISSDKCallbackEndpoint& endpoint = *m_callbackEndpoint;
    Json login { { "endpoint", endpoint.endpointString.toStdString() } };
    if (endpoint.callback)
        login["callback"] = endpoint.callback->toString(QUrl::FullyEncoded).toStdString();
    if (endpoint.state)
        login["state"] = endpoint.state->toStdString();
    // The verifier stays here: the page only needs to know the redirect that ends it.
    send({ { "login", login } });
}

void WebLoginHost::send(const Json& message)
{
    // A process still starting is accepted too: QProcess buffers the login written right after
    // start() and passes it on once the program runs.
    if (m_process && m_process->state() != QProcess::NotRunning)
        m_process->write(platform::json::line(message));
}

void WebLoginHost::readMessages()
{
    if (!m_process)
        return;
    // Anything else the process prints there is not a message.
    for (const Json& message : m_lines.read(m_process->readAllStandardOutput()))
        handleMessage(message);
}

void WebLoginHost::handleMessage(const Json& message)
{
    // One message has one effect, looked up in this order: window, then code, then error. A window
    // or code of the wrong type falls through to the next test.
    if (const auto window = message.find("window"); window != message.end() && window->is_number_unsigned())
        embed(WId(window->get<quint64>()));
    else if (const auto code = message.find("code"); code != message.end() && code->is_string())
        exchange(QString::fromStdString(code->get<std::string>()));
    else if (const auto error = message.find("error"); error != message.end())
        finish(std::nullopt, WebLoginPageProcess::decodeError(*error));
}

void WebLoginHost::embed(WId window)
{
    // The page may report the same window twice, once from its event filter and once after
    // showing; embedding it again would tear down a working container.
    if (window == 0 || window == m_embeddedWindow)
        return;
    // The page's window made again: the old one has gone.
    delete m_container;
    m_container = nullptr;
    m_embeddedWindow = window;
    QWindow* page = QWindow::fromWinId(window);
    if (!page) {
        finish(std::nullopt, pageFailure(4, QStringLiteral("The sign-in page cannot be shown.")));
        return;
    }
    // The container takes ownership of the QWindow, so deleting the container also deletes that
    // wrapper.
    m_container = QWidget::createWindowContainer(page, this);
    m_container->setGeometry(rect());
    m_container->setFocusPolicy(Qt::StrongFocus);
    m_container->show();
    m_container->setFocus();
}

void WebLoginHost::exchange(const QString& code)
{
    if (m_exchanging)
        return;
    // Set before the checks and never cleared: a second code is ignored, and pageEnded() stays
    // quiet while the request runs.
    m_exchanging = true;
    if (!m_client || !m_callbackEndpoint->codeVerifier) {
        finish(std::nullopt, AISSDKError::Case::wrongConfiguration);
        return;
    }
    QPointer<WebLoginHost> self(this);
    // The answer may come after this view is gone, so the callback holds a weak pointer and drops
    // the result then.
    m_client->requestCredentials(AISSDKAPIClientRouter::authToken(code, *m_callbackEndpoint->codeVerifier),
        [self](AISSDKAPIClient::CredentialsResult result) {
            if (!self)
                return;
            if (result.ok())
                self->finish(std::move(result.value()), std::nullopt);
            else
                self->finish(std::nullopt, result.error());
        });
}

void WebLoginHost::pageEnded()
{
    // A code being exchanged still completes the login; a page that told why it ended has.
    if (m_exchanging || m_finished)
        return;
    // The reason goes to the log alone; the caller gets a general message.
    const QString why = !m_process                      ? QString()
        : m_process->error() == QProcess::FailedToStart ? m_process->errorString()
                                                        : QStringLiteral("exit status %1").arg(m_process->exitCode());
    platform::Logger("WebLoginHost").logError(QStringLiteral("The sign-in page ended before the sign-in: ") + why);
    finish(std::nullopt, pageFailure(2, QStringLiteral("The sign-in page stopped unexpectedly.")));
}

void WebLoginHost::finish(std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error)
{
    // Set at once although the result is delivered later, so that the process ending in between
    // adds no failure of its own.
    m_finished = true;
    QPointer<WebLoginHost> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, credentials = std::move(credentials), error = std::move(error)]() mutable {
            if (!self || !self->m_completion)
                return;
            // Emptied before the call, so a second queued outcome finds no completion, and the
            // handler may delete this view without the function object going with it.
            auto completion = std::exchange(self->m_completion, nullptr);
            completion(std::move(credentials), std::move(error));
        },
        Qt::QueuedConnection);
}

void WebLoginHost::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QWidget* top = window();
    if (top == m_watchedWindow)
        return;
    // The filter follows the view to whichever top-level window it is shown in.
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = top;
    if (top && top != this)
        top->installEventFilter(this);
}

void WebLoginHost::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The container is in no layout, so it is resized by hand.
    if (m_container)
        m_container->setGeometry(rect());
}

bool WebLoginHost::eventFilter(QObject* watched, QEvent* event)
{
    // Only this view's own window closing cancels the login.
    if (watched == m_watchedWindow && event->type() == QEvent::Close)
        finish(std::nullopt, AISSDKError::Case::cancelled);
    return QWidget::eventFilter(watched, event);
}

} // namespace kalvo
