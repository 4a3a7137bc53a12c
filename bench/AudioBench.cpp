// The voice path's audio figures: echo removed by the voice processor with the speaker looped
// into the microphone (straight, and through a small room with a clipping speaker and a fan),
// how closely the published played duration follows what the speaker has actually played, and
// how fast an interrupted answer falls silent.
// The last two need the sound server: run under scripts/test-env.
#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/audio/PulseAudioGraph.h"
#include "KalvoCompanion/audio/VoiceProcessor.h"
#include "testing/EventLoopWait.h"
#include "testing/PulseTestSupport.h"

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::MonitorRecorder;
using testing_support::rms;

std::vector<float> floats(const platform::PcmBuffer& buffer)
{
    const auto converted
        = buffer.convertedOrNothing({ platform::SampleFormat::float32, buffer.format().sampleRateHz, 1, false });
    return converted ? converted->floatSamples() : std::vector<float> {};
}

std::vector<float> speech(const QString& text, double rate)
{
    const auto spoken = testing_support::spokenText(text, rate);
    return spoken ? floats(*spoken) : std::vector<float> {};
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i < to && i < a.size() && i < b.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// A room's impulse response at 48 kHz: the direct sound after `delay`, a few early reflections,
// then a diffuse tail (sparse random impulses, as velvet noise makes one) decaying by 60 dB in
// `rt60Seconds`, its energy `directToReverberantDb` below the direct sound's. Sparse so that a
// long speech passage convolves with it in a moment; scaled to `gain` in energy.
std::vector<std::pair<size_t, float>> roomImpulseResponse(
    size_t delay, double rt60Seconds, double directToReverberantDb, double gain)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::pair<size_t, float>> taps { { delay, 1.f } };
    for (double reflectionMs : { 3.1, 7.4, 11.8, 17.3, 23.9 })
        taps.emplace_back(delay + size_t(reflectionMs * 48),
            float((unit(random) < 0.5 ? -1 : 1) * 0.6 * std::exp(-reflectionMs / 40)));
    // 2,000 impulses a second, one in each 24-sample cell, from 5 ms after the direct sound.
    const size_t cell = 24, length = size_t(rt60Seconds * 1.5 * 48000);
    std::vector<std::pair<size_t, float>> tail;
    double tailEnergy = 0;
    for (size_t start = 240; start < length; start += cell) {
        const size_t at = start + size_t(unit(random) * cell);
        const double decay = std::exp(-6.908 * double(at) / 48000 / rt60Seconds);
        const float value = float((unit(random) < 0.5 ? -1 : 1) * decay);
        tail.emplace_back(delay + at, value);
        tailEnergy += double(value) * value;
    }
    double directEnergy = 0;
    for (const auto& [at, value] : taps)
        directEnergy += double(value) * value;
    const double tailScale = std::sqrt(directEnergy * std::pow(10, -directToReverberantDb / 10) / tailEnergy);
    for (auto& [at, value] : tail)
        taps.emplace_back(at, float(value * tailScale));
    double energy = 0;
    for (const auto& [at, value] : taps)
        energy += double(value) * value;
    for (auto& [at, value] : taps)
        value = float(value * std::sqrt(gain / energy));
    return taps;
}

// `signal` through the sparse response `taps`, added into `into` from `offset`.
void convolveInto(const std::vector<float>& signal, const std::vector<std::pair<size_t, float>>& taps,
    std::vector<float>& into, size_t offset)
{
    for (const auto& [at, gain] : taps) {
        for (size_t i = 0; i < signal.size() && offset + at + i < into.size(); ++i)
            into[offset + at + i] += gain * signal[i];
    }
}

enum class EchoPath {
    // The speaker's sound 60 ms later at half level: the echo canceller's easy case.
    direct,
    // A small room: the speaker driven into clipping, a reverberant path (RT60 0.3 s) and a fan's
    // background noise 30 dB below the echo.
    room,
};

