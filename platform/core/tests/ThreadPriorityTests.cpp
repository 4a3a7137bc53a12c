#include "platform/core/RealtimeSync.h"
#include "platform/core/ThreadPriority.h"
#include "testing/MockBus.h"

#include <QDBusReply>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int policy(pid_t thread = 0)
{
    return sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
}

rlimit realtimeLimit()
{
    rlimit limit {};
    getrlimit(RLIMIT_RTTIME, &limit);
    return limit;
}

// Where a thread of this process may not run at a real-time priority, why not.
std::string realtimeRefused()
{
    std::string refused;
    std::thread([&] {
        refused = platform::raiseToRealtime(1);
        platform::returnToOrdinary();
    }).join();
    return refused;
}

// Runs on one CPU without blocking until `done` holds, for at most two seconds.
template <class Done> void spinUntil(Done done)
{
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < until) { }
}

} // namespace

TEST(ThreadPriority, ARaisedThreadIsRealTimeItsNewThreadsOrdinaryAndItComesBack)
{
    const std::string refused = platform::raiseToRealtime(1);
    if (!refused.empty())
        GTEST_SKIP() << "this process may not run real-time threads: " << refused;
    EXPECT_EQ(policy(), SCHED_RR);
    int started = -1;
    std::thread([&] { started = policy(); }).join();
    EXPECT_EQ(started, SCHED_OTHER);
    platform::returnToOrdinary();
    EXPECT_EQ(policy(), SCHED_OTHER);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
}

TEST(ThreadPriority, RealtimeKitGrantsTheThreadOnceTheProcessLimitsItsRealTimeCpu)
{
    kalvo_testing::MockBus bus(QStringLiteral("rtkit-tests"), { "--system", "--template", RTKIT_MOCK_TEMPLATE },
        QStringLiteral("org.freedesktop.RealtimeKit1"));
    ASSERT_TRUE(bus.isReady());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
    struct Asked {
        int priority;
        std::string refused;
        pid_t thread = 0;
    };
    std::vector<Asked> asked { { 30, {} }, { 3, {} } };
    for (Asked& ask : asked) {
        std::thread([&] {
            ask.thread = gettid();
            ask.refused = platform::askRealtimeKit(ask.priority);
            platform::returnToOrdinary();
        }).join();
    }
    EXPECT_EQ(asked[0].refused, "RealtimeKit grants priorities up to 20");
    EXPECT_EQ(asked[1].refused, "");
    rlimit limit {};
    getrlimit(RLIMIT_RTTIME, &limit);
    EXPECT_EQ(limit.rlim_max, rlim_t(200000)) << "the kit refuses a process without the limit";
    EXPECT_EQ(limit.rlim_cur, rlim_t(100000)) << "a thread that overruns is told before the process is killed";

    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.RealtimeKit1"),
        QStringLiteral("/org/freedesktop/RealtimeKit1"), QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("Granted"));
    const QDBusMessage reply = bus.connection->call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QDBusArgument granted = reply.arguments().value(0).value<QDBusArgument>();
    std::vector<std::pair<qulonglong, uint>> grants;
    granted.beginArray();
    while (!granted.atEnd()) {
        qulonglong thread = 0;
        uint priority = 0;
        granted.beginStructure();
        granted >> thread >> priority;
        granted.endStructure();
        grants.emplace_back(thread, priority);
    }
    granted.endArray();
    EXPECT_EQ(grants, (std::vector<std::pair<qulonglong, uint>> { { qulonglong(asked[1].thread), 3u } }));
}

TEST(ThreadPriority, WithoutRealtimeKitOnTheBusTheRefusalSaysSo)
{
    kalvo_testing::MockBus bus(QStringLiteral("no-rtkit-tests"), { "--system", "--template", "logind" },
        QStringLiteral("org.freedesktop.login1"));
    ASSERT_TRUE(bus.isReady());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
    std::string refused;
    std::thread([&] { refused = platform::askRealtimeKit(1); }).join();
    EXPECT_EQ(refused.rfind("RealtimeKit: ", 0), 0u) << refused;
}

// The limits are the whole process's, and a fault may kill it: each case runs in a child.
class RealtimeLimit : public testing::Test {
protected:
    void SetUp() override
    {
        m_style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, m_style); }

private:
    std::string m_style;
};

