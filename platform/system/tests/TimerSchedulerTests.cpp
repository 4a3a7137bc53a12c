/*
 * Checks two timer schedulers through the same handles: one whose time the test advances by hand,
 * and one that fires from the Qt event loop.
 */
#include "platform/system/ManualTimerScheduler.h"
#include "platform/system/TimerScheduler.h"
#include "testing/CoroutineRunner.h"

#include <gtest/gtest.h>

#include <vector>

using platform::ManualTimerScheduler;
using platform::TimerScheduler;
using namespace std::chrono_literals;

TEST(ManualTimerScheduler, FiresDueTimersInOrderAndSkipsCancelledOnes)
{
    ManualTimerScheduler clock(1000);
    std::vector<int> fired;
    auto late = clock.schedule(300ms, [&] { fired.push_back(3); });
    auto early = clock.schedule(100ms, [&] { fired.push_back(1); });
    auto cancelled = clock.schedule(200ms, [&] { fired.push_back(2); });
    // Declared outside the callback because dropping a handle cancels its timer.
    std::unique_ptr<platform::ScheduledTimer> chained;
    auto chaining = clock.schedule(150ms, [&] { chained = clock.schedule(100ms, [&] { fired.push_back(4); }); });
    cancelled->cancel();

    // Time goes from 1000 to 1299: the callback due at 1150 adds a timer for 1250, still within
    // this step, while `late` is due at 1300.
    clock.advance(299ms);
    EXPECT_EQ(fired, (std::vector<int> { 1, 4 })) << "a timer scheduled while advancing fires in the same advance";
    EXPECT_TRUE(late->isPending());
    clock.advance(1ms);
    EXPECT_EQ(fired, (std::vector<int> { 1, 4, 3 }));
    EXPECT_FALSE(late->isPending());
    EXPECT_EQ(clock.nowMs(), 1300);

    auto dropped = clock.schedule(10ms, [&] { fired.push_back(5); });
    dropped.reset();
    clock.advance(1s);
    EXPECT_EQ(fired.size(), 3u) << "dropping a timer cancels it";
}

TEST(SystemTimerScheduler, FiresOnTheEventLoopUnlessCancelled)
{
    int fired = 0;
    auto kept = TimerScheduler::system().schedule(5ms, [&] { ++fired; });
    // Adding 10 tells this timer's firing apart from a repeat of the other.
    auto cancelled = TimerScheduler::system().schedule(5ms, [&] { fired += 10; });
    cancelled->cancel();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !kept->isPending(); }));
    // One more pass lets a cancelled timer that still fired show in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 1);
}
