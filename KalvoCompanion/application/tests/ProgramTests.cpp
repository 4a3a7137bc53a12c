// Runs the built program as a user would: in a tray host, and reached by xdg-open.
#include "KalvoCompanion/shell/DesktopEntryInstaller.h"
#include "testing/CoroutineRunner.h"
#include "testing/ProgramFolders.h"
#include "testing/XvfbDisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// Private XDG folders for one run of the program, so parallel tests never share an instance.
class ProgramEnvironment {
public:
    ProgramEnvironment()
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        testing_support::usePrivateFolders(m_environment, m_root.path());
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Every service of the program points at a closed local port: the tests never leave the machine.
        m_environment.insert(QStringLiteral("KALVO_CONFIG"),
            QStringLiteral(KALVO_SOURCE_DIR "/KalvoCompanion/shell/tests/offline.rbappcfg"));
        m_environment.insert(QStringLiteral("KALVO_PRODUCT_API_URL"), QStringLiteral("http://127.0.0.1:9/"));
        m_environment.insert(QStringLiteral("KALVO_WIDGET_SEARCH_URL"), QStringLiteral("http://127.0.0.1:9/"));
    }

    QString folder(const char* name) const { return QDir(m_root.path()).filePath(QString::fromLatin1(name)); }
    QProcessEnvironment& environment() { return m_environment; }

    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted()) << program.toStdString();
        return process;
    }

    // Runs a command to its end; returns its output (empty on failure).
    QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
    {
        auto process = start(program, arguments);
        process->waitForFinished(30000);
        if (exitCode)
            *exitCode = process->exitCode();
        return QString::fromLocal8Bit(process->readAll());
    }

private:
    QTemporaryDir m_root;
    QProcessEnvironment m_environment;
};

// The program's collected output.
class ProgramOutput {
public:
    explicit ProgramOutput(QProcess* process)
        : m_process(process)
    {
    }
    QString text()
    {
        m_text += QString::fromLocal8Bit(m_process->readAll());
        return m_text;
    }
    bool waitFor(const QString& needle, int count = 1)
    {
        return testing_support::waitUntil([&] { return text().count(needle) >= count; }, 20s);
    }

private:
    QProcess* m_process;
    QString m_text;
};

int endWithSigterm(QProcess& process)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    EXPECT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
}

QString program()
{
    const auto path = QStringLiteral(KALVO_PROGRAM);
    EXPECT_TRUE(QFile::exists(path)) << "build KalvoCompanion first: " << path.toStdString();
    return path;
}

TEST(ProgramTest, ShowsItsIconInTheSystemTray)
{
    const auto trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    const auto xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const auto xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    if (trayer.isEmpty() || xvfb.isEmpty() || xwininfo.isEmpty())
        GTEST_SKIP() << "needs trayer, Xvfb and xwininfo (scripts/setup installs them)";

    // A display of its own: only one tray host may run per screen.
    ProgramEnvironment environment;
    auto server = environment.start(xvfb, testing_support::xvfbArguments(QStringLiteral("1280x800x24")));
    const auto display = testing_support::waitForXvfbDisplay(*server);
    ASSERT_FALSE(display.isEmpty());
    environment.environment().insert(QStringLiteral("DISPLAY"), display);

    auto host = environment.start(trayer,
        { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24"),
            QStringLiteral("--transparent"), QStringLiteral("false") });
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            return environment.run(xwininfo, { QStringLiteral("-root"), QStringLiteral("-tree") })
                .contains(QStringLiteral("(\"trayer\""));
        },
        60s))
        << "trayer did not show its window: " << QString::fromLocal8Bit(host->readAll()).toStdString();

    auto app = environment.start(program(), {});
    ProgramOutput output(app.get());

    // The icon is a small window of the program, reparented into the tray host and viewable (once
    // the host has embedded it: the window is there a moment before).
    QString iconId;
    QString info;
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
            const auto tree = environment.run(xwininfo, { QStringLiteral("-root"), QStringLiteral("-tree") });
            for (const auto& line : tree.split(QLatin1Char('\n'))) {
                if (line.contains(QStringLiteral("(\"KalvoCompanion\"")) && line.contains(QStringLiteral("22x22")))
                    iconId = line.trimmed().section(QLatin1Char(' '), 0, 0);
            }
            info = iconId.isEmpty() ? QString() : environment.run(xwininfo, { QStringLiteral("-id"), iconId });
            return info.contains(QStringLiteral("Map State: IsViewable"));
        },
        20s))
        << (iconId.isEmpty() ? output.text() : info).toStdString();
    const auto parent = environment.run(xwininfo, { QStringLiteral("-children"), QStringLiteral("-id"), iconId });
    EXPECT_FALSE(output.text().contains(QStringLiteral("No system tray"))) << output.text().toStdString();

    EXPECT_EQ(endWithSigterm(*app), 0);
    host->terminate();
    host->waitForFinished(5000);
    server->terminate();
    server->waitForFinished(5000);
}

