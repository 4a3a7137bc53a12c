#include "OrbiskCorvex/core/gpu/ZVKGpuCleanup.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "platform/core/SerialQueue.h"

#include <atomic>

namespace zvkgpu {

namespace {

std::atomic<ZVKMetalDriver*> g_driver { nullptr };
std::atomic<bool> g_exiting { false };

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

void releaseOnVideoQueue(std::function<void()> work)
{
    ZVKMetalDriver* driver = g_driver.load();
    if (!driver || g_exiting)
        return;
    if (driver->isOnVideoProcessingQueue())
        work();
    else
        driver->videoProcessingQueue().post(std::move(work));
}

} // namespace zvkgpu
