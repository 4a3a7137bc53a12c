#pragma once

#include <mutex>

namespace kalvo {

class Reachability;

// What a pending change delivery holds instead of the monitor itself, so that a delivery still
// in flight when the monitor goes does nothing.
class ReachabilityWeakifier {
public:
    explicit ReachabilityWeakifier(Reachability* reachability)
        : m_reachability(reachability)
    {
    }
    Reachability* reachability() const
    {
        std::lock_guard lock(m_mutex);
        return m_reachability;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_reachability = nullptr;
    }

private:
    mutable std::mutex m_mutex;
    Reachability* m_reachability;
};

} // namespace kalvo
