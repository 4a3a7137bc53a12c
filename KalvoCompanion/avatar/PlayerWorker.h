#pragma once

#include "platform/core/RealtimeSync.h"

#include <thread>

namespace kalvo {

// Base of the avatar player's helper threads: a queue the subclass keeps under `m_mutex`, a named
// thread that runs its work one item at a time, and a way to wait until it is idle. The player's
// clock thread asks for work and takes it under the lock (see ThreadPriority.h).
class PlayerWorker {
public:
    virtual ~PlayerWorker() = default;

    // Any thread: until no work is queued or running (or the thread has stopped).
    void waitIdle();

    // Joins the thread; queued work stays unrun.
    void shutdown() { stop(); }

protected:
    // Starts the thread; subclasses call it last in their constructor.
    void start(const char* name);
    // Subclasses call it first in their destructor, before their own members go.
    void stop();
    virtual bool hasWorkLocked() const = 0;
    // Called with the lock held; may release it while working.
    virtual void runOneLocked(platform::WakeCondition::Lock& lock) = 0;

    platform::InheritingMutex m_mutex;
    platform::WakeCondition m_wake;
    platform::WakeCondition m_idle;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kalvo
