#pragma once

#include "TimerScheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

// A clock that only moves when told: timers fire, in due order, inside advance(). For tests of
// code that waits for time-outs. Used on one thread.
class ManualTimerScheduler final : public TimerScheduler {
public:
    explicit ManualTimerScheduler(qint64 startMs = 1'700'000'000'000);
    ~ManualTimerScheduler() override;

    std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds delay, std::function<void()> action) override;
    qint64 nowMs() const override { return m_nowMs; }

    // Moves the clock forward, running every action that falls due on the way.
    void advance(std::chrono::milliseconds duration);
    int pendingCount() const;
    // Delay until the next pending timer fires, if any.
    std::optional<std::chrono::milliseconds> nextDue() const;

private:
    struct Entry {
        std::function<void()> action;
        std::shared_ptr<bool> pending;
    };
    class Timer;

    qint64 m_nowMs;
    uint64_t m_sequence = 0;
    // (due time, order of scheduling) -> timer
    std::map<std::pair<qint64, uint64_t>, Entry> m_entries;
};

} // namespace platform
