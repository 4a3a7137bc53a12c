#include "KalvoCompanion/avatar/FrameClock.h"
#include "platform/core/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <sched.h>

using kalvo::FrameClock;
using namespace std::chrono_literals;

TEST(FrameClock, MissedDeadlinesAreSkippedAndCountedNotRunBackToBack)
{
    auto clock = std::make_shared<platform::ManualClock>();
    FrameClock frameClock("test-clock", clock);
    std::atomic<int> ticks { 0 };
    std::atomic<int64_t> toldSkipped { -1 };
    frameClock.runAndWait([&] {
        frameClock.startTicks(40ms, [&](int64_t skipped) {
            ++ticks;
            toldSkipped = skipped;
        });
    });
    clock->advance(39ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 0);
    clock->advance(1ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(toldSkipped, 0);
    // 200 ms stalled: one tick now, four deadlines skipped, the cadence kept.
    clock->advance(200ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(frameClock.skippedTicks(), 4);
    EXPECT_EQ(toldSkipped, 4); // the tick that ends the stall knows what it stands for
    clock->advance(40ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(toldSkipped, 0);
    frameClock.runAndWait([&] { frameClock.stopTicks(); });
    clock->advance(400ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 3);
}

TEST(FrameClock, TicksRunAtARealTimePriorityWhereTheProcessMayAndOrdinaryOnceStopped)
{
    auto clock = std::make_shared<platform::ManualClock>();
    FrameClock frameClock("test-clock", clock);
    auto policy = [] { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; };
    std::string refused;
    std::atomic<int> inTick { -1 };
    frameClock.runAndWait([&] { refused = frameClock.startTicks(40ms, [&](int64_t) { inTick = policy(); }); });
    clock->advance(40ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(inTick, refused.empty() ? SCHED_RR : SCHED_OTHER) << refused;
    int stopped = -1;
    frameClock.runAndWait([&] {
        frameClock.stopTicks();
        stopped = policy();
    });
    EXPECT_EQ(stopped, SCHED_OTHER);
}
