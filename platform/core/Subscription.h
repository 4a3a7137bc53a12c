/*
 * Holds a cancel function and calls it at most once, on reset, on destruction or when another
 * subscription is moved in, while a move hands that duty on.
 */
#pragma once

#include <functional>
#include <utility>

namespace platform {

// Ends a subscription when dropped; no callback runs after that, even a queued one.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel)
        : m_cancel(std::move(cancel))
    {
    }
    // A plain std::function move may leave the source non-empty; the exchange empties it, so its
    // destructor cancels nothing.
    Subscription(Subscription&& other) noexcept
        : m_cancel(std::exchange(other.m_cancel, nullptr))
    {
    }
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_cancel = std::exchange(other.m_cancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset()
    {
        // Emptied before the call, so a cancel that re-enters reset() finds nothing to run.
        if (auto cancel = std::exchange(m_cancel, nullptr))
            cancel();
    }

private:
    std::function<void()> m_cancel;
};

} // namespace platform
