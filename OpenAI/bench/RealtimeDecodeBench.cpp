// Decoding a realistic stream of realtime server events: 100 ms audio deltas (24 kHz pcm16, 4800
// bytes as base64) each followed by a transcript delta. The "realtime" counter is seconds of audio
// decoded per second of wall time.
#include "OpenAI/Base64.h"
#include "OpenAI/ServerEvent.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace {

constexpr int sampleRateHz = 24000;
constexpr int chunkMs = 100;
// 24000 × 100 / 1000 is 2400 samples, times 2 bytes per sample gives 4800. Multiplying before
// dividing keeps the integer arithmetic exact.
constexpr int chunkBytes = sampleRateHz * chunkMs / 1000 * 2;
constexpr int chunksPerStream = 50; // five seconds of speech

std::vector<QByteArray> makeStream()
{
    std::vector<QByteArray> frames;
    // Left uninitialized because the loop below overwrites the whole buffer before it is encoded;
    // the same buffer serves every chunk.
    QByteArray pcm(chunkBytes, Qt::Uninitialized);
    // A fixed seed makes the stream identical from run to run, so timings compare. The state
    // carries over between chunks, so their audio differs.
    uint32_t noise = 12345;
    for (int chunk = 0; chunk < chunksPerStream; ++chunk) {
        for (auto& byte : pcm) {
            noise = noise * 1664525u + 1013904223u;
            // The top byte is used because the low bits of a generator that wraps at a power of
            // two repeat after short cycles.
            byte = static_cast<char>(noise >> 24);
        }
        const std::string index = std::to_string(chunk);
        nlohmann::json audio = { { "type", "response.audio.delta" }, { "event_id", "event_A" + index },
            { "response_id", "resp_B6pcZ3kTq1nL" }, { "item_id", "item_B6pcZ4xY0mWd" }, { "output_index", 0 },
            { "content_index", 0 }, { "delta", OpenAI::Base64::encode(pcm).toStdString() } };
        nlohmann::json transcript = { { "type", "response.audio_transcript.delta" }, { "event_id", "event_T" + index },
            { "response_id", "resp_B6pcZ3kTq1nL" }, { "item_id", "item_B6pcZ4xY0mWd" }, { "output_index", 0 },
            { "content_index", 0 }, { "delta", " and then we" } };
        frames.push_back(QByteArray::fromStdString(audio.dump()));
        frames.push_back(QByteArray::fromStdString(transcript.dump()));
    }
    return frames;
}

void BM_DecodeSpeechStream(benchmark::State& state)
{
    // Built before the timed loop, so generating and encoding the frames does not count towards
    // the result.
    const auto frames = makeStream();
    int64_t bytesPerStream = 0;
    for (const auto& frame : frames)
        bytesPerStream += frame.size();
    for (auto _ : state) {
        for (const auto& frame : frames) {
            auto event = OpenAI::ServerEvent::fromJson(frame);
            // Keeps the optimizer from discarding the otherwise unused event.
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
    state.SetBytesProcessed(state.iterations() * bytesPerStream);
    const double audioSeconds = chunksPerStream * chunkMs / 1000.0;
    // One iteration decodes 5 seconds of audio and kIsRate divides the total by the measured time:
    // 10 iterations in 0.1 s report 500.
    state.counters["realtime"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeSpeechStream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
