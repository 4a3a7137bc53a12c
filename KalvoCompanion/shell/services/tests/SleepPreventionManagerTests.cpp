/*
 * Runs SleepPreventionManager against two mocked D-Bus services, logind on one bus and the screen
 * saver on another, and asks the mocks which inhibitions are held. Both buses are shared by the
 * whole suite through static pointers, so an inhibition left behind by one test would be counted
 * in the next. Each test calls the manager, drains its queue so that the queued work has run, then
 * compares isEnabled() with what the mocks list. The two can differ: a half-successful enable
 * reports off while still holding one inhibition.
 */
#include "KalvoCompanion/shell/services/SleepPreventionManager.h"
#include "testing/CoroutineRunner.h"
#include "testing/MockBus.h"

#include <QDBusArgument>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using kalvo::SleepPreventionManager;
using kalvo_testing::MockBus;
using testing_support::waitUntil;

namespace {

struct Inhibitor {
    QString what;
    QString who;
    QString why;
    QString mode;
};

class SleepPreventionTest : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the mock processes are not
    // restarted for each test.
    static void SetUpTestSuite()
    {
        s_system = new MockBus(QStringLiteral("sleep-tests-system"), { "--system", "--template", "logind" },
            QStringLiteral("org.freedesktop.login1"));
        s_session = new MockBus(QStringLiteral("sleep-tests-session"),
            { "--session", "--template", SCREENSAVER_MOCK_TEMPLATE }, QStringLiteral("org.freedesktop.ScreenSaver"));
    }
    static void TearDownTestSuite()
    {
        delete s_system;
        delete s_session;
        s_system = s_session = nullptr;
    }
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences the
    // connection of a bus that did not come up.
    void SetUp() override
    {
        ASSERT_TRUE(s_system->isReady()) << "logind mock did not start";
        ASSERT_TRUE(s_session->isReady()) << "screen saver mock did not start";
    }

    // Decodes the reply as an array of structures holding four strings and two unsigned integers.
    // An error reply gives an empty list.
    static std::vector<Inhibitor> logindInhibitors()
    {
        auto call = QDBusMessage::createMethodCall(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors");
        const QDBusMessage reply = s_system->connection->call(call);
        std::vector<Inhibitor> inhibitors;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return inhibitors;
        const auto argument = reply.arguments().at(0).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            Inhibitor inhibitor;
            uint uid = 0, pid = 0;
            argument.beginStructure();
            // Extraction moves a cursor, so the fields must be read in the order they have on the
            // wire. The uid and pid are not kept, but they are read to reach the end of the
            // structure.
            argument >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >> pid;
            argument.endStructure();
            inhibitors.push_back(inhibitor);
        }
        argument.endArray();
        return inhibitors;
    }
    // Reasons of the screen saver inhibitions held.
    static QStringList screenSaverInhibitors()
    {
        // The question goes to the mock's own control interface on the screen saver object, not to
        // the ScreenSaver interface that applications call.
        auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
            "org.freedesktop.DBus.Mock", "ListInhibitors");
        const QDBusMessage reply = s_session->connection->call(call);
        QStringList reasons;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return reasons;
        const auto argument = reply.arguments().at(0).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            uint cookie = 0;
            QString application, reason;
            argument.beginStructure();
            argument >> cookie >> application >> reason;
            argument.endStructure();
            reasons << reason;
        }
        argument.endArray();
        return reasons;
    }
    // logind drops a lock when its descriptor closes, which it notices a moment later.
    static bool logindInhibitorCountBecomes(size_t count)
    {
        // Every poll makes a fresh bus call, for at most five seconds.
        return waitUntil([&] { return logindInhibitors().size() == count; }, std::chrono::seconds(5));
    }
    static void drain(SleepPreventionManager& manager)
    {
        // An empty job run synchronously serves as a barrier. It relies on the queue running jobs
        // in order: once this one is done, so are the enables and disables queued before it.
        manager.queue().runSync([] {});
    }

    static MockBus* s_system;
    static MockBus* s_session;
};

MockBus* SleepPreventionTest::s_system = nullptr;
MockBus* SleepPreventionTest::s_session = nullptr;

} // namespace

