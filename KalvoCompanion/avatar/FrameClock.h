#pragma once

#include "platform/core/SerialQueue.h"
#include "platform/core/TickClock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kalvo {

// A serial queue running posted tasks in order and, while started, a handler at strictly spaced
// absolute deadlines of the queue's clock. A deadline missed by more than one period is skipped
// and counted, so ticks never queue up behind slow work; a due tick runs before the tasks posted
// after it fell due.
class FrameClock {
public:
    using time_point = platform::TickClock::time_point;
    using duration = platform::TickClock::duration;

    FrameClock(std::string threadName, std::shared_ptr<platform::TickClock> clock);
    ~FrameClock();

    // Ends the thread after the task or tick it is running; tasks still queued are dropped.
    // The object stays usable for what that last task calls on it.
    void stop();
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    platform::TickClock& clock() const { return m_queue.clock(); }
    bool isCurrent() const { return m_queue.isCurrent(); }

    // Any thread.
    void post(std::function<void()> task) { m_queue.post(std::move(task)); }
    // Any thread but this one: runs `task` here and waits for it.
    void runAndWait(const std::function<void()>& task) { m_queue.runSync(task); }

    // This thread only. The first tick falls due one period from now; `onTick` is told how many
    // deadlines before it were skipped, so work measured in ticks can catch up. While ticking the
    // thread runs at a real-time priority where the process may have one (see ThreadPriority.h):
    // empty then, else why not.
    std::string startTicks(duration period, std::function<void(int64_t skipped)> onTick);
    void stopTicks();
    bool isTicking() const { return bool(m_onTick); }
    // The next tick falls due one period after `instant` (a run start presents early and keeps
    // the cadence from there).
    void rephase(time_point instant);
    time_point nextDeadline() const { return m_nextDeadline; }
    duration period() const { return m_period; }

    // Any thread.
    int64_t skippedTicks() const { return m_skipped.load(); }

private:
    void scheduleTick();
    void tick(uint64_t generation);

    // Below the sound server's and audio threads' (5 and above).
    static constexpr int realtimePriority = 1;

    // Clock thread only.
    std::function<void(int64_t)> m_onTick;
    bool m_realtime = false;
    duration m_period {};
    time_point m_nextDeadline {};
    // Bumped whenever the schedule changes: a tick scheduled before finds it moved and does nothing.
    uint64_t m_generation = 0;
    std::atomic<int64_t> m_skipped { 0 };
    platform::SerialQueue m_queue;
};

} // namespace kalvo
