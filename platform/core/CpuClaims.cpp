#include "platform/core/CpuClaims.h"

#include <algorithm>

#include <sched.h>

namespace platform {

int CpuClaims::claim(uint64_t owner)
{
    const int current = sched_getcpu();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (current < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return current;
    int target = current;
    {
        std::lock_guard lock(m_mutex);
        m_held.erase(owner);
        auto held = [&](int cpu) {
            return std::any_of(m_held.begin(), m_held.end(), [&](const auto& entry) { return entry.second == cpu; });
        };
        if (held(current)) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed) && !held(cpu)) {
                    target = cpu;
                    break;
                }
            }
        }
        m_held[owner] = target;
    }
    if (target != current) {
        // Allowed on that CPU alone the thread moves there at once; allowed everywhere again, it
        // stays until the kernel has a reason to move it.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(target, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::lock_guard lock(m_mutex);
            m_held[owner] = current;
            return current;
        }
        sched_setaffinity(0, sizeof allowed, &allowed);
    }
    return target;
}

void CpuClaims::release(uint64_t owner)
{
    std::lock_guard lock(m_mutex);
    m_held.erase(owner);
}

} // namespace platform
