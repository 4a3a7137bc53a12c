/*
 * Checks when an observer hears of a change and what ending its observation guarantees. A small
 * subject routes its state through setAndNotify, and the tests watch it through the token that
 * addObserver returns. They cover direct delivery on the changing thread, a token destroyed while
 * a callback runs, a callback that ends its own observation, and delivery through a serial queue.
 */
#include "platform/core/SerialQueue.h"
#include "platform/engine/KeyValueObservable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
struct Subject : platform::KeyValueObservable {
    int state = 0;
    void setState(int v) { setAndNotify("state", state, v); }
};
} // namespace

TEST(KeyValueObservable, DeliversPriorAndAfterOnlyOnRealChangesUntilTheTokenDies)
{
    Subject subject;
    std::vector<std::string> seen;
    auto token = subject.addObserver("state", { .initial = true, .prior = true }, [&](const auto& change) {
        seen.push_back(std::string(change.isInitial ? "initial"
                               : change.isPrior     ? "prior"
                                                    : "after")
            + ":" + std::to_string(subject.state));
    });
    subject.setState(1);
    subject.setState(1); // equal: silent
    // The observer is registered for "state", so a notice for another key must add nothing to the
    // list.
    subject.willChangeValueForKey("other");
    token.invalidate();
    subject.setState(2);
    // The prior notice still reads 0 and the after notice reads 1, so the value is stored between
    // the two.
    EXPECT_EQ(seen, (std::vector<std::string> { "initial:0", "prior:0", "after:1" }));
}

TEST(KeyValueObservable, TokenDestructionWaitsForADeliveryOnAnotherThreadAndMayEndItself)
{
    Subject subject;
    std::atomic<bool> inCallback { false };
    std::atomic<bool> finished { false };
    auto token = std::make_unique<platform::ObservationToken>(subject.addObserver("state", {}, [&](const auto&) {
        inCallback = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    }));
    std::thread changer([&] { subject.setState(1); });
    // Waits until the callback is inside its sleep, so the token dies in the middle of a delivery.
    while (!inCallback)
        std::this_thread::yield();
    // Destruction has to block until the callback returns, or finished could still be false on the
    // next line.
    token.reset();
    EXPECT_TRUE(finished);
    changer.join();

    // Ending the observation from inside its own callback neither deadlocks nor calls again.
    int calls = 0;
    // Declared before the observer is added because the callback reaches the token by reference.
    platform::ObservationToken self;
    self = subject.addObserver("state", {}, [&](const auto&) {
        ++calls;
        self.invalidate();
    });
    subject.setState(2);
    subject.setState(3);
    EXPECT_EQ(calls, 1);
}

TEST(KeyValueObservable, ExecutorDeliveryIsQueuedAndGuardedByTheToken)
{
    Subject subject;
    platform::SerialQueue queue("kvo-test");
    std::atomic<int> calls { 0 };
    std::thread::id deliveredOn;
    auto token = subject.addObserver(
        "state", {},
        [&](const auto&) {
            deliveredOn = std::this_thread::get_id();
            ++calls;
        },
        &queue);
    subject.setState(1);
    // An empty synchronous task queues behind the delivery, so its return means the delivery has
    // run.
    queue.runSync([] {});
    EXPECT_EQ(calls, 1);
    EXPECT_NE(deliveredOn, std::this_thread::get_id());

    // The queue is held until the token has gone, so the delivery waits behind that.
    std::atomic<bool> released { false };
    queue.post([&] {
        while (!released)
            std::this_thread::yield();
    });
    // This delivery is queued behind the spinning task and finds its token invalidated when its
    // turn comes, so the count stays at 1.
    subject.setState(2);
    token.invalidate();
    released = true;
    queue.runSync([] {});
    EXPECT_EQ(calls, 1);
}
