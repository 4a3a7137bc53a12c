// A new user's first run: the local companion service started as scripts/run starts it, the
// program pointed at it through the environment the service prints, sign-in with the demo
// account, and nothing left running once both have stopped.
#include "KalvoCompanion/app/tests/LocalServiceFixture.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <vector>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// The processes below `pid` with their command lines, from /proc.
std::vector<std::pair<qint64, QString>> descendants(qint64 pid)
{
    std::map<qint64, std::vector<qint64>> children;
    std::map<qint64, QString> commands;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isProcess = false;
        const qint64 process = entry.toLongLong(&isProcess);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!isProcess || !stat.open(QIODevice::ReadOnly))
            continue;
        // The command may hold spaces and parentheses: the fields follow the last ")".
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2)
            continue;
        children[fields[1].toLongLong()].push_back(process);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (command.open(QIODevice::ReadOnly))
            commands[process] = QString::fromLocal8Bit(command.readAll().replace('\0', ' ')).trimmed();
    }
    std::vector<std::pair<qint64, QString>> found;
    std::vector<qint64> pending { pid };
    while (!pending.empty()) {
        const qint64 parent = pending.back();
        pending.pop_back();
        for (qint64 child : children[parent]) {
            found.emplace_back(child, commands[child]);
            pending.push_back(child);
        }
    }
    return found;
}

// The web engine's helper processes below `pid`.
QStringList webEngineHelpers(qint64 pid)
{
    QStringList helpers;
    for (const auto& [process, command] : descendants(pid)) {
        if (command.contains(QStringLiteral("QtWebEngineProcess")))
            helpers << QStringLiteral("%1 %2").arg(process).arg(command.left(80));
    }
    return helpers;
}

// Whether the process has the web engine's library mapped.
bool mapsWebEngine(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

// Signed in through the login page, the program keeps nothing of the web engine: the page ran in
// a process of its own, which has ended with its helpers, and the program never loaded the engine.
TEST_F(LocalServiceTest, AfterSignInThroughTheWebPageNoWebEngineProcessRemains)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };
    const qint64 pid = program.processId();

    ASSERT_TRUE(waitUntil([&] { return !webEngineHelpers(pid).isEmpty(); }, 60s))
        << "the login page's web engine never started\n"
        << log();
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();
    ASSERT_TRUE(waitUntil([&] { return !window(QStringLiteral("Sign In")); }, 30s)) << log();
    EXPECT_TRUE(waitUntil([&] { return webEngineHelpers(pid).isEmpty(); }, 30s))
        << webEngineHelpers(pid).join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(mapsWebEngine(pid)) << "the web engine was loaded into the program";
    EXPECT_EQ(program.state(), QProcess::Running) << log();
}

// The program signed in against the local service: the presence socket it negotiates is the
// service's relay, which sees the user online, and nothing was logged at error level on the way
// but the one fault the presence socket's empty list of followed users always writes.
TEST_F(LocalServiceTest, AfterSignInTheUserIsOnlineAndNothingWentWrong)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    m_environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
        QStringLiteral("%{if-critical}ERROR %{endif}%{if-fatal}ERROR %{endif}%{category}: %{message}"));
    QProcess program;
    ASSERT_TRUE(startProgram(program, { m_demoLink }));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();

    ASSERT_TRUE(waitUntil([&] { return relayPresence(QStringLiteral("demo")) == QLatin1String("online"); }, 60s))
        << "presence: " << relayPresence(QStringLiteral("demo")).toStdString() << "\n"
        << log();
    ASSERT_TRUE(waitUntil([&] { return companionWindow().has_value(); }, 60s)) << log();
    QStringList errors;
    for (const QString& line : QString::fromStdString(log()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("ERROR "))
            && !line.endsWith(QLatin1String("FAULT: Connecting to WebSocket with empty subscription list")))
            errors << line;
    }
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

