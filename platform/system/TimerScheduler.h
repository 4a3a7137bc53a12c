#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// A pending one-shot timer. Cancelling it, or dropping it, keeps its action from running.
class ScheduledTimer {
public:
    virtual ~ScheduledTimer() = default;
    virtual void cancel() = 0;
    virtual bool isPending() const = 0;
};

// Where one-shot timers come from, so that code with time-outs can be driven by a manual clock
// in tests. Actions run on the thread that scheduled them, from its event loop.
class TimerScheduler {
public:
    virtual ~TimerScheduler() = default;

    [[nodiscard]] virtual std::unique_ptr<ScheduledTimer> schedule(
        std::chrono::milliseconds delay, std::function<void()> action)
        = 0;
    // Milliseconds since 1970-01-01 00:00 UTC.
    virtual qint64 nowMs() const = 0;

    // QTimer and the wall clock.
    static TimerScheduler& system();
};

} // namespace platform
