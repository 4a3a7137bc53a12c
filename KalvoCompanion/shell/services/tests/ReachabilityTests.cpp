/*
 * Follows reachability from raw flags to a connection type and on to callbacks and notifications.
 * The flag tests are tables over static functions. The monitor tests feed changes through
 * FakeFlagsSource; since delivery crosses threads and ends in the event loop, they wait for the
 * expected number of events instead of checking at once. The last test replaces the fake with the
 * real source and a mocked NetworkManager on a private bus.
 */
#include "KalvoCompanion/shell/services/NetworkInformationFlagsSource.h"
#include "KalvoCompanion/shell/services/Reachability.h"
#include "KalvoCompanion/shell/services/tests/FakeFlagsSource.h"
#include "testing/CoroutineRunner.h"
#include "testing/MockBus.h"

#include <QDBusMessage>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

using kalvo::NetworkInformationFlagsSource;
using kalvo::Reachability;
using kalvo::ReachabilityError;
using kalvo::testing::FakeFlagsSource;
using namespace kalvo::ReachabilityFlag;
using Connection = Reachability::Connection;
using testing_support::waitUntil;

namespace {

// Must outlive the monitor, whose callbacks write to events by reference; the tests therefore
// declare it first. Holding the subscription keeps the notification observer registered.
struct Observed {
    QStringList events;
    platform::Subscription subscription;
};

// Records callbacks and notifications, in order, as "reachable" / "unreachable" / "notification".
void observe(Reachability& reachability, platform::NotificationCenter& center, Observed& observed)
{
    reachability.notificationCenter = &center;
    reachability.whenReachable = [&observed](Reachability&) { observed.events << "reachable"; };
    reachability.whenUnreachable = [&observed](Reachability&) { observed.events << "unreachable"; };
    observed.subscription = center.addObserver(Reachability::changedNotification,
        [&observed](const platform::Notification&) { observed.events << "notification"; });
}

} // namespace

TEST(ReachabilityFlags, ConnectionFromFlags)
{
    struct Case {
        std::optional<uint32_t> flags;
        Connection expected;
    };
    // Without reachable there is no connection, whatever else is set. With connectionRequired the
    // link counts only if it can come up by itself, on demand or on traffic, and without
    // intervention: adding interventionRequired turns the on-demand row from wifi to unavailable.
    // When no connection is required, as in the last row, interventionRequired changes nothing.
    const Case cases[] = {
        { std::nullopt, Connection::unavailable },
        { 0, Connection::unavailable },
        { connectionOnTraffic | connectionOnDemand, Connection::unavailable },
        { reachable, Connection::wifi },
        { reachable | isDirect | isLocalAddress, Connection::wifi },
        { reachable | connectionRequired, Connection::unavailable },
        { reachable | connectionRequired | transientConnection, Connection::unavailable },
        { reachable | connectionRequired | connectionOnDemand, Connection::wifi },
        { reachable | connectionRequired | connectionOnTraffic, Connection::wifi },
        { reachable | connectionRequired | connectionOnDemand | interventionRequired, Connection::unavailable },
        { reachable | connectionOnTraffic | interventionRequired, Connection::wifi },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Reachability::connectionFromFlags(c.flags), c.expected)
            << "flags " << (c.flags ? Reachability::flagsDescription(*c.flags).toStdString() : "none");
    }
    // The two values have different texts, and it is none that reads "unavailable".
    EXPECT_EQ(Reachability::description(Connection::none), "unavailable");
    EXPECT_EQ(Reachability::description(Connection::unavailable), "No Connection");
    EXPECT_EQ(Reachability::description(Connection::wifi), "WiFi");
    EXPECT_EQ(Reachability::description(Connection::cellular), "Cellular");
}

TEST(ReachabilityFlags, DescriptionSpellsEachFlag)
{
    // Each flag has a fixed position and shows "-" when unset. Case matters: "c" is
    // connectionRequired, "C" is connectionOnTraffic. The last row sets every bit and shows that
    // bits without a letter leave no trace in the text.
    const std::pair<uint32_t, const char*> cases[] = {
        { 0, "-- -------" },
        { reachable, "-R -------" },
        { connectionRequired, "-- c------" },
        { transientConnection, "-- -t-----" },
        { interventionRequired, "-- --i----" },
        { connectionOnTraffic, "-- ---C---" },
        { connectionOnDemand, "-- ----D--" },
        { isLocalAddress, "-- -----l-" },
        { isDirect, "-- ------d" },
        { 0xffffffff, "-R ctiCDld" },
    };
    for (const auto& [flags, text] : cases)
        EXPECT_EQ(Reachability::flagsDescription(flags), text) << std::hex << flags;
}

