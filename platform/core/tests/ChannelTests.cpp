/*
 * Exercises a stream that producers send into, possibly from several threads, and that a coroutine
 * reads with co_await next(). An empty result from next() ends the reading loop, whether the
 * stream was finished or the consumer's token was cancelled. Channels are passed and captured by
 * value, yet the copies refer to one stream, so a timer's copy can feed the test's consumer.
 */
#include "platform/core/Channel.h"
#include "testing/CoroutineRunner.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::CancelToken;
using platform::Channel;
using testing_support::runTask;

namespace {

QCoro::Task<std::vector<int>> collect(Channel<int> channel, CancelToken token = {})
{
    std::vector<int> items;
    while (auto item = co_await channel.next(token))
        items.push_back(*item);
    co_return items;
}

} // namespace

TEST(Channel, ManyProducersArriveCompleteAndInPerProducerOrder)
{
    constexpr int producers = 4;
    constexpr int perProducer = 10000;
    Channel<int> channel;
    std::vector<std::thread> threads;
    // The producer that brings this to zero finishes the channel, so finish() follows the last
    // send. Finishing any earlier would have the other producers' remaining items refused.
    std::atomic<int> running = producers;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                channel.send(p * perProducer + i);
            if (--running == 0)
                channel.finish();
        });
    }
    // The producers may still be sending while this drains; it returns once the last of them has
    // finished the channel.
    const auto items = runTask(collect(channel));
    for (auto& thread : threads)
        thread.join();

    ASSERT_EQ(items.size(), size_t(producers * perProducer));
    // Items encode producer and position: 20005 is producer 2, position 5. Starting at -1 lets
    // position 0 pass the strictly greater check, which also catches duplicates.
    std::vector<int> last(producers, -1);
    for (int item : items) {
        const int producer = item / perProducer;
        EXPECT_GT(item % perProducer, last[producer]);
        last[producer] = item % perProducer;
    }
}

TEST(Channel, ItemsBeforeAnErrorDrainFirstThenTheErrorOnce)
{
    Channel<int> channel;
    for (int i = 0; i < 3; ++i)
        channel.send(i);
    channel.finishWithError(std::runtime_error("socket closed"));
    EXPECT_FALSE(channel.send(99)) << "nothing is accepted after finish";

    // Items gathered before the throw are returned beside its text; an empty text means a normal
    // end.
    auto consume = [](Channel<int> ch) -> QCoro::Task<std::pair<std::vector<int>, std::string>> {
        std::vector<int> items;
        try {
            while (auto item = co_await ch.next())
                items.push_back(*item);
        } catch (const std::runtime_error& error) {
            co_return std::make_pair(items, std::string(error.what()));
        }
        co_return std::make_pair(items, std::string());
    };
    const auto [items, error] = runTask(consume(channel));
    EXPECT_EQ(items, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(error, "socket closed");
    EXPECT_TRUE(runTask(collect(channel)).empty()) << "after the error the stream just ends";
}

TEST(Channel, ACancelledConsumerGetsEndOfStreamAtOnce)
{
    Channel<int> channel;
    CancelToken token;
    // Nothing is ever sent: only the cancellation can end the wait (runTask fails on a hang).
    QTimer::singleShot(20, [token] { token.cancel(); });
    EXPECT_TRUE(runTask(collect(channel, token)).empty());
    EXPECT_FALSE(channel.isFinished()) << "cancelling a consumer does not finish the stream";
}

TEST(Channel, ConsumerWaitingOnAnEmptyStreamWakesForALateItem)
{
    Channel<QString> channel;
    QTimer::singleShot(10, [channel] { channel.send(QStringLiteral("late")); });
    // Without this the consumer would take the late item and then wait for another one.
    QTimer::singleShot(20, [channel] { channel.finish(); });
    auto first = [](Channel<QString> ch) -> QCoro::Task<QStringList> {
        QStringList all;
        while (auto item = co_await ch.next())
            all << *item;
        co_return all;
    };
    EXPECT_EQ(runTask(first(channel)), QStringList { "late" });
}

TEST(Channel, OnTerminationRunsOnceWhenFinished)
{
    Channel<int> channel;
    int terminated = 0;
    channel.setOnTermination([&] { ++terminated; });
    channel.finish();
    channel.finish();
    EXPECT_EQ(terminated, 1);
}