TEST_F(SleepPreventionTest, TwoEnablesHoldOnePairAndOneDisableReleasesIt)
{
    SleepPreventionManager manager(*s_system->connection, *s_session->connection);
    manager.enable(QStringLiteral("On a call session"));
    manager.enable(QStringLiteral("Another reason"));
    drain(manager);
    EXPECT_TRUE(manager.isEnabled());

    const auto inhibitors = logindInhibitors();
    // Fatal on purpose, because the lines below index the first element.
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, "idle:sleep");
    EXPECT_EQ(inhibitors[0].why, "On a call session") << "a second enable changes nothing";
    EXPECT_EQ(inhibitors[0].mode, "block");
    EXPECT_EQ(screenSaverInhibitors(), (QStringList { "On a call session" }));

    manager.disable();
    drain(manager);
    EXPECT_FALSE(manager.isEnabled());
    // The logind count is polled because the lock goes only after its descriptor closes. The
    // screen saver is asked just once, so its release must be complete by the time the queue is
    // drained.
    EXPECT_TRUE(logindInhibitorCountBecomes(0));
    EXPECT_TRUE(screenSaverInhibitors().isEmpty());

    manager.disable();
    drain(manager);
    EXPECT_FALSE(manager.isEnabled()) << "disabling while disabled does nothing";
}

TEST_F(SleepPreventionTest, EnableThenDisableFromTwoThreadsEndsDisabled)
{
    SleepPreventionManager manager(*s_system->connection, *s_session->connection);
    // Joining each thread before starting the next fixes the call order as enable, disable, while
    // the calls still come from different threads. Ten calls are queued over the five rounds and
    // drained once, and the last one is a disable.
    for (int round = 0; round < 5; ++round) {
        std::thread enabling([&] { manager.enable(QStringLiteral("On a call session")); });
        enabling.join();
        std::thread disabling([&] { manager.disable(); });
        disabling.join();
    }
    drain(manager);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_TRUE(logindInhibitorCountBecomes(0));
    EXPECT_TRUE(screenSaverInhibitors().isEmpty());
}

TEST_F(SleepPreventionTest, PartlyFailedEnableStaysOffAndItsAssertionIsReleasedLater)
{
    // The session bus stands in for the system bus: no logind there.
    SleepPreventionManager manager(*s_session->connection, *s_session->connection);
    // Only the screen saver half can succeed here, so the manager ends up holding one inhibition
    // while reporting that it is off.
    manager.enable(QStringLiteral("On a call session"));
    drain(manager);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(screenSaverInhibitors().size(), 1) << "the display assertion made is kept until a disable";

    manager.enable(QStringLiteral("On a call session"));
    drain(manager);
    EXPECT_EQ(screenSaverInhibitors().size(), 1) << "a retry does not pile assertions up";

    // The disable has to act although isEnabled() is already false. Returning early on that flag
    // would leave the display inhibition held.
    manager.disable();
    drain(manager);
    EXPECT_TRUE(screenSaverInhibitors().isEmpty());
}

TEST_F(SleepPreventionTest, TerminationReleasesBothAssertions)
{
    SleepPreventionManager manager(*s_system->connection, *s_session->connection);
    manager.enable(QStringLiteral("On a call session"));
    drain(manager);
    ASSERT_TRUE(manager.isEnabled());
    // The flag and the inhibitions are separate state. It is set back to true afterwards so that
    // the termination handler starts from a manager that is on and holds both.
    manager.setEnabled(false);
    EXPECT_EQ(logindInhibitors().size(), 1u) << "writing the flag changes no assertion";
    manager.setEnabled(true);

    // No drain follows, so the handler itself must wait for the release. Work merely left on the
    // queue would fail the next two checks.
    manager.handleWillTerminateNotification(QStringLiteral("aboutToQuit"));
    EXPECT_FALSE(manager.isEnabled()) << "released before the handler returns";
    EXPECT_TRUE(screenSaverInhibitors().isEmpty());
    EXPECT_TRUE(logindInhibitorCountBecomes(0));
}
