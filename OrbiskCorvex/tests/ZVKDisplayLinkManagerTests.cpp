/*
 * Tests how display ticks are handed to listeners, and how a repeating timer starts, pauses and
 * ends. Most of the manager tests replace the display and the clock: Fixture gives the manager a
 * ManualLink and a time it controls, and each tick moves that time before it calls the handler.
 * The shared manager and the timer run for real, so those tests wait for events from other threads
 * and count through atomics.
 */
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Stores the manager's handler so that a test can fire it by hand, on its own thread and whenever
// it likes.
struct ManualLink : ZVKDisplayLinkSource {
    std::function<void(const ZVKTimeStamp&)> handler;
    bool running = false;
    int starts = 0;
    void setHandler(std::function<void(const ZVKTimeStamp&)> h) override { handler = std::move(h); }
    void setIsRunning(bool r) override
    {
        if (r && !running)
            ++starts;
        running = r;
    }
    bool isRunning() const override { return running; }
    platform::MediaTime nominalRefreshPeriod() const override { return {}; }
};

// The hook runs inside the callback, which lets a test change the listeners in the middle of a
// tick.
struct Counter : ZVKDisplayLinkManagerDelegate {
    int calls = 0;
    std::function<void()> during;
    void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager*, const ZVKTimeStamp*) override
    {
        ++calls;
        if (during)
            during();
    }
};

// The manager owns the link, and the plain pointer is only valid while the manager lives. The
// clock captures this, so a Fixture must stay where it was built. The manager is declared last and
// therefore released first, while the clock's time still exists.
struct Fixture {
    ManualLink* link = nullptr;
    std::chrono::steady_clock::time_point now {};
    std::shared_ptr<ZVKDisplayLinkManager> manager;
    Fixture()
    {
        auto source = std::make_unique<ManualLink>();
        // Taken before the move, which leaves source empty.
        link = source.get();
        manager = ZVKDisplayLinkManager::create(std::move(source), [this] { return now; });
    }
    // One tick of a 60 Hz display.
    void tick()
    {
        // The clock moves first, so the manager sees a full frame interval when the handler runs.
        // The time stamp passed on stays empty.
        now += std::chrono::nanoseconds(16'666'667);
        link->handler(ZVKTimeStamp {});
    }
};

TEST(ZVKDisplayLinkManager, FansTicksOutAtEachListenersRate)
{
    Fixture f;
    auto every = std::make_shared<Counter>();
    auto sixty = std::make_shared<Counter>();
    // 1/30 s rounds to 33 ms. One tick brings 17 ms, which is too little; two bring 33.3, rounded
    // to 33, which is enough. Twelve ticks thus give six calls.
    auto thirty = std::make_shared<Counter>();
    f.manager->addListener(every, 0);
    f.manager->addListener(sixty, 1.0 / 60);
    f.manager->addListener(thirty, 1.0 / 30);
    for (int i = 0; i < 12; ++i)
        f.tick();
    EXPECT_EQ(every->calls, 12);
    EXPECT_EQ(sixty->calls, 12); // 16.7 ms rounds to 17, as does 1/60 s
    EXPECT_EQ(thirty->calls, 6); // every second tick

    // A listener gone without removing itself is skipped; its record still keeps the link running.
    {
        auto gone = std::make_shared<Counter>();
        f.manager->addListener(gone);
    }
    f.tick();
    EXPECT_TRUE(f.link->running);
}

TEST(ZVKDisplayLinkManager, ListenersAndTheRunningRule)
{
    Fixture f;
    EXPECT_TRUE(f.manager->running());
    EXPECT_TRUE(f.link->running); // runs from creation, listeners or not
    auto a = std::make_shared<Counter>();
    f.manager->addListener(a, 0);
    // A second add of the same listener must not make a second record, as the single removal below
    // has to take it out completely.
    f.manager->addListener(a, 1.0 / 30);
    f.manager->addListener(nullptr);
    EXPECT_TRUE(f.manager->containsListener(a));
    f.manager->removeListener(a);
    EXPECT_FALSE(f.manager->containsListener(a));
    EXPECT_FALSE(f.link->running); // the last one left
    f.manager->addListener(a);
    EXPECT_TRUE(f.link->running);

    // Stopping by hand outranks the listeners: adding one does not start the link until running is
    // set again.
    f.manager->setRunning(false);
    EXPECT_FALSE(f.link->running);
    auto b = std::make_shared<Counter>();
    f.manager->addListener(b);
    EXPECT_FALSE(f.link->running);
    f.manager->setRunning(true);
    EXPECT_TRUE(f.link->running);

    // A listener may add and remove listeners from its call; changes apply from the next tick.
    auto added = std::make_shared<Counter>();
    // Both changes happen while the tick is being handed out. The listener removed here still gets
    // its call of this tick, and the one added waits for the next.
    a->during = [&] {
        f.manager->addListener(added);
        f.manager->removeListener(b);
    };
    f.tick();
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(added->calls, 0);
    // Without this the next tick would add and remove the same listeners again.
    a->during = nullptr;
    f.tick();
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(added->calls, 1);
}

