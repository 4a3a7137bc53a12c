#pragma once

// How GL objects are released from any thread (not exported). Handles may be dropped anywhere;
// the names they hold are deleted on the driver's video-processing thread.
#include <functional>

class ZVKMetalDriver;

namespace zvkgpu {

// Set once the driver is up; cleanup never asks for the driver while it is being made.
void setLiveDriver(ZVKMetalDriver* driver);
ZVKMetalDriver* liveDriver();

// Set when the process exits: EGL tears its context down then, so later GL work is skipped.
void markProcessExiting();
bool processIsExiting();

// Runs GL cleanup on the video thread: inline there, queued from elsewhere, dropped before the
// driver is up and once the process exits.
void releaseOnVideoQueue(std::function<void()> work);

} // namespace zvkgpu
