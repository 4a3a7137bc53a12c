/*
 * Exercises SerialQueue, which runs posted work one task at a time on its own thread: order,
 * waited work, errors, delays, stopping and destruction. An empty runSync often serves as a
 * barrier: it returns once the due work posted before it has run, so the test can then read a
 * plain vector without a lock. The tests of delayed order use a ManualClock, so time moves only
 * when they advance it. Tasks capture locals by reference, so those locals must outlive the work.
 */
#include "platform/core/ManualClock.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/SerialQueueAwaitable.h"
#include "testing/CoroutineRunner.h"
#include "testing/WaitChecks.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace std::chrono_literals;
using platform::ManualClock;
using platform::SerialQueue;
using testing_support::runTask;

namespace {

std::string currentThreadName()
{
    // A Linux thread name takes at most 15 bytes plus the terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Whether a thread of this process carries `name`.
bool threadNamed(const QString& name)
{
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // The kernel ends the name with a newline, hence the trimming. A thread that has ended
        // since the listing fails to open and is passed over.
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            return true;
    }
    return false;
}

} // namespace

TEST(SerialQueue, RunsInOrderAndRunSyncIsInlineOnItsOwnQueue)
{
    SerialQueue queue("order");
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        queue.post([&order, i] { order.push_back(i); });
    bool inline_ = false;
    queue.runSync([&] {
        EXPECT_TRUE(queue.isCurrent());
        // This call comes from the queue's own thread: queueing it and waiting would block the one
        // thread that could run it.
        queue.runSync([&] { inline_ = true; });
    });
    EXPECT_TRUE(inline_);
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4 }));
}

