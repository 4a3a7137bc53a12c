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

// Set on the video thread by the exit handler's last task: EGL takes the context down once that
// handler returns, so GL work that comes to run on the thread afterwards is skipped.
void closeVideoQueue();
// Runs `work` unless the video queue is closed by then. Called where the work runs, on the video
// thread: work handed over before the close may come to run after it.
void runUnlessClosed(const std::function<void()>& work);

// Releases GL objects through the driver's cleanup: dropped before the driver is up.
void releaseOnVideoQueue(std::function<void()> work);

} // namespace zvkgpu
