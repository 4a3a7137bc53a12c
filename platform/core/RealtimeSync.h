#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <pthread.h>

namespace platform {

// The lock and wake-up of work shared with a thread that may run at a real-time priority (see
// ThreadPriority.h). An ordinary mutex keeps such a thread waiting while the ordinary thread that
// holds it waits for its turn behind other processes; this one lends the holder the waiter's
// priority (priority inheritance) until it lets go.
class InheritingMutex {
public:
    InheritingMutex();
    ~InheritingMutex();
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t m_mutex;
};

// A condition variable whose notify never waits for another thread (glibc's may wait there for
// the waiters it woke before to run, which on a busy machine can take a real-time thread tens of
// milliseconds). Waits may return spuriously, as a condition variable's may.
class WakeCondition {
public:
    using Lock = std::unique_lock<InheritingMutex>;
    using time_point = std::chrono::steady_clock::time_point;

    void wait(Lock& lock) { waitUntil(lock, std::nullopt); }
    template <class Predicate> void wait(Lock& lock, Predicate ready)
    {
        while (!ready())
            wait(lock);
    }
    // Until notified or `deadline`; true when the deadline has passed.
    bool waitUntil(Lock& lock, std::optional<time_point> deadline);
    void notify_one();
    void notify_all();

private:
    std::atomic<uint32_t> m_sequence { 0 };
};

} // namespace platform