// The web engine (hundreds of MB with its helper processes) comes in only with a login page:
// a start that shows none, here without an identity service, never maps it, nor the OpenGL
// driver the engine shares its pages through, nor the image codecs and the seventy-odd
// libraries they bring (loading them held the tray icon back).
TEST(ProgramTest, AStartWithoutWebPagesOrImagesLeavesTheirLibrariesOut)
{
    ProgramEnvironment environment;
    QTemporaryDir folder;
    const QString configuration = folder.filePath(QStringLiteral("config.rbappcfg"));
    QFile file(configuration);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"displayName":"Kalvo Companion"})");
    file.close();
    environment.environment().insert(QStringLiteral("KALVO_CONFIG"), configuration);
    auto app = environment.start(program(), {});
    ProgramOutput output(app.get());
    // Started: the instance channel listens.
    ASSERT_TRUE(testing_support::waitUntil([&] {
        return QDir(environment.folder("runtime"))
            .entryList(QDir::System)
            .join(QLatin1Char(' '))
            .contains(QStringLiteral("kalvo-companion-"));
    }));
    // Nothing marks that the engine will not be loaded: give the start time to do it if it would.
    testing_support::waitUntil([] { return false; }, 3s);
    QFile maps(QStringLiteral("/proc/%1/maps").arg(app->processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_FALSE(mapped.contains("WebEngine")) << "the web engine was loaded without a login page";
    EXPECT_FALSE(mapped.contains("_dri.so") || mapped.contains("libgallium")) << "an OpenGL driver was loaded";
    EXPECT_FALSE(mapped.contains("imgcodecs") || mapped.contains("KalvoImageCodecs")) << "image codecs were loaded";
    EXPECT_EQ(endWithSigterm(*app), 0) << output.text().toStdString();
}

TEST(ProgramTest, XdgOpenHandsLinksToTheRunningInstanceAndQuittingSavesTheQueue)
{
    const auto xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    const auto xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgOpen.isEmpty() || xdgMime.isEmpty())
        GTEST_SKIP() << "needs xdg-utils (scripts/setup installs it)";

    ProgramEnvironment environment;
    auto app = environment.start(program(), {});
    ProgramOutput output(app.get());

    // First start: the desktop entry is installed and registered for the scheme.
    const auto entry
        = QDir(environment.folder("data"))
              .filePath(QStringLiteral("applications/") + QString::fromLatin1(DesktopEntryInstaller::fileName));
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            return environment
                       .run(xdgMime,
                           { QStringLiteral("query"), QStringLiteral("default"),
                               QString::fromLatin1(DesktopEntryInstaller::mimeType) })
                       .trimmed()
                == QString::fromLatin1(DesktopEntryInstaller::fileName);
        },
        20s))
        << output.text().toStdString();
    ASSERT_TRUE(QFile::exists(entry));
    ASSERT_TRUE(testing_support::waitUntil([&] {
        return QDir(environment.folder("runtime"))
            .entryList(QDir::System)
            .join(QLatin1Char(' '))
            .contains(QStringLiteral("kalvo-companion-"));
    }));

    int exitCode = -1;
    const auto opened
        = environment.run(xdgOpen, { QStringLiteral("kalvo-companion://companion/add/abc123") }, &exitCode);
    EXPECT_EQ(exitCode, 0) << opened.toStdString();
    EXPECT_TRUE(output.waitFor(QStringLiteral("Deep links held until sign-in: 1"))) << output.text().toStdString();

    // A malformed link empties the held batch; it never reaches further.
    environment.run(xdgOpen, { QStringLiteral("kalvo-companion://companion/add/..%2F..%2Fetc") }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(output.waitFor(QStringLiteral("Deep links held until sign-in: 0"))) << output.text().toStdString();

    // A plain second start hands its links over the same way and exits.
    environment.run(program(), { QStringLiteral("kalvo-companion://cloning-success/xyz") }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(output.waitFor(QStringLiteral("Deep links held until sign-in: 1"), 2)) << output.text().toStdString();
    EXPECT_EQ(app->state(), QProcess::Running);

    // Quitting runs the termination steps: the download queue is stored.
    EXPECT_EQ(endWithSigterm(*app), 0);
    QFile defaults(
        QDir(environment.folder("config")).filePath(QStringLiteral("com.orbisk.KalvoCompanion/UserDefaults.json")));
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    EXPECT_TRUE(defaults.readAll().contains("\"mentorQueue\""));
}

} // namespace
} // namespace kalvo
