// The voice path's audio figures: echo removed by the voice processor with the speaker looped
// into the microphone, how closely the published played duration follows what the speaker has
// actually played, and how fast an interrupted answer falls silent.
// The last two need the sound server: run under scripts/test-env.
#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/audio/PulseAudioGraph.h"
#include "KalvoCompanion/audio/VoiceProcessor.h"
#include "testing/PulseTestSupport.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// Far-end speech played at 24 kHz comes back into the 48 kHz microphone 60 ms later at half
// level; near-end speech joins in the second half.
void BM_EchoReturnLossEnhancement(benchmark::State& state)
{
    const auto farEnd24 = speech(QStringLiteral("The companion is answering your question about the weather in "
                                                "great detail, with many words, so that the echo canceller has "
                                                "plenty of speech to learn from while it plays."),
        24000);
    const auto farEnd48 = speech(QStringLiteral("The companion is answering your question about the weather in "
                                                "great detail, with many words, so that the echo canceller has "
                                                "plenty of speech to learn from while it plays."),
        48000);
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
    for (size_t pass = 0; pass < 3; ++pass) {
        std::copy(farEnd24.begin(), farEnd24.end(), render24.begin() + long(pass * farEnd24.size()));
        for (size_t i = 0; i < farLength && pass * farLength + i + delay < total; ++i)
            microphone[pass * farLength + i + delay] += 0.5f * farEnd48[i];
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
BENCHMARK(BM_EchoReturnLossEnhancement)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// A monitor sample's arrival time, to tell when the speaker played it.
struct StampedMonitor {
    explicit StampedMonitor(std::shared_ptr<platform::PulseContext> context)
        : recorder(std::move(context))
    {
    }
    void stamp() { stamps.emplace_back(Clock::now(), recorder.size()); }
    // When sample `index` of the monitor arrived (interpolated between stamps).
    std::optional<Clock::time_point> arrival(size_t index) const
    {
        for (const auto& [time, count] : stamps)
            if (count > index)
                return time;
        return std::nullopt;
    }
    MonitorRecorder recorder;
    std::vector<std::pair<Clock::time_point, size_t>> stamps;
};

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
        StampedMonitor monitor(context);
        testing_support::runTask(engine.setUp());
        if (engine.start()) {
            state.SkipWithError("the engine does not start");
            return;
        }
        auto tick = [&](std::chrono::milliseconds duration) {
            const auto until = Clock::now() + duration;
            while (Clock::now() < until) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
                monitor.stamp();
            }
        };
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
            const size_t before = monitor.recorder.size();
            for (int chunk = 0; chunk < 5; ++chunk)
                engine.scheduleAudioBuffer(
                    tone(0.2, 440 + 40 * chunk), kalvo::live::EventMetadata { id, std::nullopt, false });
            tick(std::chrono::milliseconds(1400));
            // Where the answer starts in the monitor: its first loud sample.
            const auto heard = monitor.recorder.samples();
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
        auto restarting = engine.restartPlayer();
        testing_support::runTask(std::move(restarting));
        tick(std::chrono::milliseconds(500));
        const auto heard = monitor.recorder.samples();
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
