// A new user's first run: the local companion service started as scripts/run starts it, the
// program pointed at it through the environment the service prints, sign-in with the demo
// account, and nothing left running once both have stopped.
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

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

    QProcess* m_service = nullptr;
    platform::HttpClient m_http;
};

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