// Far-end speech played at 24 kHz comes back into the 48 kHz microphone over `path`; near-end
// speech (close to the microphone, so without the room) joins in the last third.
void BM_EchoReturnLossEnhancement(benchmark::State& state, EchoPath path)
{
    const QString farText
        = QStringLiteral("The companion is answering your question about the weather in great detail, "
                         "with many words, so that the echo canceller has plenty of speech to learn "
                         "from while it plays.");
    const auto farEnd24 = speech(farText, 24000);
    const auto farEnd48 = speech(farText, 48000);
    const auto nearEnd = speech(QStringLiteral("Hello, excuse me, I would like to ask something else now."), 48000);
    if (farEnd24.empty() || nearEnd.empty()) {
        state.SkipWithError("espeak-ng is missing");
        return;
    }
    const size_t delay = 48000 * 60 / 1000;
    // Far end twice over (learning, then the measurement), then far end with the near end.
    const size_t farLength = farEnd48.size();
    const size_t total = farLength * 3;
    // The two renderings of the text differ a little in length: room for three far-end passes.
    std::vector<float> render24(std::max(total / 2, 3 * farEnd24.size()), 0.f), microphone(total, 0.f),
        clean(total, 0.f);
    for (size_t pass = 0; pass < 3; ++pass)
        std::copy(farEnd24.begin(), farEnd24.end(), render24.begin() + long(pass * farEnd24.size()));
    if (path == EchoPath::direct) {
        for (size_t pass = 0; pass < 3; ++pass) {
            for (size_t i = 0; i < farLength && pass * farLength + i + delay < total; ++i)
                microphone[pass * farLength + i + delay] += 0.5f * farEnd48[i];
        }
    } else {
        // The loudspeaker clips the peaks it is driven 6 dB past: the canceller's reference does not.
        const float peak = *std::max_element(
            farEnd48.begin(), farEnd48.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
        const float limit = std::abs(peak) / 2;
        std::vector<float> played(farEnd48.size());
        std::transform(farEnd48.begin(), farEnd48.end(), played.begin(),
            [&](float v) { return std::clamp(v, -limit, limit) * 2; });
        // The echo at the same level as the direct path's on average.
        const auto room = roomImpulseResponse(
            delay, 0.3, 3.0, 0.25 * std::pow(rms(farEnd48, 0, farLength), 2) / std::pow(rms(played, 0, farLength), 2));
        for (size_t pass = 0; pass < 3; ++pass)
            convolveInto(played, room, microphone, pass * farLength);
        // A fan: low-passed noise 30 dB below the echo.
        const double echoLevel = rms(microphone, farLength, 2 * farLength);
        std::mt19937 random(9);
        std::normal_distribution<float> noise(0, 1);
        std::vector<float> fan(total);
        float low = 0;
        for (float& v : fan)
            v = low = 0.9f * low + 0.1f * noise(random);
        const double fanScale = echoLevel * std::pow(10, -30.0 / 20) / std::max(rms(fan, 0, total), 1e-12);
        for (size_t i = 0; i < total; ++i)
            microphone[i] += float(fan[i] * fanScale);
    }
    const size_t nearStart = 2 * farLength;
    for (size_t i = 0; i < nearEnd.size() && nearStart + i < total; ++i) {
        microphone[nearStart + i] += 0.5f * nearEnd[i];
        clean[nearStart + i] = nearEnd[i];
    }

    double erle = 0, nearCorrelation = 0, mixCorrelation = 0, delayMs = 0;
    for (auto _ : state) {
        kalvo::VoiceProcessor processor(48000, 24000);
        processor.setStreamDelayMs(60);
        std::vector<float> output(microphone);
        const size_t frames = total / 480;
        for (size_t frame = 0; frame < frames; ++frame) {
            if (frame * 240 + 240 <= render24.size())
                processor.processRenderFrame(render24.data() + frame * 240);
            processor.processCaptureFrame(output.data() + frame * 480);
        }
        // Echo only: the second far-end pass.
        const double in = rms(microphone, farLength, 2 * farLength);
        const double out = rms(output, farLength, 2 * farLength);
        erle = 20 * std::log10(in / std::max(out, 1e-9));
        // The processing delays its output a little: compare at the best lag within 20 ms.
        nearCorrelation = 0;
        for (size_t lag = 0; lag <= 960; ++lag) {
            double ab = 0, aa = 0, bb = 0;
            for (size_t i = nearStart; i < nearStart + nearEnd.size() && i + lag < total; ++i) {
                ab += double(output[i + lag]) * clean[i];
                aa += double(output[i + lag]) * output[i + lag];
                bb += double(clean[i]) * clean[i];
            }
            const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
            if (c > nearCorrelation) {
                nearCorrelation = c;
                delayMs = double(lag) / 48.0;
            }
        }
        mixCorrelation = correlation(microphone, clean, nearStart, nearStart + nearEnd.size());
    }
    state.counters["erle_db"] = erle;
    state.counters["near_end_correlation"] = nearCorrelation;
    state.counters["near_end_correlation_unprocessed"] = mixCorrelation;
    state.counters["processing_delay_ms"] = delayMs;
}
BENCHMARK_CAPTURE(BM_EchoReturnLossEnhancement, direct, EchoPath::direct)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EchoReturnLossEnhancement, room, EchoPath::room)->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<const platform::PcmBuffer> tone(double seconds, double hz)
{
    auto buffer = std::make_shared<platform::PcmBuffer>(kalvo::playerAudioFormat(), int(24000 * seconds));
    buffer->setFrameLength(buffer->frameCapacity());
    for (int i = 0; i < buffer->frameLength(); ++i)
        buffer->floatData()[i] = float(0.3 * std::sin(2 * M_PI * hz * i / 24000));
    return buffer;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

QCoro::Task<> finished(QCoro::Task<> task, bool* done, bool* failed)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failed = true;
    }
    *done = true;
}

