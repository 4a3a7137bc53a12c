// Mixing throughput of the audio library: 16 ring sources at 48 kHz stereo through the pull mixer,
// in 10 ms steps. "xRealTime" is seconds of audio mixed per second of wall time.
#include "BDAudioBufferBackingMemoryCache.h"
#include "BDAudioMixer.h"
#include "BDBufferAudioSource.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

AudioStreamBasicDescription stereoFloat()
{
    return platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, false);
}

// Writes the same sine into both channels, one float plane per channel. The 0.05 peak keeps
// sixteen tones summed at 0.8 or less, inside the ±1.0 range of float samples.
BDAudioBuffer::Ref tone(float frequency, uint64_t frames)
{
    auto buffer = BDAudioBuffer::create(stereoFloat(), frames);
    for (uint32_t c = 0; c < 2; ++c) {
        auto* plane = static_cast<float*>(buffer->bufferAtIndex(c));
        for (uint64_t k = 0; k < frames; ++k)
            plane[k] = 0.05f * std::sin(2.0f * 3.14159265f * frequency * float(k) / 48000.0f);
    }
    return buffer;
}

void BM_AudioMixer16x48kStereo(benchmark::State& state)
{
    // The inner block ends before the cache is stopped, so the mixer, rings and buffers made in it
    // are destroyed while the shared cache is still in use.
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
    {
        auto mixer = BDAudioMixer::create(stereoFloat());
        std::vector<std::shared_ptr<BDBufferAudioSource>> rings;
        std::vector<BDAudioBuffer::Ref> tones;
        for (int i = 0; i < 16; ++i) {
            rings.push_back(BDBufferAudioSource::create(stereoFloat()));
            // 480 frames are 10 ms at 48 kHz; the pitches run from 220 Hz to 1045 Hz (220 + 55 *
            // 15).
            tones.push_back(tone(220.0f + 55.0f * float(i), 480));
            mixer->addPullAudioSource(rings.back());
        }
        auto recording = BDAudioBuffer::create(stereoFloat());
        auto playback = BDAudioBuffer::create(stereoFloat());
        for (auto _ : state) {
            // Each ring is given the 480 frames that the mix below asks for, so input and demand
            // stay equal over any number of iterations.
            for (size_t i = 0; i < rings.size(); ++i)
                rings[i]->pushBuffer(tones[i].get());
            // The same two buffers serve every iteration, so they are emptied before being
            // extended to this step's 480 frames.
            recording->reset();
            playback->reset();
            recording->extendBySamplesNumber(480);
            playback->extendBySamplesNumber(480);
            mixer->mixSamplesNumber(480, recording.get(), playback.get());
            benchmark::DoNotOptimize(playback->bufferAtIndex(0));
        }
        // An iteration mixes 0.01 s of audio and kIsRate divides the sum by the measured time:
        // 1000 iterations in 0.5 s give 10 / 0.5 = 20.
        state.counters["xRealTime"]
            = benchmark::Counter(double(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
    }
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
}
BENCHMARK(BM_AudioMixer16x48kStereo);

// The cost of one ring without the mixer: each iteration pushes 480 frames and asks for 480 back.
void BM_RingPushPull(benchmark::State& state)
{
    auto ring = BDBufferAudioSource::create(stereoFloat());
    auto input = tone(440.0f, 480);
    auto output = BDAudioBuffer::create(stereoFloat(), 480);
    for (auto _ : state) {
        ring->pushBuffer(input.get());
        ring->fillAudioBuffer(output.get(), 480);
        benchmark::DoNotOptimize(output->bufferAtIndex(0));
    }
    state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingPushPull);

} // namespace

BENCHMARK_MAIN();
