/*
 * Drives a FrameClock from a hand-advanced clock and checks how often it ticks, what it skips,
 * which scheduling policy its ticks run under and what it logs. Each test advances the ManualClock
 * and then calls runAndWait, often with an empty job, as a barrier: the expectations that follow
 * rely on a due tick having run by then. Starting and stopping the ticks goes through runAndWait
 * too.
 */
#include "KalvoCompanion/avatar/FrameClock.h"
#include "platform/core/ManualClock.h"
#include "platform/core/ThreadPriority.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <sched.h>

using kalvo::FrameClock;
using namespace std::chrono_literals;

TEST(FrameClock, MissedDeadlinesAreSkippedAndCountedNotRunBackToBack)
{
    auto clock = std::make_shared<platform::ManualClock>();
    FrameClock frameClock("test-clock", clock);
    std::atomic<int> ticks { 0 };
    // Starts at -1 so that a tick reporting 0 skipped can be told from no tick at all.
    std::atomic<int64_t> toldSkipped { -1 };
    frameClock.runAndWait([&] {
        frameClock.startTicks(40ms, [&](int64_t skipped) {
            ++ticks;
            toldSkipped = skipped;
        });
    });
    // One millisecond short of the first deadline: the first tick comes a full interval after
    // startTicks, not at once.
    clock->advance(39ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 0);
    clock->advance(1ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(toldSkipped, 0);
    // 200 ms stalled: one tick now, four deadlines skipped, the cadence kept.
    clock->advance(200ms);
    // The clock jumps from 40 to 240 ms, past the deadlines at 80, 120, 160, 200 and 240. One tick
    // answers for all five, so four count as skipped, and the next is due at 280.
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(frameClock.skippedTicks(), 4);
    EXPECT_EQ(toldSkipped, 4); // the tick that ends the stall knows what it stands for
    clock->advance(40ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(toldSkipped, 0);
    frameClock.runAndWait([&] { frameClock.stopTicks(); });
    // Ten intervals pass, so a clock still ticking would raise the count.
    clock->advance(400ms);
    frameClock.runAndWait([] {});
    EXPECT_EQ(ticks, 3);
}

TEST(FrameClock, TicksRunAtARealTimePriorityWhereTheProcessMayAndOrdinaryOnceStopped)
{
    auto clock = std::make_shared<platform::ManualClock>();
    FrameClock frameClock("test-clock", clock);
    // Asks about the calling thread, so it has to be called from inside a tick or a runAndWait
    // job. The reset-on-fork flag is masked out because the kernel may report it together with the
    // policy, which would then not equal SCHED_RR.
    auto policy = [] { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; };
    std::string refused;
    std::atomic<int> inTick { -1 };
    frameClock.runAndWait([&] { refused = frameClock.startTicks(40ms, [&](int64_t) { inTick = policy(); }); });
    clock->advance(40ms);
    frameClock.runAndWait([] {});
    // An empty string from startTicks means the priority was granted. Otherwise it holds the
    // reason, and the tick must still have run, under the ordinary policy; the initial -1 matches
    // neither.
    EXPECT_EQ(inTick, refused.empty() ? SCHED_RR : SCHED_OTHER) << refused;
    int stopped = -1;
    frameClock.runAndWait([&] {
        frameClock.stopTicks();
        stopped = policy();
    });
    EXPECT_EQ(stopped, SCHED_OTHER);
}

namespace {

// A Qt message handler is a plain function and can capture nothing, so the lines are kept here.
// The lock is needed because messages may come from the clock's thread.
std::mutex loggedLock;
QStringList logged;

void keepLine(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard lock(loggedLock);
    logged.append(message);
}

} // namespace

// The thread is dropped here as the real-time CPU limit's handler drops it (ThreadPriority.h).
TEST(FrameClock, AClockDroppedFromItsRealTimePrioritySaysSoOnceAndTicksOn)
{
    auto clock = std::make_shared<platform::ManualClock>();
    FrameClock frameClock("dropped-clock", clock);
    std::atomic<int> ticks { 0 };
    std::string refused;
    frameClock.runAndWait([&] { refused = frameClock.startTicks(40ms, [&](int64_t) { ++ticks; }); });
    if (!refused.empty())
        GTEST_SKIP() << "this process may not run real-time threads: " << refused;
    // Installed only after the skip above, so a skipped test leaves no handler behind.
    const QtMessageHandler previous = qInstallMessageHandler(keepLine);
    frameClock.runAndWait([] { platform::returnToOrdinary(); });
    // Each deadline is waited for separately, so none is skipped: three ticks run after the drop,
    // yet the log may hold the message only once.
    for (int i = 0; i < 3; ++i) {
        clock->advance(40ms);
        frameClock.runAndWait([] {});
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(ticks, 3);
    std::lock_guard lock(loggedLock);
    EXPECT_EQ(logged.filter(QStringLiteral("dropped-clock thread ran past its real-time CPU limit")).size(), 1)
        << logged.join(QLatin1Char('\n')).toStdString();
}