TEST(SerialQueue, RunSyncFromInsideTheQueueRunsInline)
{
    SerialQueue queue("com.orbisk.TestQueue");
    const int result = queue.runSync([&] {
        EXPECT_TRUE(queue.isCurrent());
        EXPECT_EQ(SerialQueue::current(), &queue);
        EXPECT_EQ(currentThreadName(), "com.orbisk.Test") << "the label's first 15 bytes name the thread";
        return queue.runSync([] { return 5; }) + 1;
    });
    EXPECT_EQ(result, 6);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST(SerialQueue, AsyncWorkKeepsSubmissionOrder)
{
    // Declared outside the block so that it outlives the queue whose tasks write to it.
    std::vector<int> order;
    {
        SerialQueue queue("com.orbisk.OrderQueue");
        for (int i = 0; i < 1000; ++i)
            queue.post([&order, i] { order.push_back(i); });
        queue.runSync([] {});
    }
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, RunSyncHandsBackWhatTheWorkThrew)
{
    SerialQueue queue("throws");
    EXPECT_THROW(queue.runSync([]() -> int { throw std::runtime_error("bad frame"); }), std::runtime_error);
    EXPECT_EQ(queue.runSync([] { return std::string("still running"); }), "still running");
}

TEST(SerialQueue, SynchronousCycleIsHandedBackInsteadOfDeadlocking)
{
    // A waits on B; B's work waits on A. A runs B's request from its inbox while it waits.
    SerialQueue a("a");
    SerialQueue b("b");
    std::thread::id ranOn;
    std::thread::id aThread;
    a.runSync([&] {
        aThread = std::this_thread::get_id();
        // The thread of a is blocked in this call when b's work asks for a, so the innermost work
        // can only run there if the waiting thread takes it.
        b.runSync([&] { a.runSync([&] { ranOn = std::this_thread::get_id(); }); });
    });
    EXPECT_EQ(ranOn, aThread);
}

namespace {

// The coroutine keeps only the pointer, so the queue must live until the task has finished.
QCoro::Task<std::pair<int, bool>> computeOn(const SerialQueue* queue)
{
    // Taken before the co_await, so the comparison after it shows whether the coroutine resumed on
    // the thread it started on.
    const auto caller = std::this_thread::get_id();
    const int value = co_await platform::runOn(*queue, [queue] {
        EXPECT_TRUE(queue->isCurrent());
        return 21 * 2;
    });
    co_return std::make_pair(value, std::this_thread::get_id() == caller);
}

QCoro::Task<bool> failOn(const SerialQueue* queue)
{
    try {
        // The exception has to come out of the co_await itself; reaching the last co_return would
        // mean it was lost.
        co_await platform::runOn(*queue, []() -> int { throw std::runtime_error("bad frame"); });
    } catch (const std::runtime_error&) {
        co_return true;
    }
    co_return false;
}

} // namespace

TEST(SerialQueue, AwaitedWorkResumesOnTheCallerWithResultOrError)
{
    SerialQueue queue("com.orbisk.AwaitQueue");
    const auto [value, sameThread] = runTask(computeOn(&queue));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(sameThread);
    EXPECT_TRUE(runTask(failOn(&queue)));
}

TEST(SerialQueue, DelayedWorkRunsAsIfPostedAtItsDeadline)
{
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("delayed", clock);
    std::vector<std::string> order;
    // The text is copied into the task, which runs after note has returned; the vector is shared
    // by reference.
    auto note = [&order](std::string what) { return [&order, what] { order.push_back(what); }; };
    const auto start = clock->now();
    // Posted out of deadline order on purpose: 20, 10, then 20 again. The two with equal deadlines
    // must keep the order they were posted in.
    queue.postAt(start + 20ms, note("at 20"));
    queue.postAfter(10ms, note("at 10"));
    queue.postAt(start + 20ms, note("also at 20"));
    queue.post(note("now"));
    queue.runSync([] {});
    EXPECT_EQ(order, (std::vector<std::string> { "now" })) << "nothing runs before its deadline";

    clock->advance(10ms);
    queue.post(note("posted at 10"));
    queue.runSync([] {});
    // Time goes from 10 to 25 and passes the deadline at 20, so both tasks due then must come
    // before the one posted next, at 25.
    clock->advance(15ms);
    queue.post(note("posted at 25"));
    queue.runSync([] {});
    EXPECT_EQ(
        order, (std::vector<std::string> { "now", "at 10", "posted at 10", "at 20", "also at 20", "posted at 25" }));
    EXPECT_EQ(queue.clock().now(), start + 25ms);
}

TEST(SerialQueue, DueWorkDoesNotStarveWorkPostedBeforeIt)
{
    // A busy queue: work posted while the first task runs stays ahead of delayed work that falls
    // due after it was posted.
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("busy", clock);
    std::promise<void> gate;
    std::vector<std::string> order;
    // Holds the queue's thread until the gate opens, so the later work is all posted and the clock
    // has moved before any of it can run.
    queue.post([&] { gate.get_future().wait(); });
    queue.postAfter(5ms, [&] { order.push_back("delayed"); });
    // Posted at time 0, ahead of the deadline at 5, so it goes first even though both are ready
    // when the gate opens.
    queue.post([&] { order.push_back("posted before the deadline"); });
    clock->advance(5ms);
    gate.set_value();
    queue.runSync([] {});
    EXPECT_EQ(order, (std::vector<std::string> { "posted before the deadline", "delayed" }));
}

TEST(SerialQueue, StopDropsQueuedWorkButNotWorkSomeoneWaitsFor)
{
    SerialQueue queue("stop");
    std::atomic<int> asyncRuns { 0 };
    auto held = std::make_shared<int>(0);
    // Watches the object without keeping it alive, so it expires as soon as the delayed task is
    // destroyed.
    const std::weak_ptr<int> watch = held;
    // The first task keeps the queue busy until stop() has let go of the delayed work.
    queue.post([watch] {
        while (!watch.expired())
            std::this_thread::yield();
    });
    queue.post([&] { ++asyncRuns; });
    // Moving the pointer in makes the task its only owner; a copy left in the test would keep the
    // first task spinning for good.
    queue.postAfter(1ms, [&asyncRuns, held = std::move(held)] { ++asyncRuns; });
    std::atomic<bool> waitedRan { false };
    // This may reach the queue before or after stop(); the work must run either way.
    std::thread waiter([&] { queue.runSync([&] { waitedRan = true; }); });
    queue.stop();
    waiter.join();
    EXPECT_TRUE(waitedRan);
    EXPECT_EQ(asyncRuns, 0);
    EXPECT_TRUE(watch.expired()) << "dropped work lets go of what it held";

    queue.post([&] { ++asyncRuns; });
    queue.postAfter(0ms, [&] { ++asyncRuns; });
    EXPECT_EQ(queue.runSync([] { return 7; }), 7) << "a stopped queue runs waited work on the caller";
    EXPECT_EQ(asyncRuns, 0);
}

TEST(SerialQueue, DestructionRunsWhatIsQueued)
{
    // The counter is declared before the block because the queue's destructor still runs tasks
    // that write to it.
    std::atomic<int> runs { 0 };
    auto held = std::make_shared<int>(0);
    {
        SerialQueue queue("drain");
        for (int i = 0; i < 100; ++i)
            queue.post([&] { ++runs; });
        queue.postAfter(1h, [&runs, held] { runs += 1000; });
    }
    EXPECT_EQ(runs, 100) << "work not yet due is dropped";
    // Back to the test's own reference: the task that was an hour away has been destroyed along
    // with its copy.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(SerialQueue, DestroyedFromItsOwnThreadItFinishesWhatIsQueuedWithoutTheObject)
{
    // The queue's last owner lets go of it from one of its own tasks (a GL job holding the last
    // reference to its context): the loop goes on without touching the freed object, runs what
    // was queued after, hand-back waits still work, and the thread then ends.
    auto queue = std::make_unique<SerialQueue>("com.orbisk.SelfQueue");
    SerialQueue other("other");
    std::promise<void> gate;
    // Held by the task too: it may still be returning from set_value when the test ends.
    auto finished = std::make_shared<std::promise<void>>();
    std::atomic<bool> sawNoCurrentQueue { false };
    std::atomic<bool> handedBack { false };
    queue->post([&] {
        // Waits until the second task is posted: the reset below empties the pointer that the test
        // still needs for that post.
        gate.get_future().wait();
        // The destructor runs on the queue's own thread here, and a thread cannot join itself, so
        // the loop has to outlive the object.
        queue.reset();
    });
    queue->post([&, finished] {
        sawNoCurrentQueue = SerialQueue::current() == nullptr;
        // The thread waits on another queue through what it kept, not through the object.
        other.runSync([&] { handedBack = true; });
        finished->set_value();
    });
    gate.set_value();
    // The second task fulfils the promise last, so both flags are final once this future is ready.
    auto done = finished->get_future();
    // The wait is bounded so that a lost task fails the test instead of hanging it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(sawNoCurrentQueue);
    EXPECT_TRUE(handedBack);
    // The thread ends once its work is done.
    ASSERT_TRUE_WITHIN(!threadNamed(QStringLiteral("com.orbisk.Self")), 10000);
}
