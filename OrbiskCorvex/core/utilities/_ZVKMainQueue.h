#pragma once

#include "platform/core/SerialQueue.h"

#include <functional>

// The main thread's hand-back inbox. Main adopts it before it waits on an engine queue, so work
// that such a wait's queue must run synchronously on main (the composer's scheduling step while
// main changes the mixer's inputs) runs inside the wait instead of deadlocking.
class _ZVKMainQueue {
public:
    _ZVKMainQueue() = delete;

    // On the main thread: its waits serve the inbox from now on. Nothing elsewhere.
    static void adoptInboxIfOnMainThread();
    // Runs `work` on the main thread and waits for it: inline there, else handed to main's inbox
    // and posted to its event loop, whichever takes it first. At once without an application.
    static void runSync(const std::function<void()>& work);
};
