/*
 * Checks how Published hands values to subscribers: queued through the event loop or at once
 * inside set, with or without repeats, and just before a change takes effect. A subscription lasts
 * while the returned object is held, so the tests keep it in a local. Queued deliveries need the
 * event loop to run, through waitUntil or processEvents, before their results can be checked.
 */
#include "platform/core/Published.h"
#include "testing/CoroutineRunner.h"

#include <gtest/gtest.h>

#include <thread>

using platform::Dedupe;
using platform::Delivery;
using platform::Published;
using testing_support::waitUntil;

TEST(Published, QueuedSubscriberGetsCurrentValueThenChangesInOrder)
{
    Published<int> value(1);
    std::vector<int> seen;
    auto subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
    EXPECT_TRUE(seen.empty()) << "queued delivery waits for the event loop";
    value.set(2);
    value.set(3);
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<int> { 1, 2, 3 }));
}

TEST(Published, ImmediateDedupedSubscriberSkipsRepeats)
{
    Published<QString> state(QStringLiteral("idle"));
    QStringList seen;
    auto subscription = state.subscribe([&](const QString& v) { seen << v; }, Delivery::immediate, Dedupe::yes);
    // Subscribing already delivered "idle", so this is a repeat. The last "idle" does arrive,
    // because only the value just before it counts.
    state.set(QStringLiteral("idle"));
    state.set(QStringLiteral("ready"));
    state.set(QStringLiteral("ready"));
    state.set(QStringLiteral("idle"));
    EXPECT_EQ(seen, (QStringList { "idle", "ready", "idle" }));
}

TEST(Published, DroppedSubscriptionReceivesNothingMoreEvenIfQueued)
{
    Published<int> value(0);
    int calls = 0;
    auto subscription = value.subscribe([&](const int&) { ++calls; });
    value.set(1);
    subscription.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

TEST(Published, WillChangeSeesTheOldValueAndChangesFromWorkersArriveOnTheSubscriberThread)
{
    Published<int> value(5);
    int oldSeen = -1, newSeen = -1;
    auto will = value.subscribeWillChange([&](const int& incoming) {
        // Reads the value from inside the callback, where it must still be 5 although 6 is coming
        // in.
        oldSeen = value.value();
        newSeen = incoming;
    });
    value.set(6);
    EXPECT_EQ(oldSeen, 5);
    EXPECT_EQ(newSeen, 6);

    std::thread::id deliveredOn;
    std::vector<int> seen;
    auto subscription = value.subscribe([&](const int& v) {
        deliveredOn = std::this_thread::get_id();
        seen.push_back(v);
    });
    std::thread worker([&] { value.set(7); });
    worker.join();
    // Two deliveries are due: 6, current at subscribing, then the worker's 7.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), 7);
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}
