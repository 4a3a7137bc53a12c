// A new user's first run: the local companion service started as scripts/run starts it, the
// program pointed at it through the environment the service prints, sign-in with the demo
// account, and nothing left running once both have stopped.
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

class LocalServiceTest : public ProgramDesktopTest {
protected:
    // Starts the service; false when it did not print its environment and "READY".
    bool startService()
    {
        m_service = start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), path("state") });
        bool ready = false;
        waitUntil(
            [&] {
                while (m_service->canReadLine()) {
                    const QString line = QString::fromUtf8(m_service->readLine()).trimmed();
                    if (line == QLatin1String("READY"))
                        ready = true;
                    else if (line.startsWith(QLatin1String("LINK ")))
                        m_demoLink = line.mid(5);
                    else if (const auto equals = line.indexOf(QLatin1Char('='));
                             line.startsWith(QLatin1String("KALVO_")) && equals > 0)
                        m_environment.insert(line.left(equals), line.mid(equals + 1));
                }
                return ready;
            },
            180s);
        return ready && m_environment.contains(QStringLiteral("KALVO_CONFIG"));
    }

    // The paths the service was asked for, in order.
    QStringList requestedPaths()
    {
        const QUrl base(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
        QStringList paths;
        try {
            const auto log = testing_support::runTask(
                m_http.send(platform::HttpRequest::get(base.resolved(QUrl(QStringLiteral("__requests"))))))
                                 .json();
            for (const auto& request : log)
                paths << QString::fromStdString(request.value("path", ""));
        } catch (const std::exception&) {
        }
        return paths;
    }

    // The companion window: the program's viewable window of that name that is not its tray icon.
    std::optional<QRect> companionWindow()
    {
        for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion"))) {
            if (rect.size() != QSize(22, 22))
                return rect;
        }
        return std::nullopt;
    }

    // The screen's pixels in `area` as RGB triples, read back from the X server itself.
    QByteArray grab(const QRect& area)
    {
        QProcess ffmpeg;
        ffmpeg.setProcessEnvironment(m_environment);
        ffmpeg.start(QStringLiteral("ffmpeg"),
            { QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(area.width()).arg(area.height()),
                QStringLiteral("-i"),
                QStringLiteral("%1+%2,%3")
                    .arg(m_environment.value(QStringLiteral("DISPLAY")))
                    .arg(area.x())
                    .arg(area.y()),
                QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-") });
        ffmpeg.waitForFinished(20000);
        return ffmpeg.readAllStandardOutput();
    }

    // Spread of the grey levels of an RGB grab: 0 for a uniform area.
    static double spread(const QByteArray& rgb)
    {
        if (rgb.isEmpty())
            return 0;
        double sum = 0;
        double squares = 0;
        const qsizetype pixels = rgb.size() / 3;
        for (qsizetype i = 0; i < pixels; ++i) {
            const double grey = (uchar(rgb[3 * i]) + uchar(rgb[3 * i + 1]) + uchar(rgb[3 * i + 2])) / 3.0;
            sum += grey;
            squares += grey * grey;
        }
        const double mean = sum / double(pixels);
        return std::sqrt(std::max(0.0, squares / double(pixels) - mean * mean));
    }

    QProcess* m_service = nullptr;
    QString m_demoLink;
    platform::HttpClient m_http;
};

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
