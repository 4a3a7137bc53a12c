#pragma once

#include "RealtimeSync.h"

#include <chrono>
#include <memory>

namespace platform {

// Where a queue takes its time from for delayed work: the steady clock, or a clock a test moves
// by hand.
class TickClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~TickClock() = default;
    virtual time_point now() const = 0;
    // Blocks the caller (holding `lock` on `wake`'s mutex) until `deadline` by this clock or a
    // notification of `wake`; may return early.
    virtual void waitUntil(WakeCondition::Lock& lock, WakeCondition& wake, time_point deadline) = 0;

    // The steady clock (stateless, shared).
    static std::shared_ptr<TickClock> system();
};

} // namespace platform
