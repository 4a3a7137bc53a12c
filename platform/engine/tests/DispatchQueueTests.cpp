#include "platform/engine/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(DispatchQueue, RunsInOrderAndRunSyncIsInlineOnItsOwnQueue)
{
    platform::DispatchQueue queue("order");
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        queue.post([&order, i] { order.push_back(i); });
    bool inline_ = false;
    queue.runSync([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.runSync([&] { inline_ = true; });
    });
    EXPECT_TRUE(inline_);
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4 }));
}

TEST(DispatchQueue, SynchronousCycleIsHandedBackInsteadOfDeadlocking)
{
    // A waits on B; B's work waits on A. A runs B's request from its inbox while it waits.
    platform::DispatchQueue a("a");
    platform::DispatchQueue b("b");
    std::thread::id ranOn;
    std::thread::id aThread;
    a.runSync([&] {
        aThread = std::this_thread::get_id();
        b.runSync([&] { a.runSync([&] { ranOn = std::this_thread::get_id(); }); });
    });
    EXPECT_EQ(ranOn, aThread);
}

TEST(DispatchQueue, DestructionRunsWhatIsQueued)
{
    std::atomic<int> runs { 0 };
    {
        platform::DispatchQueue queue("drain");
        for (int i = 0; i < 100; ++i)
            queue.post([&] { ++runs; });
    }
    EXPECT_EQ(runs, 100);
}
