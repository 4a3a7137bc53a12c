#include "platform/core/CpuClaims.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <sched.h>

namespace {

std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

bool allowOnly(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Each step runs on a new thread that the kernel has put on `startOn` and may run on either of the
// two CPUs: where it ends, and whether it is still allowed both (nothing is pinned).
TEST(CpuClaims, AThreadOnAClaimedCpuMovesToAFreeOneAndOnlyThere)
{
    const auto cpus = allowedCpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "one CPU allowed";
    const int a = cpus[0], b = cpus[1];
    platform::CpuClaims claims;
    auto step = [&](uint64_t owner, int startOn) {
        int claimed = -2;
        size_t allowedAfter = 0;
        std::thread([&] {
            if (!allowOnly({ startOn }) || !allowOnly({ a, b }))
                return;
            claimed = claims.claim(owner);
            allowedAfter = allowedCpus().size();
        }).join();
        EXPECT_EQ(allowedAfter, 2u) << "owner " << owner;
        return claimed;
    };
    EXPECT_EQ(step(1, a), a); // free: stays
    EXPECT_EQ(step(2, a), b); // held by 1: moves to the free one
    EXPECT_EQ(step(3, a), a); // both held: stays rather than share another's
    claims.release(1);
    claims.release(3);
    EXPECT_EQ(step(2, a), a); // claiming anew lets its earlier CPU go...
    EXPECT_EQ(step(4, b), b); // ...so b is free again
    claims.release(2);
    EXPECT_EQ(step(5, b), a); // held by 4, a let go: moves there
}

} // namespace