// The service goes away while the program is signed in: the program keeps asking for its
// presence socket, ever less often, and says so once, not at every attempt.
TEST_F(LocalServiceTest, WithTheServiceGoneTheProgramSaysSoOnceAndAsksLessAndLessOften)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    m_environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
        QStringLiteral("%{if-critical}ERROR %{endif}%{if-fatal}ERROR %{endif}%{category}: %{message}"));
    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return relayPresence(QStringLiteral("demo")) == QLatin1String("online");
    })) << log();

    const qsizetype before = QString::fromStdString(log()).split(QLatin1Char('\n')).size();
    ::kill(pid_t(m_service->processId()), SIGTERM);
    ASSERT_TRUE(m_service->waitForFinished(15000));
    // At 0.5 s apart this would be some forty attempts and eighty error lines.
    waitUntil(
        [&] {
            log();
            return false;
        },
        20s);
    const QStringList lines = QString::fromStdString(log()).split(QLatin1Char('\n')).mid(before - 1);
    const QStringList errors = lines.filter(QRegularExpression(QStringLiteral("^ERROR ")));
    EXPECT_LE(errors.size(), 2) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(program.state(), QProcess::Running) << log();
}

// The first thing a new user sees after signing in: the compact companion window with the demo
// companion's face playing in its circle.
TEST_F(LocalServiceTest, AfterSignInTheCompanionWindowShowsTheCompanionsFrames)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "needs ffmpeg (scripts/setup installs it)";
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    QProcess program;
    // The demo companion comes through a link, as scripts/run passes it.
    ASSERT_FALSE(m_demoLink.isEmpty());
    ASSERT_TRUE(startProgram(program, { m_demoLink }));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();

    ASSERT_TRUE(waitUntil([&] { return companionWindow().has_value(); }, 60s)) << log();
    const QRect frame = *companionWindow();
    EXPECT_EQ(frame.size(), QSize(420, 420));
    // The avatar circle sits in the middle of the window; its inner square is all face.
    const QRect avatar(frame.center() - QPoint(60, 60), QSize(120, 120));
    double seen = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            seen = spread(grab(avatar));
            return seen > 8;
        },
        180s))
        << "the avatar area stays uniform (spread " << seen << ")\n"
        << log();
    // Its frames were written and read as PNG and JPEG files, which need none of OpenCV's codecs.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_FALSE(mapped.contains("KalvoImageCodecs.so") || mapped.contains("imgcodecs")) << "image codecs were loaded";
}

// The user gives up on the provider's page (its cancel link), is told the sign-in was refused,
// and signs in again from the window's own Sign In button: that sign-in goes on as a first one,
// up to the companion window.
TEST_F(LocalServiceTest, ASignInAfterACancelledOneOpensTheCompanionWindow)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(waitUntil([&] { return window(QStringLiteral("Sign In")).has_value(); }, 60s)) << log();

    // The page's fields, its button, then its cancel link take the keyboard in turn; the page
    // may still be loading, so the cancel is tried until the refusal shows.
    const QRect login = *window(QStringLiteral("Sign In"));
    auto refused = [&] { return QString::fromStdString(log()).contains(QStringLiteral("access_denied")); };
    for (int attempt = 0; attempt < 6 && !refused(); ++attempt) {
        click(login.bottomLeft() + QPoint(30, -30));
        keys({ QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
            QStringLiteral("Return") });
        waitUntil(refused, 5s);
    }
    ASSERT_TRUE(refused()) << log();
    // The alert's OK, then the Sign In button (the window's purple).
    std::optional<QPoint> signInButton;
    ASSERT_TRUE(waitUntil(
        [&] {
            keys({ QStringLiteral("Return") });
            signInButton = find(login, QColor(0xA3, 0x47, 0xF8));
            return signInButton.has_value();
        },
        30s))
        << log();
    click(*signInButton);
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();
    // The compact companion window (the login window, titled alike between attempts, has gone).
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto shown = companionWindow();
            return shown && shown->size() == QSize(420, 420);
        },
        60s))
        << log();
}

TEST_F(LocalServiceTest, TheDemoAccountSignsInAndQuittingLeavesNothingRunning)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();

    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };

    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();
    ASSERT_TRUE(waitUntil([&] { return !window(QStringLiteral("Sign In")); }, 30s)) << log();
    ASSERT_EQ(program.state(), QProcess::Running) << log();

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000)) << log();
    EXPECT_EQ(program.exitCode(), 0) << log();

    // The service and the identity provider it started stop when scripts/run lets go of it.
    m_service->closeWriteChannel();
    ASSERT_TRUE(m_service->waitForFinished(15000));
    EXPECT_EQ(m_service->exitCode(), 0) << m_service->readAllStandardError().toStdString();
    QFile pidFile(path("state/identity.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t identity = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(identity, 0);
    EXPECT_TRUE(waitUntil([&] { return ::kill(identity, 0) != 0; }, 10s)) << "the identity provider still runs";
}

} // namespace
} // namespace kalvo
