// What scripts/test-env gives the tests: a display that takes every connection, and a check that
// no process of a run outlives it.
#include "testing/SpawnedProcess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;

// Opened straight through libxcb (a GUI test's would try again).
TEST(TestEnvironment, TheDisplayTakesAConnectionRightAfterItsLastClientLeft)
{
    int dropped = 0;
    for (int i = 0; i < 100; ++i) {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        dropped += xcb_connection_has_error(connection) == 0 ? 0 : 1;
        xcb_disconnect(connection);
    }
    EXPECT_EQ(dropped, 0) << "of 100 connections, each opened as the one before closed";
}

// An environment variable unset for as long as the object lives.
class Unset {
public:
    explicit Unset(const char* name)
        : m_name(name)
    {
        if (qEnvironmentVariableIsSet(name))
            m_value = qgetenv(name);
        qunsetenv(name);
    }
    ~Unset()
    {
        if (m_value)
            qputenv(m_name, *m_value);
    }

private:
    const char* m_name;
    std::optional<QByteArray> m_value;
};

// True while `pid` runs (a zombie has ended).
bool running(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    return end > 0 && text.size() > end + 2 && text.at(end + 2) != 'Z';
}

// A run of its own, whose leftovers are not this run's, without the daemons it does not need.
class OwnRun {
public:
    OwnRun()
        : m_leftovers("KALVO_TEST_LEFTOVERS")
    {
        qputenv("KALVO_TEST_AUDIO", "0");
        qputenv("KALVO_TEST_KEYRING", "0");
    }
    ~OwnRun()
    {
        qunsetenv("KALVO_TEST_AUDIO");
        qunsetenv("KALVO_TEST_KEYRING");
    }
    bool start(const QString& command)
    {
        return process.start(QStringLiteral(KALVO_SOURCE_DIR "/scripts/test-env"), { "sh", "-c", command });
    }

    testing_support::SpawnedProcess process;

private:
    Unset m_leftovers;
};

TEST(TestEnvironment, AProcessThatHidesFromTheRunIsStillALeftover)
{
    // Without the run's marker in its environment, and also out of the run's session.
    for (const char* start : { "env -i sleep 120", "setsid env -i sleep 120" }) {
        SCOPED_TRACE(start);
        OwnRun run;
        ASSERT_TRUE(run.start(QStringLiteral("%1 >/dev/null 2>&1 & echo $!").arg(QLatin1String(start))));
        ASSERT_TRUE(run.process.waitForFinished(60s));
        const pid_t left = run.process.readAll().trimmed().toInt();
        ASSERT_GT(left, 0);
        EXPECT_EQ(run.process.exitCode(), 1) << "a run that left a process behind passed";
        const bool stillThere = running(left);
        EXPECT_FALSE(stillThere) << "the process outlived the run";
        if (stillThere)
            ::kill(left, SIGKILL);
    }
}

TEST(TestEnvironment, KillingTheRunOutrightEndsWhatItStarted)
{
    OwnRun run;
    ASSERT_TRUE(run.start(QStringLiteral("sleep 120 & echo $!; wait")));
    while (!run.process.canReadLine() && run.process.waitForReadyRead(60s)) { }
    const pid_t started = run.process.readLine().trimmed().toInt();
    ASSERT_GT(started, 0);
    run.process.kill();
    ASSERT_TRUE(run.process.waitForFinished(10s));
    QElapsedTimer waited;
    waited.start();
    while (running(started) && waited.elapsed() < 30'000)
        QThread::msleep(50);
    const bool stillThere = running(started);
    EXPECT_FALSE(stillThere) << "the run went on without its caller";
    if (stillThere)
        ::kill(started, SIGKILL);
}

} // namespace
