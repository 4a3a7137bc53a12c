/*
 * Shows the login page in a separate process and links it to the program through JSON lines on
 * standard input and output. run() loads the web login module and hands its provider to a
 * PageSession, whose socket notifier leads incoming messages to handle(). A login message opens
 * the page; its window id, code or error go back through send(). The end of the input closes the
 * page and leaves the event loop. encodeError() and decodeError() are the two ends of the error
 * format.
 */
#include "WebLoginPageProcess.h"

#include "AISSDKWebLogin.h"
#include "platform/core/JsonLines.h"
#include "platform/core/Logger.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace kalvo {

using platform::json::Json;

namespace {

// Far off every screen.
constexpr int offScreen = -20000;

void send(const Json& message)
{
    const QByteArray bytes = platform::json::line(message);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Standard output into a pipe is fully buffered, so without the flush a short message would
    // wait here while the program waits for it.
    std::fflush(stdout);
}

// A missing key and a value that is not a string both give nothing, so callers need no type
// checks.
std::optional<QString> text(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// The page of one login attempt, driven by the program's messages on standard input.
class PageSession : public QObject {
public:
    explicit PageSession(WebLoginProvider provider)
        : m_provider(std::move(provider))
        , m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_input, &QSocketNotifier::activated, this, [this] { readInput(); });
    }
    ~PageSession() override { closePage(); }

private:
    void readInput()
    {
        char buffer[4096];
        // A direct read, since buffered input could hold back lines that the notifier then does
        // not signal. It takes what is there, up to 4096 bytes, so a message may arrive in pieces
        // over several calls, which is why m_lines is a member.
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero is the end of the input; a read error is treated the same way.
        if (count <= 0) {
            // The program let go of the page (or went away): the process ends with it.
            m_input.setEnabled(false);
            closePage();
            QCoreApplication::quit();
            return;
        }
        for (const Json& message : m_lines.read(QByteArray(buffer, qsizetype(count))))
            handle(message);
    }

    void handle(const Json& message)
    {
        if (!message.is_object())
            return;
        if (const auto login = message.find("login"); login != message.end() && login->is_object())
            openPage(*login);
        else if (message.contains("clearWebsiteData") && m_provider.clearWebsiteData)
            m_provider.clearWebsiteData();
    }

    void openPage(const Json& login)
    {
        const auto endpoint = text(login, "endpoint");
        const auto callback = text(login, "callback");
        // While a page is open a second login is dropped, as is one without an endpoint; the
        // program gets no answer to either.
        if (m_page || !endpoint) {
            m_logger.logError(QStringLiteral("Ignoring a login the page cannot open"));
            return;
        }
        // The verifier stays with the program, which exchanges the code: here it is present but empty.
        auto attempt = std::make_shared<const AISSDKCallbackEndpoint>(
            *endpoint, callback ? std::optional<QUrl>(QUrl(*callback)) : std::nullopt, QString(), text(login, "state"));
        GeneralAuth::WebViewController* page = m_provider.makePage(
            std::move(attempt),
            [](const QString& code) {
                send({ { "code", code.toStdString() } });
            },
            [](std::optional<AISSDKCredentials>, std::optional<AISSDKError> error) {
                // Credentials are ignored here, since the code is exchanged in the program; a
                // result without an error is reported as `unknown`.
                send({ { "error", WebLoginPageProcess::encodeError(error.value_or(AISSDKError::Case::unknown)) } });
            });
        m_page = page ? page->view() : nullptr;
        if (!m_page) {
            send({ { "error", WebLoginPageProcess::encodeError(AISSDKError::Case::wrongConfiguration) } });
            return;
        }
        // As the login window shows it: white text on black.
        QPalette palette = m_page->palette();
        palette.setColor(QPalette::Window, Qt::black);
        m_page->setPalette(palette);
        m_page->setAutoFillBackground(true);
        // Shown where no screen is and no window manager looks until the program embeds it: it never
        // appears as a window of its own. Should the toolkit make the window again, the program
        // embeds the new one.
        m_page->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        m_page->setGeometry(offScreen, offScreen, 1080, 800);
        m_page->installEventFilter(this);
        m_page->show();
        // winId() creates the native window if there is none yet, so there is an id to send.
        send({ { "window", quint64(m_page->winId()) } });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // internalWinId() reads the id without creating a window. It is zero while there is no
        // native window, and that state is not reported.
        if (watched == m_page && event->type() == QEvent::WinIdChange && m_page->internalWinId())
            send({ { "window", quint64(m_page->internalWinId()) } });
        return QObject::eventFilter(watched, event);
    }

    // May run at the end of the input and again from the destructor; the QPointer is null by then,
    // and deleting null does nothing.
    void closePage()
    {
        // The page goes before its profile; both go before the application.
        delete m_page.data();
    }

    WebLoginProvider m_provider;
    QSocketNotifier m_input;
    platform::json::LineReader m_lines;
    QPointer<QWidget> m_page;
    platform::Logger m_logger { "WebLoginPageProcess" };
};

} // namespace

bool WebLoginPageProcess::isRequested(int argc, char** argv)
{
    return argc >= 2 && std::strcmp(argv[1], argument) == 0;
}

int WebLoginPageProcess::run(int argc, char** argv)
{
    // The web engine shares OpenGL contexts only when told before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvo Companion"));
    QApplication::setQuitOnLastWindowClosed(false);
    const auto provider = loadWebLoginModule();
    if (!provider || !provider->makePage) {
        // Sent before exiting so that the program gets this reason and does not report an
        // unexpected stop.
        send({ { "error",
            encodeError(AISSDKError::internalError(
                { QStringLiteral("AISSDKLogin"), 3, QStringLiteral("The sign-in page cannot be loaded.") })) } });
        return 1;
    }
    PageSession session(*provider);
    return application.exec();
}

Json WebLoginPageProcess::encodeError(const AISSDKError& error)
{
    Json value { { "case", caseName(error.kind()) } };
    if (const auto& payload = error.internalPayload()) {
        value["domain"] = payload->domain.toStdString();
        value["code"] = payload->code;
        value["message"] = payload->message.toStdString();
    }
    return value;
}

AISSDKError WebLoginPageProcess::decodeError(const Json& value)
{
    using Case = AISSDKError::Case;
    if (!value.is_object())
        return Case::unknown;
    const QString name = text(value, "case").value_or(QString());
    if (name == QLatin1String(caseName(Case::internalError))) {
        const auto code = value.find("code");
        // Missing or mistyped fields get defaults: an error with only its case name becomes an
        // internal error with code 0 and empty texts.
        return AISSDKError::internalError({ text(value, "domain").value_or(QString()),
            code != value.end() && code->is_number_integer() ? code->get<int64_t>() : 0,
            text(value, "message").value_or(QString()) });
    }
    for (const Case payloadFree : { Case::unknown, Case::cancelled, Case::badTokenResponse, Case::wrongConfiguration,
             Case::sessionIsAbsentInKeychain, Case::sessionExpired, Case::endpointNil }) {
        if (name == QLatin1String(caseName(payloadFree)))
            return payloadFree;
    }
    return Case::unknown;
}

} // namespace kalvo
