#include "ManualClock.h"

namespace platform {

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline)
{
    if (now() < deadline)
        wake.wait_for(lock, std::chrono::milliseconds(1));
}

} // namespace platform
