// The line reader of the page processes and their hosts: what a stream of empty lines, of lines
// that are no message, of messages, of broken messages and of one overlong line costs the reading
// thread.
#include "platform/core/JsonLines.h"

#include <benchmark/benchmark.h>

namespace {

using platform::json::LineReader;

// `stream` fed in reads of `chunk` bytes, as a page process reads its standard input.
void feed(benchmark::State& state, const QByteArray& stream, qsizetype chunk)
{
    std::vector<QByteArray> reads;
    for (qsizetype at = 0; at < stream.size(); at += chunk)
        reads.push_back(stream.mid(at, chunk));
    size_t messages = 0;
    for (auto _ : state) {
        LineReader reader;
        for (const auto& bytes : reads)
            messages += reader.read(bytes).size();
    }
    benchmark::DoNotOptimize(messages);
    state.SetBytesProcessed(state.iterations() * stream.size());
}

// 64 KiB of empty lines.
void BM_EmptyLines(benchmark::State& state)
{
    feed(state, QByteArray(64 * 1024, '\n'), 4096);
}
BENCHMARK(BM_EmptyLines)->Unit(benchmark::kMillisecond);

// 64 KiB of short lines that are no message (a process's warnings).
void BM_OtherLines(benchmark::State& state)
{
    QByteArray stream;
    while (stream.size() < 64 * 1024)
        stream += "Qt: a warning printed by the process\n";
    feed(state, stream, 4096);
}
BENCHMARK(BM_OtherLines)->Unit(benchmark::kMillisecond);

// A message as a page process gets one.
const QByteArray message = platform::json::line({ { "show", { { "page", "file:///tmp/twin.html" } } } });

// 64 KiB of messages.
void BM_Messages(benchmark::State& state)
{
    QByteArray stream;
    while (stream.size() < 64 * 1024)
        stream += message;
    feed(state, stream, 4096);
}
BENCHMARK(BM_Messages)->Unit(benchmark::kMillisecond);

// `line` repeated to 8 MiB, fed in one read.
void feedEightMiB(benchmark::State& state, const QByteArray& line)
{
    QByteArray stream;
    while (stream.size() < 8 * 1024 * 1024)
        stream += line;
    feed(state, stream, stream.size());
}

// 8 MiB of messages in one read: the measure for the row below.
void BM_MessagesInOneRead(benchmark::State& state)
{
    feedEightMiB(state, message);
}
BENCHMARK(BM_MessagesInOneRead)->Unit(benchmark::kMillisecond);

// 8 MiB of lines that start as a message does and are no JSON (a message cut short), in one read:
// each must cost about what a message does, never a thrown exception.
void BM_BrokenMessagesInOneRead(benchmark::State& state)
{
    feedEightMiB(state, message.left(message.size() - 3) + '\n');
}
BENCHMARK(BM_BrokenMessagesInOneRead)->Unit(benchmark::kMillisecond);

// One 16 MiB line in a single read, as a host reads all its process printed.
void BM_OverlongLineInOneRead(benchmark::State& state)
{
    feed(state, QByteArray(16 * 1024 * 1024, ' ') + "{}\n", 16 * 1024 * 1024 + 3);
}
BENCHMARK(BM_OverlongLineInOneRead)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
