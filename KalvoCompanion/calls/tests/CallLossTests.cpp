// A call whose other side is gone ends by itself; a call whose other side is still there goes on.
#include "ManagerHarness.h"
#include "testing/EventLoopWait.h"

#include <gtest/gtest.h>

namespace kalvo::calls_test {
namespace {

using namespace std::chrono_literals;
using Loss = WebRTCManager::Loss;

constexpr auto grace = 300ms;

// A manager that bears a lost connection or an absent other side only briefly, recording the
// calls it ended by itself.
struct LossHarness : Harness {
    explicit LossHarness(const QString& id)
        : Harness(id)
    {
        // Both graces are set while the harness is being built, before any call is prepared, so a
        // call never starts under the manager's own values.
        manager->connectionLostGrace = grace;
        manager->remoteOfflineGrace = grace;
        // A loss without a remote user is recorded with an empty id, so it shows up as a mismatch
        // against them instead of reading an empty optional.
        manager->callLostHandler = [this](const std::optional<WebRTCManager::User>& remote, Loss loss) {
            losses.push_back({ remote ? remote->id : QString(), loss });
        };
    }
    // The server tells this user the other side's presence.
    void presence(const char* status)
    {
        // The status frame is JSON carried as text inside the relay's JSON: the inner object is
        // dumped to a string first, and its payload maps the other side's id to the status.
        relayControl("/__relay/push",
            { { "user", me.toStdString() },
                { "frame",
                    Json { { "type", "status_update" }, { "payload", { { them.toStdString(), status } } } }.dump() } });
        // Returning only once the manager has taken in the status keeps two calls in a row apart:
        // "online" is already known when "offline" is pushed, so the manager sees a side that was
        // there and left. Until a first status comes, them has no entry in the map.
        waitUntil([&] {
            const auto statuses = manager->remoteUsersStatuses();
            const auto found = statuses.find(them);
            return found != statuses.end() && std::string(signalling::wireString(found->second)) == status;
        });
    }
    // One entry for each report, in order, so that a call reported twice is noticed.
    std::vector<std::pair<QString, Loss>> losses;
};

// Each row brings a fresh manager to its starting state, lets one event happen and expects the
// call to end with a given loss and given messages to the other side. An empty wire means that the
// call ends here without telling anyone.
TEST(CallLoss, aCallWhoseOtherSideIsGoneEndsByItself)
{
    const struct Row {
        const char* name;
        Start from;
        std::function<void(LossHarness&)> event;
        std::vector<std::string> wire;
        Loss loss;
    } rows[] = {
        { "the connection failed", Start::incomingConnected,
            [](LossHarness& h) { h.factory.last->report(IceConnectionState::failed); }, { "call_termination:finished" },
            Loss::connectionFailed },
        { "the connection stayed lost", Start::incomingConnected,
            [](LossHarness& h) { h.factory.last->report(IceConnectionState::disconnected); },
            { "call_termination:finished" }, Loss::connectionLost },
        { "the called side left while ringing", Start::outgoingCalling,
            [](LossHarness& h) {
                // Any status but offline counts as having been seen: "busy" does here what
                // "online" does in the other rows. Without it the side would count as never seen,
                // and the call would go on, as a row of the next test shows.
                h.presence("busy");
                h.presence("offline");
            },
            { "call_termination:cancelled" }, Loss::remoteOffline },
        { "the caller left while ringing here", Start::incomingRinging,
            [](LossHarness& h) {
                h.presence("online");
                h.presence("offline");
            },
            {}, Loss::remoteOffline },
        { "the other side left and sent nothing more, though the connection held", Start::incomingConnected,
            [](LossHarness& h) {
                // The packet count stands at 1200 and, unlike in the next test, is not set to
                // grow. The connection is still reported as up, so only the standing count tells
                // that nothing more arrives.
                h.factory.last->packets = 1200;
                h.presence("online");
                h.presence("offline");
            },
            { "call_termination:finished" }, Loss::remoteOffline },
        { "the other side left and its connection was lost", Start::incomingConnected,
            [](LossHarness& h) {
                // With 60 s for a lost connection against 300 ms for an absent side, only the
                // second can run out in time, so the expected loss is remoteOffline although the
                // connection is lost too.
                h.manager->connectionLostGrace = 60s;
                h.presence("online");
                h.presence("offline");
                h.factory.last->report(IceConnectionState::disconnected);
            },
            { "call_termination:finished" }, Loss::remoteOffline },
        { "the other side left before any media flowed", Start::outgoingNegotiating,
            [](LossHarness& h) {
                h.presence("online");
                h.presence("offline");
            },
            { "call_termination:finished" }, Loss::remoteOffline },
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A separate user id for each row, loss-0 to loss-6, so that no two rows share one at the
        // relay.
        LossHarness h(QStringLiteral("loss-%1").arg(index++));
        prepare(h, row.from);
        row.event(h);
        // The idle state and the report are awaited together, so the test doesn't depend on which
        // comes first.
        ASSERT_TRUE(waitUntil([&] { return h.manager->state() == State::idle && !h.losses.empty(); }));
        EXPECT_EQ(h.states.back(), State::idle);
        // Comparing the whole list also proves that the loss was reported just once.
        EXPECT_EQ(h.losses, (std::vector<std::pair<QString, Loss>> { { h.them, row.loss } }));
        // The termination may reach the relay after the manager is idle, so its arrival is awaited
        // before the messages are compared.
        EXPECT_TRUE(waitUntil([&] { return h.exchangeCount() >= h.seen + row.wire.size(); }));
        EXPECT_EQ(h.newlySent(), row.wire);
    }
}

// The counterpart of the test above: the same kinds of event, but with a sign that the other side
// is there, or with no proof that it ever was. Nothing may be reported and the state may not
// change.
TEST(CallLoss, aCallGoesOnWhileItsOtherSideIsThere)
{
    const struct Row {
        const char* name;
        Start from;
        std::function<void(LossHarness&)> event;
    } rows[] = {
        { "the connection came back within its grace", Start::incomingConnected,
            [](LossHarness& h) {
                h.factory.last->report(IceConnectionState::disconnected);
                h.factory.last->report(IceConnectionState::connected);
            } },
        { "media flows while the server has the other side offline", Start::incomingConnected,
            [](LossHarness& h) {
                h.presence("online");
                h.presence("offline");
            } },
        { "packets keep coming while the server has the other side offline", Start::incomingConnected,
            [](LossHarness& h) {
                // The count starts at 0 and grows, so the packets themselves speak against the
                // server's "offline".
                h.factory.last->packets = 0;
                h.factory.last->packetsGrow = true;
                h.presence("online");
                h.presence("offline");
            } },
        { "a side never seen on the server is not taken for gone", Start::outgoingCalling,
            [](LossHarness& h) { h.presence("offline"); } },
        { "a watch of an ended call does not end the next one", Start::outgoingCalling,
            [](LossHarness& h) {
                // The first call is ended while its 300 ms watch for the absent side is running,
                // and the next call to the same user starts at once. The watch would run out
                // during that second call, which has to outlive it.
                h.presence("online");
                h.presence("offline");
                h.manager->endCall();
                ASSERT_TRUE(waitUntil([&] { return h.manager->state() == State::idle; }));
                h.manager->startCall(h.remote(), h.recorder());
            } },
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LossHarness h(QStringLiteral("kept-%1").arg(index++));
        prepare(h, row.from);
        row.event(h);
        // Taken after the event and not from row.from, because the last row has moved on to a new
        // call by then.
        const State during = h.manager->state();
        // Three graces, 900 ms, give a wrongly running watch time to end the call. Events are run
        // meanwhile, as its timer could not fire otherwise.
        testing_support::runEventsUntil(std::chrono::steady_clock::now() + 3 * grace);
        EXPECT_EQ(h.manager->state(), during);
        EXPECT_TRUE(h.losses.empty());
    }
}

} // namespace
} // namespace kalvo::calls_test
