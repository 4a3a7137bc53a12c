#include "BDAudioConverter.h"
#include "BDAudioFileSource.h"
#include "BDAudioMixer.h"
#include "BDBufferAudioSource.h"
#include "BDOutput.h"
#include "BDTestSupport.h"
#include "BDVideoFileSource.h"
#include "MediaFixtures.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "testing/PulseTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

using namespace bdtest;
using testing_support::ExtraSink;
using testing_support::runCommand;
using testing_support::soundServerAvailable;

namespace {

const AudioStreamBasicDescription kMix = floatFormat(2, true);

// Amplitude of `frequency` in interleaved stereo channel 0 (Goertzel).
double toneAmplitude(const std::vector<float>& stereo, size_t from, size_t count, double frequency)
{
    const double w = 2 * std::numbers::pi * frequency / 48000.0;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = stereo[(from + i) * 2] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

} // namespace

TEST(BDEndToEnd, FileCaptureSilenceAndMovieMixIntoANullSink)
{
    if (!soundServerAvailable())
        GTEST_SKIP() << "no sound server";
    SharedPool pool;
    const std::string tag = std::to_string(getpid());
    ExtraSink speaker("blendora_e2e_out_" + tag, "rate=48000 format=float32le channels=2");
    ExtraSink microphone("blendora_e2e_mic_" + tag, "rate=48000 format=s16le channels=1");
    auto& fixtures = MediaFixtures::shared();
    const std::string movie = fixtures.make("e2e-movie.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 -f lavfi -i "
        "'aevalsrc=0.2*sin(2*PI*660*t)|0.2*sin(2*PI*660*t):s=48000:d=4' "
        " -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 192k -shortest");
    const std::string micTone = fixtures.make(
        "mic-tone.wav", "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*1000*t):s=48000:d=6' -ac 1 -c:a pcm_s16le");

    auto mixer = BDAudioMixer::create(kMix);
    auto file = BDAudioFileSource::create(fixtures.toneWav(), kMix);
    file->setLooped(true);
    auto ring = BDBufferAudioSource::create(kMix);
    auto silence = BDSilenceAudioSource::create(kMix);
    auto film = BDVideoFileSource::create(movie, platform::kPixelFormat32BGRA, kMix);
    ASSERT_TRUE(mixer && file && ring && film);
    for (const std::shared_ptr<BDPullAudioSource>& s :
        std::vector<std::shared_ptr<BDPullAudioSource>> { file, ring, silence, film })
        mixer->addPullAudioSource(s);

    // The microphone: a tone played into a second sink, captured from its monitor, converted to
    // the mix format and pushed into the ring, as a capture input does.
    const std::string player
        = runCommand("paplay --device=" + microphone.name + " '" + micTone + "' >/dev/null 2>&1 & echo $!");
    std::vector<float> recorded;
    std::mutex recordedLock;
    BDAudioConverter converter(kMix);
    std::atomic<size_t> captured { 0 };
    auto pulse = platform::PulseContext::connect("e2e test");
    ASSERT_TRUE(pulse) << pulse.error().message;
    // A running 48 kHz capture of a sink's monitor.
    auto record = [&](platform::PulseStream::SampleFormat format, int channels, const std::string& sink,
                      platform::PulseStream::Read read) -> std::unique_ptr<platform::PulseStream> {
        platform::PulseStream::Options options;
        options.direction = platform::PulseStream::Direction::record;
        options.sampleFormat = format;
        options.channelCount = channels;
        options.bufferMs = 20;
        options.deviceName = sink + ".monitor";
        options.streamName = "Blendora capture";
        options.mediaRole.clear();
        auto stream = platform::PulseStream::create(pulse.value(), options, nullptr, std::move(read));
        if (!stream)
            return nullptr;
        stream.value()->setCorked(false);
        return std::move(stream.value());
    };
    using SampleFormat = platform::PulseStream::SampleFormat;
    auto capture = record(SampleFormat::int16, 1, microphone.name, [&](const void* data, size_t frames) {
        captured += frames;
        auto buffer = BDAudioBuffer::create(int16Format(1), frames);
        if (data)
            std::memcpy(buffer->bufferAtIndex(0), data, frames * 2);
        if (auto converted = converter.convertBufferToOutputFormat(buffer))
            ring->pushBuffer(converted.get());
    });
    auto monitor = record(SampleFormat::float32, 2, speaker.name, [&](const void* data, size_t frames) {
        std::lock_guard lock(recordedLock);
        if (!data)
            recorded.insert(recorded.end(), frames * 2, 0.0f);
        else
            recorded.insert(
                recorded.end(), static_cast<const float*>(data), static_cast<const float*>(data) + frames * 2);
    });
    ASSERT_TRUE(capture && monitor);

    auto output = BDOutput::create(kMix);
    ASSERT_TRUE(output);
    for (auto& device : output->availableOutputs())
        if (device->identifier == speaker.name)
            output->setCurrentOutput(device);
    ASSERT_EQ(output->currentOutput()->identifier, speaker.name);
    // Nothing is trimmed here: a loaded machine can run the null sink slower than real time, and
    // the recording must hold the whole mix to be compared.
    output->setMaxAllowedOutputLatency(30.0);

    // Two seconds of 10 ms steps in real time.
    std::vector<float> mixed;
    std::vector<BDAudioBuffer::Ref> played;
    int microphoneSteps = 0;
    double worstSumError = 0;
    auto next = std::chrono::steady_clock::now();
    for (int step = 0; step < 200; ++step) {
        auto recording = BDAudioBuffer::create(kMix);
        auto playback = BDAudioBuffer::create(kMix);
        recording->extendBySamplesNumber(480);
        playback->extendBySamplesNumber(480);
        std::vector<float> inputSum(960, 0.0f);
        mixer->mixSamplesNumber(480, recording.get(), playback.get(), [&](int64_t index, BDAudioBuffer* input) {
            float loudest = 0;
            for (size_t i = 0; i < 960; ++i) {
                const float v = static_cast<float*>(input->bufferAtIndex(0))[i];
                inputSum[i] += v;
                loudest = std::max(loudest, std::fabs(v));
            }
            if (index == 1 && loudest > 0.2f)
                ++microphoneSteps;
        });
        const float* out = static_cast<float*>(playback->bufferAtIndex(0));
        for (size_t i = 0; i < 960; ++i)
            worstSumError = std::max(worstSumError, double(std::fabs(out[i] - inputSum[i])));
        mixed.insert(mixed.end(), out, out + 960);
        played.push_back(playback);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    // The whole mix is queued at once when the device starts, so it never underruns and the
    // recording holds it without gaps, however slowly a loaded machine runs the sink.
    size_t scanned = 0;
    {
        std::lock_guard lock(recordedLock);
        scanned = recorded.size();
    }
    output->setOutputEnabled(true);
    for (const auto& buffer : played)
        output->pushOutputBuffer(buffer);
    for (int i = 0; i < 1500 && output->queuedBuffersCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The mix has played out once the monitor has heard it start, then as much as it holds and a
    // tenth of a second of silence.
    std::optional<size_t> startedAt;
    for (int i = 0; i < 1500; ++i) {
        {
            std::lock_guard lock(recordedLock);
            for (; !startedAt && scanned < recorded.size(); ++scanned) {
                if (std::fabs(recorded[scanned]) > 0.1f)
                    startedAt = scanned;
            }
            const size_t tail = 2 * 4800;
            if (startedAt && recorded.size() >= *startedAt + mixed.size() + tail) {
                float loudest = 0;
                for (size_t k = recorded.size() - tail; k < recorded.size(); ++k)
                    loudest = std::max(loudest, std::fabs(recorded[k]));
                if (loudest < 1e-4f)
                    break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    output->setOutputEnabled(false);
    monitor.reset();
    capture.reset();
    if (!player.empty())
        runCommand("kill " + player + " 2>/dev/null");

    // The mix is the sum of its inputs, and carries the file, the microphone and the movie.
    EXPECT_GT(captured.load(), 48000u) << "microphone frames";
    EXPECT_LT(worstSumError, 1e-6);
    EXPECT_NEAR(toneAmplitude(mixed, 48000, 48000, 440), 0.5, 0.03);
    EXPECT_NEAR(toneAmplitude(mixed, 48000, 48000, 660), 0.2, 0.03);
    // The microphone arrives in real time through a second sink, which a loaded machine may run
    // slowly and start late: it must reach the mix, gaps allowed (only the microphone's input is
    // loud, so a few loud steps of its own show it arrived).
    EXPECT_GE(microphoneSteps, 3);

    // The monitor holds the mix: find where it starts, then compare the whole second half.
    const size_t window = 4800;
    const size_t probeStart = 48000; // frames into the mix
    ASSERT_GT(recorded.size(), 2 * (probeStart + window));
    size_t bestLag = 0;
    double bestError = 1e30;
    for (size_t lag = 0; (lag + probeStart + window) * 2 <= recorded.size(); ++lag) {
        double error = 0;
        for (size_t i = 0; i < window && error < bestError; i += 4) {
            const double d = recorded[(lag + probeStart + i) * 2] - mixed[(probeStart + i) * 2];
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            bestLag = lag;
        }
    }
    double signal = 0, error = 0;
    const size_t frames = std::min(mixed.size() / 2 - probeStart, recorded.size() / 2 - bestLag - probeStart);
    for (size_t i = 0; i < frames * 2; ++i) {
        const double expected = mixed[probeStart * 2 + i];
        const double d = recorded[(bestLag + probeStart) * 2 + i] - expected;
        signal += expected * expected;
        error += d * d;
    }
    ASSERT_GE(frames, 48000u);
    const double errorDb = 10 * std::log10(error / signal);
    EXPECT_LT(errorDb, -40.0) << "lag " << bestLag << " frames " << frames;
    std::printf("mix error on the monitor: %.1f dB over %zu frames\n", errorDb, frames);
}
