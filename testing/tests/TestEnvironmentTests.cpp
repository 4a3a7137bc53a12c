// What scripts/test-env gives the tests: a display that takes every connection, and a check that
// no process of a run outlives it.
#include "testing/SpawnedProcess.h"

#include <QByteArray>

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

TEST(TestEnvironment, AProcessStartedWithAClearedEnvironmentIsNoLeftoverThatGoesUnseen)
{
    // A run of its own, whose leftovers are not this run's.
    const Unset leftovers("KALVO_TEST_LEFTOVERS");
    qputenv("KALVO_TEST_AUDIO", "0");
    qputenv("KALVO_TEST_KEYRING", "0");
    testing_support::SpawnedProcess run;
    ASSERT_TRUE(run.start(QStringLiteral(KALVO_SOURCE_DIR "/scripts/test-env"),
        { "sh", "-c", "env -i sleep 120 >/dev/null 2>&1 & echo $!" }));
    ASSERT_TRUE(run.waitForFinished(60s));
    qunsetenv("KALVO_TEST_AUDIO");
    qunsetenv("KALVO_TEST_KEYRING");
    const pid_t left = run.readAll().trimmed().toInt();
    ASSERT_GT(left, 0);
    EXPECT_EQ(run.exitCode(), 1) << "a run that left a process behind passed";
    const bool stillThere = ::kill(left, 0) == 0;
    EXPECT_FALSE(stillThere) << "the process outlived the run";
    if (stillThere)
        ::kill(left, SIGKILL);
}

} // namespace
