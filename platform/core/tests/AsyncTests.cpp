/*
 * Exercises the coroutine and main-thread helpers: cancel tokens, sleeps, task handles, signal
 * waits, posted work and notifications. The awaiting cases go through small coroutines that turn a
 * CancellationError into a plain result, which runTask() hands back to the test. Work that
 * finishes on a timer or another thread is awaited with waitUntil() before its outcome is checked.
 */
#include "platform/core/Async.h"
#include "platform/core/MainThread.h"
#include "platform/core/NotificationCenter.h"
#include "testing/CoroutineRunner.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using platform::CancelToken;
using testing_support::runTask;
using testing_support::waitUntil;

// A registration lasts as long as the object onCancel() returns: the one dropped before cancel()
// never fires. The second cancel() must not run the first callback again.
TEST(CancelToken, RunsEachCallbackOnceAndHonoursRegistrations)
{
    CancelToken token;
    int first = 0, dropped = 0;
    auto keep = token.onCancel([&] { ++first; });
    {
        auto gone = token.onCancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_THROW(token.checkCancelled(), platform::CancellationError);

    int late = 0;
    auto afterwards = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

namespace {

// The token is taken by value, so the coroutine's frame holds its own copy across the suspension;
// copies share one cancelled state.
QCoro::Task<bool> sleepAndReport(std::chrono::milliseconds duration, CancelToken token)
{
    try {
        co_await platform::sleepFor(duration, token);
        co_return true;
    } catch (const platform::CancellationError&) {
        co_return false;
    }
}

} // namespace

TEST(Sleep, EndsOnTimeAndEarlyOnCancel)
{
    EXPECT_TRUE(runTask(sleepAndReport(20ms, {})));

    CancelToken token;
    QTimer::singleShot(30, [token] { token.cancel(); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(runTask(sleepAndReport(10s, token)));
    // Far below the 10 s sleep: cancelled, not timed out (a loaded machine may be slow to wake).
    EXPECT_LT(elapsed.elapsed(), 5000);
}

// The token is cancelled from a plain thread while this one is inside runTask(); the sleep must
// end as cancelled, long before its 10 s.
TEST(Sleep, CancelFromAnotherThreadResumesOnTheAwaitingThread)
{
    CancelToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    EXPECT_FALSE(runTask(sleepAndReport(10s, token)));
    canceller.join();
}

namespace {

// Marks that a task's frame has gone, however the task ended.
struct EndMark {
    // Shared, because the flag has to outlive both the task's frame and the Owner that started it.
    std::shared_ptr<bool> ended;
    ~EndMark() { *ended = true; }
};

// Stands for an object that runs a task on itself and owns its handle; destroying it mid-sleep
// must end the task before `self` is used.
struct Owner {
    int touched = 0;
    platform::TaskHandle handle;
    std::shared_ptr<bool> taskEnded = std::make_shared<bool>(false);

    void start()
    {
        // The task gets its state as parameters, which are copied into the coroutine's frame.
        // Captures would live in the lambda object, which may be gone when the task resumes.
        handle.start(
            [](CancelToken token, Owner* self, std::shared_ptr<bool> ended) -> QCoro::Task<> {
                // A local of the coroutine, so it is destroyed on return, on an exception and when
                // a suspended frame is destroyed.
                const EndMark mark { std::move(ended) };
                co_await platform::sleepFor(50ms, token);
                token.checkCancelled();
                self->touched++;
            },
            this, taskEnded);
    }
};

} // namespace

TEST(TaskHandle, ATaskWhoseOwnerIsGoneNeverTouchesIt)
{
    auto owner = std::make_unique<Owner>();
    owner->start();
    EXPECT_TRUE(owner->handle.isRunning());
    // Copied before the reset, as the Owner's own pointer goes with it.
    const auto ended = owner->taskEnded;
    owner.reset(); // under ASan a touch of the freed owner would be reported
    ASSERT_TRUE(waitUntil([&] { return *ended; })) << "the task did not end with its owner";
}

TEST(TaskHandle, RunsToCompletionAndRestartCancelsThePrevious)
{
    Owner owner;
    owner.start();
    owner.start(); // the first task is cancelled
    ASSERT_TRUE(waitUntil([&] { return !owner.handle.isRunning(); }));
    // Two completed tasks would make this 2; the first was cancelled during its 50 ms sleep.
    EXPECT_EQ(owner.touched, 1);
}

namespace {

// Q_OBJECT in a source file needs the generated moc file included at the end, or the signal has no
// definition.
class Emitter : public QObject {
    Q_OBJECT
signals:
    void ping();
};

QCoro::Task<QString> awaitPing(Emitter* emitter, CancelToken token)
{
    try {
        co_await platform::waitForSignal(emitter, &Emitter::ping, token);
        co_return QStringLiteral("fired");
    } catch (const platform::CancellationError&) {
        co_return QStringLiteral("cancelled");
    }
}

} // namespace

// Three ways for the wait to end: the signal, the token, and the deletion of the sender, which
// must count as a cancellation rather than leave the task waiting forever.
TEST(WaitForSignal, FiredCancelledOrSenderGone)
{
    {
        Emitter emitter;
        QTimer::singleShot(10, &emitter, &Emitter::ping);
        EXPECT_EQ(runTask(awaitPing(&emitter, {})), "fired");
    }
    {
        Emitter emitter;
        CancelToken token;
        QTimer::singleShot(10, [token] { token.cancel(); });
        EXPECT_EQ(runTask(awaitPing(&emitter, token)), "cancelled");
    }
    {
        auto* emitter = new Emitter;
        QTimer::singleShot(10, [emitter] { delete emitter; });
        EXPECT_EQ(runTask(awaitPing(emitter, {})), "cancelled");
    }
}

TEST(MainThread, RunsInlineOnMainAndWaitsFromWorkers)
{
    int value = 0;
    platform::runOnMainThread([&] { value = 1; });
    EXPECT_EQ(value, 1) << "on the main thread the work runs at once";
    EXPECT_EQ(platform::runOnMainThreadAndWait([] { return 7; }), 7);

    std::atomic<bool> wasMain = false;
    std::atomic<int> result = 0;
    std::thread worker([&] {
        result = platform::runOnMainThreadAndWait([&] {
            wasMain = platform::isMainThread();
            return 42;
        });
    });
    // Wait before joining: the worker is blocked until this thread runs its work, so a join here
    // first would deadlock.
    ASSERT_TRUE(waitUntil([&] { return result.load() == 42; }));
    worker.join();
    EXPECT_TRUE(wasMain);
}

TEST(MainThread, PostedWorkRunsLaterOnTheMainThreadWhoeverPostsIt)
{
    // Touched only by work on the main thread, so it needs no lock.
    QStringList order;
    platform::postToMain([&] { order << QStringLiteral("posted from main"); });
    order << QStringLiteral("poster goes on");
    std::atomic<bool> wasMain = false;
    std::thread worker([&] {
        platform::postToMain([&] {
            wasMain = platform::isMainThread();
            order << QStringLiteral("posted from a worker");
        });
    });
    // Joining first is fine here, as posting doesn't wait for the work. The worker starts after
    // the first post, which fixes the order expected below.
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order,
        QStringList({ QStringLiteral("poster goes on"), QStringLiteral("posted from main"),
            QStringLiteral("posted from a worker") }));
    EXPECT_TRUE(wasMain);
}

TEST(NotificationCenter, DeliversOnTheMainThreadUntilRemoved)
{
    platform::NotificationCenter center;
    QStringList seen;
    bool onMain = true;
    auto observer = center.addObserver(QStringLiteral("reachabilityChanged"), [&](const platform::Notification& note) {
        onMain = onMain && platform::isMainThread();
        seen << note.userInfo.value("state").toString();
    });
    auto other = center.addObserver(QStringLiteral("other"), [&](const platform::Notification&) { seen << "wrong"; });

    center.post(QStringLiteral("reachabilityChanged"), { { "state", "main" } });
    EXPECT_EQ(seen, QStringList { "main" }) << "posted on the main thread: delivered at once";

    std::thread poster([&] { center.post(QStringLiteral("reachabilityChanged"), { { "state", "worker" } }); });
    poster.join();
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.last(), "worker");
    EXPECT_TRUE(onMain);

    observer.reset();
    // Delivery from the main thread is immediate, so the unchanged count can be checked right
    // away.
    center.post(QStringLiteral("reachabilityChanged"));
    EXPECT_EQ(seen.size(), 2);
}

#include "AsyncTests.moc"
