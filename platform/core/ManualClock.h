#pragma once

#include "TickClock.h"

#include <atomic>

namespace platform {

// A clock that only moves when told to; threads waiting on it look at it every millisecond.
class ManualClock : public TickClock {
public:
    time_point now() const override { return time_point(duration(m_ticks.load())); }
    void waitUntil(WakeCondition::Lock& lock, WakeCondition& wake, time_point deadline) override;
    void advance(duration by) { m_ticks.fetch_add(by.count()); }

private:
    std::atomic<duration::rep> m_ticks { std::chrono::duration_cast<duration>(std::chrono::hours(1)).count() };
};

} // namespace platform
