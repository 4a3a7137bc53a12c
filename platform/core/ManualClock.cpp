/*
 * Sleeps one real millisecond at most, as advance() wakes nobody; callers must recheck the time.
 */
#include "ManualClock.h"

namespace platform {

void ManualClock::waitUntil(WakeCondition::Lock& lock, WakeCondition& wake, time_point deadline)
{
    if (now() < deadline)
        wake.waitUntil(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
}

} // namespace platform
