#include "platform/engine/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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

TEST(DispatchQueue, DestroyedFromItsOwnThreadItFinishesWhatIsQueuedWithoutTheObject)
{
    // The queue's last owner lets go of it from one of its own tasks: the loop goes on without
    // touching the freed object, runs what was queued after, and hand-back waits still work.
    auto queue = std::make_unique<platform::DispatchQueue>("self-destroy");
    platform::DispatchQueue other("other");
    std::promise<void> gate;
    // Held by the task too: it may still be returning from set_value when the test ends.
    auto finished = std::make_shared<std::promise<void>>();
    std::atomic<bool> sawNoCurrentQueue { false };
    std::atomic<bool> handedBack { false };
    queue->post([&] {
        gate.get_future().wait();
        queue.reset();
    });
    queue->post([&, finished] {
        sawNoCurrentQueue = platform::DispatchQueue::current() == nullptr;
        // The thread waits on another queue through what it kept, not through the object.
        other.runSync([&] { handedBack = true; });
        finished->set_value();
    });
    gate.set_value();
    auto done = finished->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(sawNoCurrentQueue);
    EXPECT_TRUE(handedBack);
}
