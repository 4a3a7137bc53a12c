#include "DigitalTwinPageProcess.h"

#include "DigitalTwinWebWindow.h"
#include "platform/core/JsonLines.h"
#include "platform/core/Logger.h"
#include "platform/ui/WindowStacking.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace kalvo {

using platform::json::Json;

namespace {

void send(const Json& message)
{
    const QByteArray bytes = platform::json::line(message);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The window, driven by the program's messages on standard input.
class WindowSession : public QObject {
public:
    explicit WindowSession(DigitalTwinWebWindowProvider provider)
        : m_provider(std::move(provider))
        , m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_input, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

private:
    void readInput()
    {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            // The program let go of the window (or went away): the process ends with it.
            m_input.setEnabled(false);
            end();
            return;
        }
        for (const Json& message : m_lines.read(QByteArray(buffer, qsizetype(count))))
            handle(message);
    }

    void handle(const Json& message)
    {
        if (!message.is_object())
            return;
        if (const auto show = message.find("show"); show != message.end() && show->is_object())
            open(*show);
        else if (message.contains("above"))
            followFloatingWindow(message);
        else if (message.contains("close"))
            end();
    }

    // Over the program's floating window, if it has one.
    static void followFloatingWindow(const Json& message)
    {
        const auto above = message.find("above");
        platform::WindowStacking::setForeignFloatingWindow(
            above != message.end() && above->is_number_unsigned() ? WId(above->get<std::uint64_t>()) : 0);
    }

    void open(const Json& show)
    {
        const auto page = show.find("page");
        if (page == show.end() || !page->is_string()) {
            m_logger.logError(QStringLiteral("Ignoring a window without a page"));
            return;
        }
        DigitalTwinWebHost host;
        host.pageURL = QUrl(QString::fromStdString(page->get<std::string>()), QUrl::StrictMode);
        // The program decides what a link does, and closes the window when it should.
        host.handleDeepLink = [](const QString& url, const std::function<void(bool)>&) {
            send({ { "deepLink", url.toStdString() } });
        };
        followFloatingWindow(show);
        if (!m_provider.show(host)) {
            end();
            return;
        }
        QWidget* window = m_provider.window ? m_provider.window() : nullptr;
        if (window && window != m_window) {
            m_window = window;
            connect(window, &QObject::destroyed, this, [this] { end(); });
        }
    }

    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        // The page goes before its profile; both go before the application.
        if (m_provider.close)
            m_provider.close();
        send({ { "closed", true } });
        QCoreApplication::quit();
    }

    DigitalTwinWebWindowProvider m_provider;
    QSocketNotifier m_input;
    platform::json::LineReader m_lines;
    QPointer<QWidget> m_window;
    bool m_ended = false;
    platform::Logger m_logger { "DigitalTwinPageProcess" };
};

} // namespace

bool DigitalTwinPageProcess::isRequested(int argc, char** argv)
{
    return argc >= 2 && std::strcmp(argv[1], argument) == 0;
}

int DigitalTwinPageProcess::run(int argc, char** argv)
{
    // A program that went away ends the window through its input; its last message may find no
    // reader, which must not end this process before it has closed the page.
    std::signal(SIGPIPE, SIG_IGN);
    // The web engine shares OpenGL contexts only when told before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvo Companion"));
    QApplication::setQuitOnLastWindowClosed(false);
    platform::WindowStacking::install();
    // Only the module installed beside the executable, never one found on a search path.
    if (!loadDigitalTwinWebWindowModule(
            QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(digitalTwinWebModuleName)))) {
        send({ { "closed", true } });
        return 1;
    }
    WindowSession session(digitalTwinWebWindowProvider());
    return application.exec();
}

} // namespace kalvo
