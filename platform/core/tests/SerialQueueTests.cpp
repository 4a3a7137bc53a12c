#include "platform/core/SerialQueue.h"
#include "testing/CoroutineRunner.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

using testing_support::runTask;

TEST(SerialQueue, RunSyncFromInsideTheQueueRunsInline)
{
    platform::SerialQueue queue(QStringLiteral("com.orbisk.TestQueue"));
    const int result = queue.runSync([&] {
        EXPECT_TRUE(queue.isCurrent());
        EXPECT_EQ(QThread::currentThread()->objectName(), "com.orbisk.TestQueue");
        return queue.runSync([] { return 5; }) + 1;
    });
    EXPECT_EQ(result, 6);
}

TEST(SerialQueue, AsyncWorkKeepsSubmissionOrder)
{
    std::vector<int> order;
    {
        platform::SerialQueue queue(QStringLiteral("com.orbisk.OrderQueue"));
        for (int i = 0; i < 1000; ++i)
            queue.runAsync([&order, i] { order.push_back(i); });
        queue.runSync([] {});
    }
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[i], i);
}

namespace {

QCoro::Task<std::pair<int, bool>> computeOn(const platform::SerialQueue* queue)
{
    const auto caller = std::this_thread::get_id();
    const int value = co_await queue->run([queue] {
        EXPECT_TRUE(queue->isCurrent());
        return 21 * 2;
    });
    co_return std::make_pair(value, std::this_thread::get_id() == caller);
}

QCoro::Task<bool> failOn(const platform::SerialQueue* queue)
{
    try {
        co_await queue->run([]() -> int { throw std::runtime_error("bad frame"); });
    } catch (const std::runtime_error&) {
        co_return true;
    }
    co_return false;
}

} // namespace

TEST(SerialQueue, AwaitedWorkResumesOnTheCallerWithResultOrError)
{
    platform::SerialQueue queue(QStringLiteral("com.orbisk.AwaitQueue"));
    const auto [value, sameThread] = runTask(computeOn(&queue));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(sameThread);
    EXPECT_TRUE(runTask(failOn(&queue)));
}

TEST(SerialQueue, LetGoOfFromItsOwnThreadItRunsWhatIsQueuedAndEnds)
{
    // The last holder drops the queue inside one of its tasks (a GL job holding the last
    // reference to its context): the thread neither waits for itself nor is destroyed running.
    auto queue = std::make_unique<platform::SerialQueue>(QStringLiteral("com.orbisk.SelfQueue"));
    QThread* thread = nullptr;
    std::promise<void> gate;
    auto ranAfter = std::make_shared<std::promise<void>>();
    queue->runAsync([&] {
        gate.get_future().wait();
        thread = QThread::currentThread();
        queue.reset();
    });
    queue->runAsync([ranAfter] { ranAfter->set_value(); });
    gate.set_value();
    ASSERT_EQ(ranAfter->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->wait(QDeadlineTimer(10000))) << "the thread ends once its work is done";
}