// Runs `task` to its end on a sleeping event loop; false when it failed or took over 20 s.
bool finish(QCoro::Task<> task)
{
    bool done = false, failed = false;
    auto driver = finished(std::move(task), &done, &failed);
    return testing_support::runEventsUntil(Clock::now() + std::chrono::seconds(20), [&] { return done; }) && !failed;
}

void BM_PlayedDurationAndBargeIn(benchmark::State& state)
{
    auto context = platform::sharedPulseContext();
    if (!context) {
        state.SkipWithError("no sound server");
        return;
    }
    std::vector<double> durationErrorsMs;
    std::vector<double> silenceMs;
    for (auto _ : state) {
        kalvo::AudioEngine engine(
            [] { return std::make_unique<kalvo::PulseAudioGraph>(); }, []() -> QCoro::Task<bool> { co_return true; });
        MonitorRecorder monitor(context);
        if (!finish(engine.setUp()) || engine.start()) {
            state.SkipWithError("the engine does not start");
            return;
        }
        // The monitor stamps its own arrivals: the main thread sleeps between events.
        auto tick
            = [](std::chrono::milliseconds duration) { testing_support::runEventsUntil(Clock::now() + duration); };
        // Warm the sink up, then ten answers of five 200 ms chunks each.
        engine.currentResponseIdentifier = "warm-up";
        engine.scheduleAudioBuffer(tone(0.5, 200), kalvo::live::EventMetadata { "warm-up", std::nullopt, false });
        tick(std::chrono::milliseconds(2500));
        for (int answer = 0; answer < 10; ++answer) {
            const QString id = QStringLiteral("answer-%1").arg(answer);
            engine.currentResponseIdentifier = id;
            engine.currentItemPlayedDuration.set(0);
            std::vector<std::pair<Clock::time_point, double>> published;
            auto subscription = engine.currentItemPlayedDuration.subscribe(
                [&](double value) {
                    if (value > 0)
                        published.emplace_back(Clock::now(), value);
                },
                platform::Delivery::immediate);
            const size_t before = monitor.size();
            for (int chunk = 0; chunk < 5; ++chunk)
                engine.scheduleAudioBuffer(
                    tone(0.2, 440 + 40 * chunk), kalvo::live::EventMetadata { id, std::nullopt, false });
            tick(std::chrono::milliseconds(1400));
            // Where the answer starts in the monitor: its first loud sample.
            const auto heard = monitor.samples();
            size_t start = before;
            while (start < heard.size() && std::abs(heard[start]) < 0.05f)
                ++start;
            for (const auto& [time, value] : published) {
                // The monitor sample that ends `value` seconds of the answer, and when it arrived
                // (one 10 ms fragment after the speaker played it).
                const auto arrival = monitor.arrival(start + size_t(value * 24000));
                if (!arrival)
                    continue;
                durationErrorsMs.push_back(
                    std::abs(std::chrono::duration<double, std::milli>(time - *arrival).count() + 10.0));
            }
        }
        // Barge-in: a long answer interrupted once it is audible.
        engine.currentResponseIdentifier = "long";
        engine.scheduleAudioBuffer(tone(3.0, 300), kalvo::live::EventMetadata { "long", std::nullopt, false });
        tick(std::chrono::milliseconds(800));
        const auto stopTime = Clock::now();
        if (!finish(engine.restartPlayer())) {
            state.SkipWithError("the player does not restart");
            return;
        }
        tick(std::chrono::milliseconds(500));
        const auto heard = monitor.samples();
        size_t last = 0;
        for (size_t i = 0; i < heard.size(); ++i)
            if (std::abs(heard[i]) > 1e-3f)
                last = i;
        if (const auto arrival = monitor.arrival(last))
            silenceMs.push_back(std::chrono::duration<double, std::milli>(*arrival - stopTime).count() - 10.0);
        engine.teardown();
    }
    state.counters["played_duration_error_p50_ms"] = percentile(durationErrorsMs, 0.5);
    state.counters["played_duration_error_p95_ms"] = percentile(durationErrorsMs, 0.95);
    state.counters["barge_in_to_silence_ms"] = silenceMs.empty() ? -1 : silenceMs.front();
}
BENCHMARK(BM_PlayedDurationAndBargeIn)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
