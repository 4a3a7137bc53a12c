// Throughput of the async stream that carries socket frames and session events between layers.
#include "platform/core/Channel.h"
#include "testing/EventLoopWait.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

QCoro::Task<> drain(platform::Channel<int> channel, int* received)
{
    while (auto item = co_await channel.next())
        ++*received;
}

void BM_ChannelCrossThread(benchmark::State& state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        platform::Channel<int> channel;
        int received = 0;
        std::thread producer([&] {
            for (int i = 0; i < count; ++i)
                channel.send(i);
            channel.finish();
        });
        auto task = drain(channel, &received);
        // Each item resumes the consumer by a queued call: the main thread sleeps in between.
        testing_support::runEventsUntil(
            std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] { return task.isReady(); });
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelCrossThread)->Arg(10000);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