TEST(ZVKDisplayLinkManager, HostTimeConversions)
{
    EXPECT_DOUBLE_EQ(ZVKDisplayLinkManager::timestampFromHostTime(1'500'000'000), 1.5);
    EXPECT_EQ(ZVKDisplayLinkManager::hostTimeFromTimestamp(1.25), 1'250'000'000);
    // Host time is in nanoseconds, and the fraction is cut towards zero: -1.5 becomes -1, where
    // rounding down would give -2.
    EXPECT_EQ(ZVKDisplayLinkManager::hostTimeFromTimestamp(-0.0000000015), -1);
}

TEST(ZVKDisplayLinkManager, TheSharedManagerTicksOnItsOwnThread)
{
    auto manager = ZVKDisplayLinkManager::sharedManager();
    ASSERT_EQ(manager, ZVKDisplayLinkManager::sharedManager());
    EXPECT_TRUE(manager->nominalRefreshPeriod().isValid());
    struct Waiter : ZVKDisplayLinkManagerDelegate {
        std::promise<std::thread::id> fired;
        std::atomic<bool> done { false };
        void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager*, const ZVKTimeStamp* time) override
        {
            // A promise can be set only once, and later ticks keep coming, so the exchange lets
            // just the first one through. That first tick must already carry a positive host time,
            // or the promise is never set and the wait below runs out.
            if (!done.exchange(true) && time->hostTime > 0)
                fired.set_value(std::this_thread::get_id());
        }
    };
    auto waiter = std::make_shared<Waiter>();
    manager->addListener(waiter);
    auto future = waiter->fired.get_future();
    // ASSERT, since get() on a future that never becomes ready would block for good.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    manager->removeListener(waiter);
    // Holds only if nobody else listens to the shared manager, so other tests in this process must
    // remove their listeners too.
    EXPECT_FALSE(manager->displayLinkIsRunning());
}

// Runs the work on the calling thread, so a fire has finished when post returns. The counter is
// mutable because post is const, and atomic because the timer's thread raises it while the test
// reads it.
struct InlineExecutor : platform::Executor {
    mutable std::atomic<int> runs { 0 };
    void post(std::function<void()> work) const override
    {
        ++runs;
        work();
    }
};

TEST(ZVKDispatchSourceTimer, StartPauseResumeInvalidate)
{
    InlineExecutor queue;
    std::atomic<int> fired { 0 };
    // Fires every 2 ms. The queue and the counter are used by address and by reference; declared
    // before the timer, they are destroyed after it.
    auto timer = ZVKDispatchSourceTimer::newWithInterval(2'000'000, 0, &queue, [&] { ++fired; });
    EXPECT_FALSE(timer->isValid());
    timer->start();
    EXPECT_TRUE(timer->isValid());
    while (fired < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer->pause();
    // Pauses are not counted: after two of them, the single resume below is enough to start the
    // fires again.
    timer->pause();
    // A fire runs under the source's lock, which pause takes: none is in flight now.
    const int paused = fired;
    // Nothing marks a fire that does not come: ten intervals pass without one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fired, paused);
    timer->resume();
    while (fired < paused + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer->pause();
    timer->invalidate(); // a paused timer cancels cleanly
    EXPECT_FALSE(timer->isValid());
    const int stopped = fired;
    // As above: five intervals without a fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fired, stopped);

    // Started again after invalidation it runs, but stays invalid for pause and resume.
    timer->start();
    while (fired < stopped + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(timer->isValid());
    timer->pause();
    const int running = fired;
    // The pause had no effect on the invalidated timer, so fires keep arriving; only the next
    // invalidate ends them.
    while (fired < running + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer->invalidate();
    // Each fire passed through the queue exactly once, so both counts agree once the timer has
    // stopped.
    EXPECT_EQ(queue.runs, fired);
}

} // namespace