TEST(ReachabilityFlags, NetworkInformationMapsToFlags)
{
    using R = QNetworkInformation::Reachability;
    // Site is enough to count as connected, Local is not. Unknown counts as connected too, so a
    // backend that cannot tell does not make the application look offline.
    const std::pair<R, Connection> cases[] = {
        { R::Online, Connection::wifi },
        { R::Site, Connection::wifi },
        { R::Local, Connection::unavailable },
        { R::Disconnected, Connection::unavailable },
        { R::Unknown, Connection::wifi },
    };
    for (const auto& [reachability, connection] : cases)
        EXPECT_EQ(Reachability::connectionFromFlags(NetworkInformationFlagsSource::flagsFor(reachability)), connection)
            << int(reachability);
}

// Each real change adds two events, the callback first and the notification second, so the
// expected count goes from 2 to 4.
TEST(Reachability, FirstReadNotifiesAndIdenticalFlagsDoNot)
{
    auto source = std::make_shared<FakeFlagsSource>();
    platform::NotificationCenter center;
    Observed observed;
    Reachability reachability(source);
    observe(reachability, center, observed);
    // No flags have been read yet, and describing the monitor does not read them.
    EXPECT_EQ(reachability.description(), "unavailable flags");

    reachability.startMonitoring();
    reachability.startMonitoring();
    EXPECT_TRUE(reachability.notifierRunning());
    EXPECT_EQ(source->installs, 1) << "a second start returns at once";
    EXPECT_EQ(reachability.description(), "-R -------");
    ASSERT_TRUE(waitUntil([&] { return observed.events.size() == 2; }));
    EXPECT_EQ(observed.events, (QStringList { "reachable", "notification" }));

    // Same flags as the first read, once pushed by the source and once read again; neither may add
    // events, or the pair checked below would not be the unreachable one.
    source->change(reachable);
    reachability.refreshFlags();
    source->change(reachable | connectionRequired);
    ASSERT_TRUE(waitUntil([&] { return observed.events.size() == 4; }));
    EXPECT_EQ(observed.events.mid(2), (QStringList { "unreachable", "notification" }));
    EXPECT_EQ(reachability.connection(), Connection::unavailable);

    reachability.stopMonitoring();
    EXPECT_FALSE(source->hasCallback());
    source->change(reachable);
    // The empty task returns only after earlier work on the serial queue is done, and
    // processEvents then runs what that work passed to this thread. Without both, the count could
    // still be 4 merely because a delivery was late.
    reachability.reachabilitySerialQueue().runSync([] {});
    QCoreApplication::processEvents();
    EXPECT_EQ(observed.events.size(), 4) << "no change is delivered once stopped";
}

TEST(Reachability, CallbacksRunOnTheNotificationQueue)
{
    auto source = std::make_shared<FakeFlagsSource>();
    platform::NotificationCenter center;
    Observed observed;
    // Lives in the test's thread, so work queued to it runs there and not on the monitor's serial
    // queue.
    QObject mainQueue;
    Reachability reachability(source, &mainQueue);
    observe(reachability, center, observed);
    QThread* callbackThread = nullptr;
    // Replaces the recording callback set by observe().
    reachability.whenReachable = [&](Reachability&) { callbackThread = QThread::currentThread(); };

    reachability.startMonitoring();
    ASSERT_TRUE(waitUntil([&] { return callbackThread != nullptr; }));
    EXPECT_EQ(callbackThread, QThread::currentThread());
}

