/*
 * Holds the process-wide flags that decide whether GL work still runs. A release goes to the live
 * driver, or is destroyed unrun when none is set; the closed flag is read as work starts, not when
 * it is queued.
 */
#include "OrbiskCorvex/core/gpu/ZVKGpuCleanup.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

#include <atomic>

namespace zvkgpu {

namespace {

std::atomic<ZVKMetalDriver*> g_driver { nullptr };
std::atomic<bool> g_exiting { false };
std::atomic<bool> g_closed { false };

} // namespace

void setLiveDriver(ZVKMetalDriver* driver)
{
    g_driver = driver;
}

ZVKMetalDriver* liveDriver()
{
    return g_driver.load();
}

void markProcessExiting()
{
    g_exiting = true;
}

bool processIsExiting()
{
    return g_exiting.load();
}

void closeVideoQueue()
{
    g_closed = true;
}

void runUnlessClosed(const std::function<void()>& work)
{
    if (!g_closed.load())
        work();
}

void releaseOnVideoQueue(std::function<void()> work)
{
    if (ZVKMetalDriver* driver = g_driver.load())
        driver->performCleanup(std::move(work));
}

} // namespace zvkgpu
