#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kalvo {

// Where the frame clock takes its time from: the steady clock, or a clock a test moves by hand.
class TickClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~TickClock() = default;
    virtual time_point now() const = 0;
    // Blocks the caller (holding `lock` on `wake`'s mutex) until `deadline` by this clock or a
    // notification of `wake`.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline) = 0;

    static std::shared_ptr<TickClock> system();
};

// A clock that only moves when told to; waiting threads look at it every millisecond.
class ManualClock : public TickClock {
public:
    time_point now() const override { return time_point(duration(m_ticks.load())); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline) override;
    void advance(duration by) { m_ticks.fetch_add(by.count()); }

private:
    std::atomic<duration::rep> m_ticks { std::chrono::duration_cast<duration>(std::chrono::hours(1)).count() };
};

// A named thread running posted tasks in order and, while started, a handler at strictly spaced
// absolute deadlines. A deadline missed by more than one period is skipped and counted, so ticks
// never queue up behind slow work; a due tick runs before the tasks posted after it fell due.
class FrameClock {
public:
    using time_point = TickClock::time_point;
    using duration = TickClock::duration;

    FrameClock(std::string threadName, std::shared_ptr<TickClock> clock);
    ~FrameClock();

    // Ends the thread after the task or tick it is running; tasks still queued are dropped.
    // The object stays usable for what that last task calls on it.
    void stop();
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    TickClock& clock() const { return *m_clock; }
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Any thread.
    void post(std::function<void()> task);
    // Any thread but this one: runs `task` here and waits for it.
    void runAndWait(std::function<void()> task);

    // This thread only. The first tick falls due one period from now; `onTick` is told how many
    // deadlines before it were skipped, so work measured in ticks can catch up.
    void startTicks(duration period, std::function<void(int64_t skipped)> onTick);
    void stopTicks();
    bool isTicking() const { return bool(m_onTick); }
    // The next tick falls due one period after `instant` (a run start presents early and keeps
    // the cadence from there).
    void rephase(time_point instant) { m_nextDeadline = instant + m_period; }
    time_point nextDeadline() const { return m_nextDeadline; }
    duration period() const { return m_period; }

    // Any thread.
    int64_t skippedTicks() const { return m_skipped.load(); }

private:
    void run();

    std::shared_ptr<TickClock> m_clock;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    // Clock thread only.
    std::function<void(int64_t)> m_onTick;
    duration m_period {};
    time_point m_nextDeadline {};
    std::atomic<int64_t> m_skipped { 0 };
    std::string m_name;
    std::thread m_thread;
};

} // namespace kalvo
