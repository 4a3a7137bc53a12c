/*
 * Supplies the process-wide steady clock: one stateless object, made on the first call to system()
 * and handed out as the same shared pointer after that.
 */
#include "TickClock.h"

namespace platform {

namespace {

class SteadyTickClock : public TickClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(WakeCondition::Lock& lock, WakeCondition& wake, time_point deadline) override
    {
        wake.waitUntil(lock, deadline);
    }
};

} // namespace

std::shared_ptr<TickClock> TickClock::system()
{
    static const std::shared_ptr<TickClock> clock = std::make_shared<SteadyTickClock>();
    return clock;
}

} // namespace platform
