/*
 * Provides a mutex with priority inheritance and a condition variable built straight on a futex.
 * The condition is a single counter: a waiter reads it under the lock, unlocks, and sleeps only if
 * it is still the same, while a notifier raises it before waking anyone.
 */
#include "RealtimeSync.h"

#include <cerrno>
#include <climits>
#include <system_error>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// The kernel works on a plain 32-bit word, so the atomic must be exactly that, with no hidden lock
// beside it.
uint32_t* word(std::atomic<uint32_t>& sequence)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uint32_t*>(&sequence);
}

} // namespace

InheritingMutex::InheritingMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    // The error is kept until the attributes are destroyed; throwing at once would skip that.
    const int error = pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "priority-inheriting mutex");
}

InheritingMutex::~InheritingMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void InheritingMutex::lock()
{
    if (const int error = pthread_mutex_lock(&m_mutex); error != 0)
        throw std::system_error(error, std::generic_category(), "locking a priority-inheriting mutex");
}

bool InheritingMutex::try_lock()
{
    // False covers any error, not just a mutex held elsewhere.
    return pthread_mutex_trylock(&m_mutex) == 0;
}

void InheritingMutex::unlock()
{
    pthread_mutex_unlock(&m_mutex);
}

bool WakeCondition::waitUntil(Lock& lock, std::optional<time_point> deadline)
{
    // Read under the lock: a notify after the caller's last look at what it waits for changes the
    // word before the futex looks at it, so it is never missed.
    const uint32_t seen = m_sequence.load(std::memory_order_acquire);
    timespec at {};
    if (deadline) {
        const auto since = deadline->time_since_epoch();
        // Returns with the lock never released, so nothing the caller guards has changed.
        if (since.count() <= 0 || *deadline <= std::chrono::steady_clock::now())
            return true;
        // The kernel wants nanoseconds below one billion: 2.5 seconds become 2 and 500000000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        at.tv_sec = time_t(seconds.count());
        at.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    }
    lock.unlock();
    // The steady clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET takes absolute times on.
    syscall(SYS_futex, word(m_sequence), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline ? &at : nullptr,
        nullptr, FUTEX_BITSET_MATCH_ANY);
    // The call's result is not needed. Whether it was a wake-up, a signal, a changed word or the
    // time limit, the caller looks again under the lock and the clock decides the return value.
    lock.lock();
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// Whatever the waiter checks must be changed under its lock. Otherwise the change and this
// increment could both fall between its check and its read of the counter, and it would sleep on.
void WakeCondition::notify_one()
{
    m_sequence.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, word(m_sequence), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

void WakeCondition::notify_all()
{
    m_sequence.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, word(m_sequence), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

} // namespace platform
