#include "platform/core/ThreadPriority.h"
#include "testing/MockBus.h"

#include <QDBusReply>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int policy()
{
    return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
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
