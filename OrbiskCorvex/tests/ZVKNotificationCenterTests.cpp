/*
 * Tests how notifications reach observers: which ones match, in what order they are called, on
 * which executor, and what ending an observation guarantees. An observer added without an executor
 * is called inside post; with one, the call waits in the executor's queue. The returned token
 * controls the observation, so each test keeps it in a local variable while posting.
 */
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace {

// Runs queued work only when told to.
class HeldExecutor : public platform::Executor {
public:
    void post(std::function<void()> work) const override { queued.push_back(std::move(work)); }
    void runAll()
    {
        while (!queued.empty()) {
            // Each item leaves the queue before it runs, so work may post more work, which the
            // same loop then drains.
            auto work = std::move(queued.front());
            queued.pop_front();
            work();
        }
    }
    // Mutable because post() is const yet has to append.
    mutable std::deque<std::function<void()>> queued;
};

} // namespace

TEST(ZVKNotificationCenter, DeliversByNameAndSenderInOrder)
{
    ZVKNotificationCenter center;
    int senderA = 0, senderB = 0;
    std::vector<std::string> heard;
    // A null sender matches posts from any sender, and an empty name, used further down, matches
    // any name.
    auto any = center.addObserver("Changed", nullptr, nullptr, [&](const ZVKNotification& n) {
        heard.push_back("any:" + std::to_string(*n.userInfo.value("n").toInteger()));
    });
    auto onlyA = center.addObserver("Changed", &senderA, nullptr, [&](const ZVKNotification& n) {
        EXPECT_EQ(n.sender, &senderA);
        heard.push_back("a:" + std::to_string(*n.userInfo.value("n").toInteger()));
    });
    auto everything
        = center.addObserver("", nullptr, nullptr, [&](const ZVKNotification& n) { heard.push_back("*" + n.name); });
    center.post("Changed", &senderA, { { "n", 1 } });
    center.post("Changed", &senderB, { { "n", 2 } });
    center.post("Other", &senderA);
    // Each post calls its matches in the order they were added. The second post skips "a" because
    // it comes from senderB, and the third reaches just the observer without a name.
    EXPECT_EQ(heard, (std::vector<std::string> { "any:1", "a:1", "*Changed", "any:2", "*Changed", "*Other" }));
}

TEST(ZVKNotificationCenter, ExecutorQueuesAndAnEndedTokenStopsQueuedCalls)
{
    ZVKNotificationCenter center;
    HeldExecutor main;
    int calls = 0;
    auto token = center.addObserver("Tick", nullptr, &main, [&](const ZVKNotification&) { ++calls; });
    center.post("Tick");
    center.post("Tick");
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(main.queued.size(), 2u);
    main.runAll();
    EXPECT_EQ(calls, 2);
    // This call is already queued when the token ends, so running the queue must leave the count
    // at 2.
    center.post("Tick");
    token.invalidate();
    main.runAll();
    EXPECT_EQ(calls, 2);
}

TEST(ZVKNotificationCenter, ObserverMayEndItsOwnObservationDuringDelivery)
{
    ZVKNotificationCenter center;
    int calls = 0;
    // Declared before it is assigned so that the callback can capture it by reference. Here
    // invalidate() must not wait for the delivery it is called from, or the test would hang.
    ZVKNotificationToken token;
    token = center.addObserver("Once", nullptr, nullptr, [&](const ZVKNotification&) {
        ++calls;
        token.invalidate();
    });
    center.post("Once");
    center.post("Once");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(token.isValid());
}

TEST(ZVKNotificationCenter, EndingAnObservationWaitsForADeliveryOnAnotherThread)
{
    ZVKNotificationCenter center;
    std::atomic<bool> entered { false }, finished { false };
    std::atomic<bool> release { false };
    auto token = center.addObserver("Slow", nullptr, nullptr, [&](const ZVKNotification&) {
        entered = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    });
    std::thread poster([&] { center.post("Slow"); });
    // Waits until the callback is running. Ending the token earlier could remove the observer
    // before any delivery began, and the wait would go untested.
    while (!entered)
        std::this_thread::yield();
    std::thread releaser([&] {
        // Lets the delivery end only after the main thread has started ending the observation.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    token.invalidate();
    // The observation ended only once the running delivery returned.
    EXPECT_TRUE(finished);
    poster.join();
    releaser.join();
}

TEST(ZVKNotificationCenter, DefaultCenterIsOneCentre)
{
    EXPECT_EQ(&ZVKNotificationCenter::defaultCenter(), &ZVKNotificationCenter::defaultCenter());
    int calls = 0;
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        "BDVideoFileSourceDidFinishReadingNotification", nullptr, nullptr, [&](const ZVKNotification&) { ++calls; });
    ZVKNotificationCenter::defaultCenter().post("BDVideoFileSourceDidFinishReadingNotification");
    EXPECT_EQ(calls, 1);
}