// A failed start must throw the matching kind with the source's own code and leave the monitor
// stopped, so that a later start can try again.
TEST(Reachability, FailuresLeaveMonitoringOff)
{
    auto source = std::make_shared<FakeFlagsSource>();
    source->readError = 1003;
    Reachability reachability(source);
    reachability.notificationCenter = nullptr;
    try {
        reachability.startMonitoring();
        // Reached only if nothing was thrown; FAIL() returns from the test.
        FAIL() << "expected unableToGetFlags";
    } catch (const ReachabilityError& error) {
        EXPECT_EQ(error.kind(), ReachabilityError::Kind::unableToGetFlags);
        EXPECT_EQ(error.code(), 1003);
    }
    EXPECT_FALSE(reachability.notifierRunning());
    EXPECT_FALSE(source->hasCallback());
    EXPECT_EQ(reachability.connection(), Connection::unavailable) << "a failed read counts as no connection";

    source->readError = 0;
    // The read now succeeds, so the start gets as far as installing the callback and fails there.
    source->callbackError = 1001;
    try {
        reachability.startMonitoring();
        FAIL() << "expected unableToSetCallback";
    } catch (const ReachabilityError& error) {
        EXPECT_EQ(error.kind(), ReachabilityError::Kind::unableToSetCallback);
        EXPECT_EQ(error.code(), 1001);
    }
    EXPECT_FALSE(reachability.notifierRunning());
    // The failed start left no flags behind, so connection() reads the source itself and finds it
    // reachable.
    EXPECT_EQ(reachability.connection(), Connection::wifi) << "reading the connection without flags reads them first";
}

// The receiver, centre and recorder all outlive the monitor here, so the queued step does run and
// has to notice by itself that the monitor is gone.
TEST(Reachability, DeliveryInFlightWhenTheMonitorGoesDoesNothing)
{
    auto source = std::make_shared<FakeFlagsSource>();
    platform::NotificationCenter center;
    Observed observed;
    QObject mainQueue;
    {
        Reachability reachability(source, &mainQueue);
        observe(reachability, center, observed);
        reachability.startMonitoring();
        // The notification step is queued on the main thread and not yet run.
    }
    // Runs the step left in the queue; touching the destroyed monitor would show here.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(observed.events.isEmpty());
}

// The real source, fed by NetworkManager's state (a mock on a private system bus). Runs in a
// process whose system bus and network information are not in use yet.
TEST(ReachabilityFromNetworkManager, StateChangesReachCallbacksAndNotification)
{
    // Network information is loaded once for the whole process, so an instance made earlier would
    // not be listening to the mock bus.
    if (QNetworkInformation::instance())
        GTEST_SKIP() << "network information already loaded in this process";
    kalvo_testing::MockBus bus(QStringLiteral("reachability-tests"), { "--system", "--template", "networkmanager" },
        QStringLiteral("org.freedesktop.NetworkManager"));
    ASSERT_TRUE(bus.isReady());
    // Has to be set before anything in the process opens the system bus, since the address is
    // looked up on connecting.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
    auto setState = [&](uint state) {
        auto call = QDBusMessage::createMethodCall("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
            "org.freedesktop.DBus.Mock", "SetGlobalConnectionState");
        call << state;
        // Inside the lambda a failed assertion leaves only the lambda, not the test; the waits
        // below would then time out.
        ASSERT_EQ(bus.connection->call(call).type(), QDBusMessage::ReplyMessage);
    };

    platform::NotificationCenter center;
    Observed observed;
    QObject mainQueue;
    // Without a source of its own the monitor uses the real one.
    Reachability reachability(nullptr, &mainQueue);
    observe(reachability, center, observed);
    reachability.startMonitoring();
    ASSERT_TRUE(waitUntil([&] { return observed.events.size() == 2; }));
    EXPECT_EQ(observed.events, (QStringList { "reachable", "notification" }));
    // Makes sure the events came through the NetworkManager backend and not through another one
    // that Qt might have loaded.
    ASSERT_EQ(QNetworkInformation::instance()->backendName(), "networkmanager");

    setState(20); // disconnected
    ASSERT_TRUE(waitUntil([&] { return observed.events.size() == 4; }));
    // Skips the first pair, so only the events caused by this state change are compared.
    EXPECT_EQ(observed.events.mid(2), (QStringList { "unreachable", "notification" }));
    EXPECT_EQ(reachability.connection(), Connection::unavailable);

    setState(70); // connected, global
    ASSERT_TRUE(waitUntil([&] { return observed.events.size() == 6; }));
    EXPECT_EQ(observed.events.mid(4), (QStringList { "reachable", "notification" }));
    EXPECT_EQ(reachability.connection(), Connection::wifi);
}
