/*
 * Drives the idle-mode observer with hand-set settings, a manual clock and a private notification
 * centre, and the attention manager with a requester that records its calls. An idle test moves
 * the clock, lets the queued main-thread work run through settle() and then reads the published
 * mode. No real time passes, so deadlines can be checked to the millisecond.
 */
#include "KalvoCompanion/shell/services/ApplicationAttentionManager.h"
#include "KalvoCompanion/shell/services/IdleModeObserver.h"
#include "platform/system/ManualTimerScheduler.h"

#include <QCoreApplication>
#include <QWindow>

#include <gtest/gtest.h>

using kalvo::IdleModeObserver;
using namespace std::chrono_literals;

namespace {

// Published values, so a set() reaches the observer as a change, though only once the queue has
// been settled. The clock steps in the tests rest on the default of 60 seconds.
struct FakeSettings {
    platform::Published<double> idleTime { 60.0 };
    platform::Published<bool> idleTimerEnabled { true };
};

// Runs what is queued on the main thread (settings deliveries, idle-mode changes).
void settle()
{
    // Several rounds, since work handled in one round may queue more for the next.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Settings, clock and notification centre of one observer, made on first use.
class IdleHarness {
public:
    // Creation waits for the first call so that a test can change the settings beforehand.
    // Settling at once delivers the initial values before the test goes on.
    IdleModeObserver& observer()
    {
        if (!m_observer) {
            m_observer = std::make_unique<IdleModeObserver>(adapter, clock, center);
            settle();
        }
        return *m_observer;
    }
    // Settles before reading. A test that wants the value before queued changes arrive has to read
    // isIdleModeActive directly.
    bool idle()
    {
        settle();
        return observer().isIdleModeActive.value();
    }
    void hover(bool entering)
    {
        center.post(
            entering ? IdleModeObserver::dynamicIslandDidStartHovering : IdleModeObserver::dynamicIslandDidEndHovering);
    }

    FakeSettings settings;
    kalvo::PublishedIdleSettings<FakeSettings> adapter { settings };
    platform::ManualTimerScheduler clock;
    platform::NotificationCenter center;

private:
    // Declared last and so destroyed first, while the adapter, clock and centre it was built with
    // still exist.
    std::unique_ptr<IdleModeObserver> m_observer;
};

// The harness is a class of its own so that a table test can also create a fresh one for each
// case.
class IdleModeObserverTest : public ::testing::Test, public IdleHarness { };

} // namespace

// The restart at 59 s begins a new 60 s countdown: at 118 s in total only 59 s of it have passed,
// and one more second fires it.
TEST_F(IdleModeObserverTest, CountdownTurnsIdleModeOnAfterTheIdleTimeAndActivityRestartsIt)
{
    observer();
    EXPECT_FALSE(observer().hasIdleTimer()) << "creating the observer starts nothing";
    observer().start();
    clock.advance(59s);
    observer().restartIdleTimer();
    clock.advance(59s);
    EXPECT_FALSE(idle());
    clock.advance(1s);
    // Read without settling, to show that the firing only queues the change; idle() in the next
    // line lets it run.
    EXPECT_FALSE(observer().isIdleModeActive.value()) << "the change happens after the firing returns";
    EXPECT_TRUE(idle());
    EXPECT_TRUE(observer().hasIdleTimer()) << "a fired timer is still held";

    // Passing true also leaves idle mode, besides dropping the timer.
    observer().stopIdleTimer(true);
    EXPECT_FALSE(observer().hasIdleTimer());
    EXPECT_FALSE(idle());
}

TEST_F(IdleModeObserverTest, IdleModeChangesOnlyWhenTheValueDiffers)
{
    std::vector<bool> changes;
    // The leading false in the expected list is the current value, handed over on subscribing.
    // Immediate delivery then records each change as it happens.
    auto subscription = observer().isIdleModeActive.subscribe(
        [&](const bool& v) { changes.push_back(v); }, platform::Delivery::immediate);
    observer().setIdleModeActive(true);
    // Repeated before the first change has been settled, and still only one true may be recorded.
    observer().setIdleModeActive(true);
    observer().stopIdleTimer(false);
    settle();
    observer().setIdleModeActive(false);
    settle();
    EXPECT_EQ(changes, (std::vector<bool> { false, true, false }));
}

TEST_F(IdleModeObserverTest, DisabledSettingStartsNothingAndALateFiringDoesNotTurnIdleOn)
{
    settings.idleTimerEnabled.set(false);
    observer();
    observer().start();
    observer().restartIdleTimer();
    // Neither start() nor restartIdleTimer() may put a timer on the clock while the setting is
    // off.
    EXPECT_EQ(clock.pendingCount(), 0);
    EXPECT_FALSE(observer().isObservingHover());

    settings.idleTimerEnabled.set(true);
    settle();
    ASSERT_TRUE(observer().isIdleTimerPending()) << "switching the setting on starts observation";
    // Switched off, and the timer fires before the settings change reaches the observer.
    settings.idleTimerEnabled.set(false);
    clock.advance(60s);
    // idle() now delivers both the settings change and whatever the firing queued; in neither case
    // may idle mode come on.
    EXPECT_FALSE(idle());
    EXPECT_FALSE(observer().isObservingHover());
}

// Switching off drops the timer and the hover observation, but an idle mode already reached stays
// on, unlike after stopIdleTimer(true).
TEST_F(IdleModeObserverTest, SwitchingTheSettingOffStopsWithoutLeavingIdleMode)
{
    observer().start();
    clock.advance(60s);
    ASSERT_TRUE(idle());
    settings.idleTimerEnabled.set(false);
    settle();
    EXPECT_FALSE(observer().isObservingHover());
    EXPECT_FALSE(observer().hasIdleTimer());
    EXPECT_TRUE(idle());
}

TEST_F(IdleModeObserverTest, HoveringSuspendsTheCountdownAndLeavingRestartsItInFull)
{
    observer().start();
    // Forced on so that the hover below has an idle mode to end.
    observer().setIdleModeActive(true);
    ASSERT_TRUE(idle());
    clock.advance(30s);

    hover(true);
    EXPECT_FALSE(observer().hasIdleTimer());
    EXPECT_FALSE(idle()) << "hovering leaves idle mode";
    observer().restartIdleTimer();
    EXPECT_EQ(clock.pendingCount(), 0) << "activity does not restart the countdown while hovering";
    clock.advance(5min);
    EXPECT_FALSE(idle());

    hover(false);
    // The 30 s counted before the hover are not credited: idle mode comes on after the full 60,000
    // ms, not one millisecond earlier.
    clock.advance(59999ms);
    EXPECT_FALSE(idle());
    clock.advance(1ms);
    EXPECT_TRUE(idle());

    observer().stop();
    hover(true);
    EXPECT_FALSE(observer().isDynamicIslandHovering()) << "a stopped observer does not follow the panel";
}

TEST_F(IdleModeObserverTest, ChangingTheIdleTimeRestartsAHeldTimerOnly)
{
    struct Case {
        const char* name;
        std::function<void(IdleHarness&)> prepare;
        std::optional<std::chrono::milliseconds> expectedDue;
    };
    // The first two cases change the time with the clock at 30 s and at 61 s, yet both expect 10
    // s: the new countdown starts in full at the change, and nextDue counts from now. Without a
    // held timer nothing may be scheduled.
    const Case cases[] = {
        { "pending countdown",
            [](auto& t) {
                t.observer().start();
                t.clock.advance(30s);
            },
            10s },
        { "fired countdown",
            [](auto& t) {
                t.observer().start();
                t.clock.advance(61s);
            },
            10s },
        { "never started", [](auto&) {}, std::nullopt },
        { "stopped",
            [](auto& t) {
                t.observer().start();
                t.observer().stop();
            },
            std::nullopt },
    };
    for (const auto& c : cases) {
        // A new harness for each case, so no clock position or timer carries over.
        IdleHarness fixture;
        c.prepare(fixture);
        fixture.settings.idleTime.set(10);
        settle();
        EXPECT_EQ(fixture.clock.nextDue(), c.expectedDue) << c.name;
    }
}

namespace {

// Identifiers start at 41, so 42 can only be the second request.
class FakeRequester : public kalvo::UserAttentionRequester {
public:
    int requestUserAttention() override { return ++lastID; }
    void cancelUserAttentionRequest(int requestID) override { cancelled.push_back(requestID); }
    int lastID = 40;
    std::vector<int> cancelled;
};

} // namespace

// A second request replaces the held identifier without withdrawing the first. Cancelling clears
// it, which is why the second cancel reaches the requester no more.
TEST(ApplicationAttentionManager, KeepsOnlyTheLatestRequestAndCancelsItOnce)
{
    FakeRequester requester;
    kalvo::ApplicationAttentionManager manager(requester);
    manager.cancelAttentionRequest();
    EXPECT_TRUE(requester.cancelled.empty()) << "nothing held, nothing cancelled";

    manager.requestCriticalAttention();
    manager.requestCriticalAttention();
    EXPECT_EQ(manager.attentionRequestID, 42);
    manager.cancelAttentionRequest();
    manager.cancelAttentionRequest();
    EXPECT_EQ(requester.cancelled, (std::vector<int> { 42 })) << "the earlier request is not cancelled";
    EXPECT_FALSE(manager.attentionRequestID);
}

// The requester invokes the slot by name at run time, so a Qt without it would still compile and
// the alert would just stay. This test makes such a change visible.
TEST(ApplicationAttentionManager, QtWindowsStillOfferTheSlotThatEndsAnAlert)
{
    // The desktop requester withdraws an open-ended alert through it.
    EXPECT_GE(QWindow::staticMetaObject.indexOfMethod("_q_clearAlert()"), 0);
}
