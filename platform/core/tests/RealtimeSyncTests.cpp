#include "platform/core/RealtimeSync.h"
#include "platform/core/ThreadPriority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using platform::InheritingMutex;
using platform::WakeCondition;
using namespace std::chrono_literals;

namespace {

// The calling thread's priority as the scheduler applies it now (negative: real-time), inherited
// priority included, which sched_getscheduler does not show.
int effectivePriority()
{
    std::ifstream stat("/proc/thread-self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's name, which may hold spaces: the state is field 3, the priority 18.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int k = 3; k <= 18; ++k)
        fields >> field;
    return std::stoi(field);
}

} // namespace

TEST(WakeCondition, ATokenPassedRoundThreadsThousandsOfTimesIsNeverLost)
{
    // Each thread waits for the token to be its own and passes it on: a wake lost between a
    // thread's look and its wait stops the round for good.
    constexpr int threads = 4;
    constexpr int rounds = 5000;
    InheritingMutex mutex;
    WakeCondition changed;
    int token = 0;
    std::vector<std::thread> ring;
    for (int k = 0; k < threads; ++k) {
        ring.emplace_back([&, k] {
            for (int round = 0; round < rounds; ++round) {
                WakeCondition::Lock lock(mutex);
                changed.wait(lock, [&] { return token % threads == k; });
                ++token;
                lock.unlock();
                changed.notify_all();
            }
        });
    }
    for (auto& thread : ring)
        thread.join();
    EXPECT_EQ(token, threads * rounds);
}

TEST(WakeCondition, NotifyOneWakesAWaiterAndAWaitEndsAtItsDeadlineWithTheLockHeld)
{
    InheritingMutex mutex;
    WakeCondition changed;
    bool ready = false;
    std::thread waiter([&] {
        WakeCondition::Lock lock(mutex);
        changed.wait(lock, [&] { return ready; });
    });
    {
        std::lock_guard lock(mutex);
        ready = true;
    }
    changed.notify_one();
    waiter.join();

    WakeCondition::Lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + 20ms;
    bool passed = false;
    while (!passed)
        passed = changed.waitUntil(lock, deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(changed.waitUntil(lock, deadline)) << "a deadline passed returns at once";
    EXPECT_TRUE(lock.owns_lock());
}

TEST(InheritingMutex, ItsHolderRunsAtTheRealTimePriorityOfAThreadWaitingForIt)
{
    std::string refused;
    std::thread([&] { refused = platform::raiseToRealtime(1); }).join();
    if (!refused.empty())
        GTEST_SKIP() << "this process may not run real-time threads: " << refused;
    InheritingMutex mutex;
    std::atomic<bool> held { false };
    std::atomic<int> whileWaitedFor { 20 };
    int afterwards = 0;
    std::thread holder([&] {
        mutex.lock();
        held = true;
        // Until the waiter has lent its priority (it blocks on the mutex), five seconds at most.
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while ((whileWaitedFor = effectivePriority()) >= 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(1ms);
        mutex.unlock();
        afterwards = effectivePriority();
    });
    while (!held)
        std::this_thread::yield();
    std::thread waiter([&] {
        EXPECT_EQ(platform::raiseToRealtime(1), "");
        mutex.lock();
        mutex.unlock();
    });
    waiter.join();
    holder.join();
    EXPECT_LT(whileWaitedFor, 0) << "the holder kept its ordinary priority";
    EXPECT_EQ(afterwards, 20);
}
