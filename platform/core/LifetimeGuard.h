#pragma once

#include <memory>

namespace platform {

// Lets work that may outlive its owner (queued calls, callbacks, coroutines after an await) see
// that the owner is gone. The owner holds a guard; the work captures a token and checks it
// before touching the owner. Check on the owner's thread: the owner may go right after any
// check made elsewhere.
class LifetimeGuard {
public:
    class Token {
    public:
        Token() = default;
        // True once the guard is gone or reset (and for a default token).
        bool expired() const { return m_alive.expired(); }

    private:
        friend class LifetimeGuard;
        explicit Token(std::weak_ptr<const void> alive)
            : m_alive(std::move(alive))
        {
        }
        std::weak_ptr<const void> m_alive;
    };

    LifetimeGuard();
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    Token token() const { return Token(m_alive); }
    // Expires every token now, for owners that must stop their work before their members go.
    void reset() { m_alive.reset(); }

private:
    std::shared_ptr<const void> m_alive;
};

} // namespace platform
