// The live audio path of one session: 16 kHz microphone blocks into the wire format, and 16 kHz
// speech from the service released in whole seconds to the 24 kHz player and 16 kHz lip-sync
// formats. "realTimeFactor" is seconds of audio handled per second of one core.
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/sessions/KalvoLiveAPIClient.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

constexpr int sampleRateHz = 16000;
constexpr double sessionSeconds = 10;

platform::PcmBuffer microphoneBlock()
{
    // 200 ms of microphone audio, as the input tap hands it over.
    platform::PcmBuffer block({ platform::SampleFormat::float32, double(sampleRateHz), 1, false }, 3200);
    block.setFrameLength(3200);
    for (int i = 0; i < 3200; ++i)
        block.floatData()[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * i / sampleRateHz));
    return block;
}

QByteArray speechChunk()
{
    // 0.3 s of 16-bit speech, as one "audio_received" message carries it.
    QByteArray bytes(4800 * 2, Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < 4800; ++i)
        samples[i] = int16_t(9000 * std::sin(2 * std::numbers::pi * 180 * i / sampleRateHz));
    return bytes;
}

void BM_LiveAudioPath(benchmark::State& state)
{
    auto client = std::make_shared<kalvo::KalvoLiveAPIClient>(
        nullptr, kalvo::live::LoggingOptions { 0 }, kalvo::KalvoLiveAPIClient::Services {});
    auto& queue = client->audioBufferQueue();
    const auto wire = kalvo::speechWireAudioFormat16k();
    const platform::PcmBuffer microphone = microphoneBlock();
    const QByteArray chunk = speechChunk();
    const int microphoneBlocks = int(sessionSeconds / 0.2);
    const int speechChunks = int(sessionSeconds / 0.3);
    int64_t deltas = 0;

    for (auto _ : state) {
        for (int i = 0; i < microphoneBlocks; ++i)
            benchmark::DoNotOptimize(kalvo::AudioBufferQueue::microphoneBytes(microphone, wire));
        for (int i = 0; i < speechChunks; ++i)
            queue.enqueueServerAudioNow(chunk, { "response", QStringLiteral("talk"), false }, *client);
        queue.enqueueServerAudioNow(std::nullopt, { "response", QStringLiteral("talk"), true }, *client);
        while (auto event = client->events.tryNext())
            deltas += event->kind == kalvo::live::Event::Kind::responseAudioDelta;
    }
    // Both directions carry the session's length of audio.
    state.counters["realTimeFactor"]
        = benchmark::Counter(sessionSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["deltasPerSession"] = double(deltas) / double(state.iterations());
}
BENCHMARK(BM_LiveAudioPath)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
