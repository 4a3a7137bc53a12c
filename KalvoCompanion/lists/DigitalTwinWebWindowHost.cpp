#include "DigitalTwinWebWindowHost.h"

#include "DigitalTwinPageProcess.h"
#include "platform/core/Logger.h"
#include "platform/ui/WindowStacking.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <cstdint>

namespace kalvo {

using platform::json::Json;

namespace {

// A window whose process was told to go quits at once; one that does not is killed after this.
constexpr int pageQuitTimeoutMs = 5000;

const platform::Logger& logger()
{
    static const platform::Logger instance("DigitalTwinWebWindow");
    return instance;
}

} // namespace

DigitalTwinWebWindowProvider DigitalTwinWebWindowHost::provider()
{
    DigitalTwinWebWindowProvider provider;
    provider.show = [](const DigitalTwinWebHost& host) { return shared().show(host); };
    provider.window = []() -> QWidget* { return nullptr; };
    provider.isOpen = [] { return shared().isOpen(); };
    provider.close = [] { shared().close(); };
    return provider;
}

DigitalTwinWebWindowHost& DigitalTwinWebWindowHost::shared()
{
    // Kept while the program runs; a window still open at exit loses its input and quits.
    static auto* host = new DigitalTwinWebWindowHost();
    return *host;
}

DigitalTwinWebWindowHost::~DigitalTwinWebWindowHost()
{
    letGo();
}

bool DigitalTwinWebWindowHost::isOpen() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool DigitalTwinWebWindowHost::show(const DigitalTwinWebHost& host)
{
    m_host = host;
    // The window's level follows the companion's: it goes over her while she floats, and is a
    // window like any other once she does not.
    if (auto* stacking = platform::WindowStacking::instance(); stacking && !m_followsLead) {
        m_followsLead = true;
        connect(stacking, &platform::WindowStacking::floatingWindowChanged, this, [this](WId window) {
            send({ { "above", std::uint64_t(window) } });
        });
    }
    // The window opens over the program's floating window, which the page's process cannot see.
    const Json show { { "show",
        { { "page", host.pageURL.toString(QUrl::FullyEncoded).toStdString() },
            { "above", std::uint64_t(platform::WindowStacking::floatingWindowId()) } } } };
    if (isOpen()) {
        send(show);
        return true;
    }
    letGo();
    const QString program = m_pageProgram.isEmpty() ? QCoreApplication::applicationFilePath() : m_pageProgram;
    // The window's process loads the module beside its executable: without it nothing would show.
    const QString module = QFileInfo(program).dir().filePath(QString::fromLatin1(digitalTwinWebModuleName) + ".so");
    if (!QFileInfo::exists(module)) {
        logger().logError(QStringLiteral("The digital twin window cannot be shown: no ") + module);
        return false;
    }
    auto* process = new QProcess(this);
    m_process = process;
    m_lines.clear();
    // The web engine's own messages go where the program's go.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process, &QProcess::readyReadStandardOutput, this, &DigitalTwinWebWindowHost::readMessages);
    connect(process, &QProcess::finished, this, [this, process] {
        if (m_process == process)
            letGo();
    });
    process->start(program, { QString::fromLatin1(DigitalTwinPageProcess::argument) });
    if (!process->waitForStarted(10000)) {
        logger().logError(QStringLiteral("The digital twin window cannot be started: ") + process->errorString());
        letGo();
        return false;
    }
    send(show);
    return true;
}

void DigitalTwinWebWindowHost::close()
{
    if (m_process)
        send({ { "close", true } });
    letGo();
}

void DigitalTwinWebWindowHost::send(const Json& message)
{
    if (isOpen())
        m_process->write(platform::json::line(message));
}

void DigitalTwinWebWindowHost::readMessages()
{
    if (!m_process)
        return;
    // Anything else the process prints there is not a message.
    for (const Json& message : m_lines.read(m_process->readAllStandardOutput()))
        handleMessage(message);
}

void DigitalTwinWebWindowHost::handleMessage(const Json& message)
{
    if (const auto link = message.find("deepLink"); link != message.end() && link->is_string()) {
        if (!m_host.handleDeepLink)
            return;
        QPointer<QProcess> process(m_process);
        m_host.handleDeepLink(QString::fromStdString(link->get<std::string>()), [this, process](bool close) {
            // Only the window the link came from, if it is still open.
            if (close && process && process == m_process)
                this->close();
        });
    } else if (message.contains("closed")) {
        letGo();
    }
}

void DigitalTwinWebWindowHost::letGo()
{
    QProcess* process = m_process;
    m_process = nullptr;
    if (!process)
        return;
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // The window ends on its own once its input closes, taking the web engine's helpers with it.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QTimer::singleShot(pageQuitTimeoutMs, process, [process] { process->kill(); });
    process->closeWriteChannel();
}

} // namespace kalvo