TEST_F(RealtimeLimit, IsSoftAtHalfTheHardOneWhichOnlyComesDownAndItsSignalIsHandled)
{
    EXPECT_EXIT(
        {
            // Below what this process may have inherited from the tests before.
            if (!platform::limitRealtimeCpu(100000).empty() || realtimeLimit().rlim_cur != 50000
                || realtimeLimit().rlim_max != 100000)
                std::_Exit(1);
            // A looser one leaves the tighter in place.
            if (!platform::limitRealtimeCpu(400000).empty() || realtimeLimit().rlim_max != 100000)
                std::_Exit(2);
            // Sent to an ordinary thread, which it leaves as it is (SIGXCPU ends a process by default).
            std::raise(SIGXCPU);
            std::_Exit(platform::isRealtime() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(RealtimeLimit, AThreadThatRunsPastTheSoftLimitDropsToOrdinaryAndTheProcessLives)
{
    if (const std::string refused = realtimeRefused(); !refused.empty())
        GTEST_SKIP() << "this process may not run real-time threads: " << refused;
    EXPECT_EXIT(
        {
            if (!platform::limitRealtimeCpu(200000).empty())
                std::_Exit(1);
            bool dropped = false;
            std::thread([&] {
                if (!platform::raiseToRealtime(1).empty())
                    std::_Exit(2);
                spinUntil([] { return !platform::isRealtime(); });
                dropped = !platform::isRealtime();
            }).join();
            std::_Exit(dropped ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// An ordinary thread holding a lock that a real-time one waits for runs at its priority: the
// real-time thread drops when the holder runs past the limit, and the loan ends with it.
TEST_F(RealtimeLimit, ALockHolderRunningOnALentPriorityPastTheSoftLimitEndsTheLoan)
{
    if (const std::string refused = realtimeRefused(); !refused.empty())
        GTEST_SKIP() << "this process may not run real-time threads: " << refused;
    EXPECT_EXIT(
        {
            if (!platform::limitRealtimeCpu(200000).empty())
                std::_Exit(1);
            platform::InheritingMutex mutex;
            std::atomic<pid_t> waiter { 0 };
            std::atomic<bool> waiterDropped { false };
            mutex.lock();
            std::thread realtime([&] {
                if (!platform::raiseToRealtime(1).empty())
                    std::_Exit(2);
                waiter = gettid();
                mutex.lock();
                waiterDropped = !platform::isRealtime();
                mutex.unlock();
            });
            while (waiter == 0)
                std::this_thread::sleep_for(1ms);
            // Until it waits on the lock.
            std::this_thread::sleep_for(50ms);
            spinUntil([&] { return policy(waiter) != SCHED_RR; });
            mutex.unlock();
            realtime.join();
            std::_Exit(waiterDropped ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// The kernel moves the soft limit up a second past the hard one on each signal: whatever overruns
// next, another thread or several at once, must still be dropped, not kill the process.
TEST_F(RealtimeLimit, EveryOverrunDropsItsThreadOneAfterAnotherOrSeveralAtOnce)
{
    if (const std::string refused = realtimeRefused(); !refused.empty())
        GTEST_SKIP() << "this process may not run real-time threads: " << refused;
    struct Case {
        int threads;
        bool atOnce;
    };
    for (const Case& overruns : { Case { 10, false }, Case { 2, true }, Case { 3, true } }) {
        SCOPED_TRACE(std::to_string(overruns.threads) + (overruns.atOnce ? " at once" : " one after another"));
        EXPECT_EXIT(
            {
                if (!platform::limitRealtimeCpu(200000).empty())
                    std::_Exit(1);
                // All raised before any overruns, so no raise sets the soft limit again between them.
                std::atomic<int> raised { 0 };
                std::atomic<int> turn { -1 };
                std::atomic<int> dropped { 0 };
                std::vector<std::thread> threads;
                for (int i = 0; i < overruns.threads; ++i) {
                    threads.emplace_back([&, i] {
                        if (!platform::raiseToRealtime(1).empty())
                            std::_Exit(2);
                        ++raised;
                        // Sleeping, so the time it runs without blocking starts again.
                        while (turn < (overruns.atOnce ? 0 : i))
                            std::this_thread::sleep_for(1ms);
                        const auto until = std::chrono::steady_clock::now() + 20s;
                        while (platform::isRealtime() && std::chrono::steady_clock::now() < until) { }
                        if (!platform::isRealtime())
                            ++dropped;
                        ++turn;
                    });
                }
                while (raised < overruns.threads)
                    std::this_thread::sleep_for(1ms);
                turn = 0;
                for (std::thread& thread : threads)
                    thread.join();
                std::_Exit(dropped == overruns.threads ? 0 : 3);
            },
            testing::ExitedWithCode(0), "");
    }
}
