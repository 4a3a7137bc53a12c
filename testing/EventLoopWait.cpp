/*
 * Sleeps in the calling thread's event loop until a condition holds or a steady-clock deadline
 * passes. The overload without a condition passes an empty function, which is never called.
 */
#include "testing/EventLoopWait.h"

#include <QEventLoop>
#include <QTimer>

namespace testing_support {

bool runEventsUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done)
{
    using namespace std::chrono;
    QEventLoop loop;
    // Wakes the loop at the deadline; started again when it fires early (whole milliseconds).
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!(done && done())) {
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return false;
        // Rounded up, as 0.4 ms cut to 0 would fire at once. A timer still running is left alone.
        if (!wake.isActive())
            wake.start(std::max(ceil<milliseconds>(left), 1ms));
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void runEventsUntil(std::chrono::steady_clock::time_point deadline)
{
    runEventsUntil(deadline, {});
}

} // namespace testing_support
