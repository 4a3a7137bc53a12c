// Speech to lips: from the answer's delta that completes its first 300 ms window to the first
// lip-synced frame painted by a shown view (with the median time of each step on the way), how long
// after the voice's first sample is heard (the answer played as the program plays it, on the sound
// server of the test environment) the lips start and how long after the answer's audio came that
// first sample is heard, and a sustained answer at 25 frames a second
// (each late tick printed: when in the answer, and the jobs skipped and results discarded by then;
// the process's CPU time per second of the answer and per second idle after it). The lip-sync model
// has the public generator's layer shapes with random weights (written into the build folder on
// first use by testing/models/make_lipsync_bench_model.py; without it the benchmark refuses to
// run), in fp32 and in int8 (ranges calibrated as
// calibrate_lipsync does, on the benchmark's speech and crops; its PSNR against fp32 is reported).
// The main thread sleeps between events, as the program's does: a spinning harness would take a
// core from the model.
// Run under `taskset -c 0,1` for two cores; KALVO_BENCH_BACKEND=opencv|xnnpack|onednn chooses the
// backend, KALVO_BENCH_LANES=0 makes every frame on the full session as without lanes,
// KALVO_BENCH_MODEL_SLOWDOWN=3 runs the model three times a frame. The last benchmark
// reports the memory the speech buffer holds after one and two hours of call audio that nobody
// reads.
// For repeated runs: --benchmark_repetitions=N (each run's row, then their mean, median and max).
#include "KalvoCompanion/audio/AudioEngine.h"
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/MTKImageView.h"
#include "KalvoCompanion/avatar/bench/HeardVoice.h"
#include "KalvoCompanion/avatar/bench/LipSyncBenchFixture.h"
#include "KalvoCompanion/avatar/bench/TimedPlayer.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "platform/core/ProcessHeap.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ondemand/OnDemandLibraries.h"
#include "testing/EventLoopWait.h"
#include "testing/LipSyncBenchModel.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace kalvo;
using namespace kalvo::bench;
using namespace std::chrono;

namespace {

// The voice on the sound server; none when no server answers (its figures are then left out).
HeardVoice* voice()
{
    static std::unique_ptr<HeardVoice> instance = [] {
        auto made = std::make_unique<HeardVoice>();
        if (!made->open()) {
            std::fprintf(stderr, "no sound server: the lips are not timed against the voice\n");
            made.reset();
        }
        return made;
    }();
    return instance.get();
}

double maxOf(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// The CPU time every thread of the process has taken so far, in milliseconds.
double processCpuMs()
{
    timespec cpu {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1) + 0.5)];
}

// Runs the event loop until `done` holds or `timeout` passes.
bool runEventsUntilDone(const std::function<bool()>& done, milliseconds timeout)
{
    return testing_support::runEventsUntil(steady_clock::now() + timeout, done);
}

void runEventsFor(milliseconds duration)
{
    testing_support::runEventsUntil(steady_clock::now() + duration);
}

// From the answer's first chunk handed to the player to its first lip-synced frame painted by a
// shown 420 x 420 view, with where the time went.
void BM_ChunkToFirstLipSyncedFrame(benchmark::State& state)
{
    Fixture& f = fixture(state.range(0) != 0);
    TimedView view;
    view.setContentMode(MTKImageView::ContentMode::scaleAspectFill);
    view.resize(420, 420);
    view.show();
    TimedPlayer timed(f, &view);
    // The first 300 ms of an answer and the seconds that follow it.
    const auto chunk = testing_support::speechSamples(4800 + 3 * 16000);
    std::map<std::string, std::vector<double>> stages;
    std::vector<double> latencies;
    std::vector<double> behindVoice; // first lip-synced frame painted after the voice's first sample heard
    std::vector<double> voiceHeard; // the voice's first sample heard after the answer's first audio came
    int missed = 0;
    voice(); // playing silence before the first answer, as the program's speech stream does
    runEventsFor(300ms);
    for (auto _ : state) {
        timed.player->stopSpeaking();
        timed.player->settle();
        // Any phase of the clock.
        runEventsFor(milliseconds(40 + int(latencies.size() * 7) % 40));
        timed.clear();
        {
            std::lock_guard lock(view.mutex);
            view.painted.clear();
        }
        if (voice()) {
            voice()->reset();
            voice()->holdNextRun([player = timed.player.get()](milliseconds heldFor) {
                return player->voiceDelay(kalvo::AudioEngine::speechLatency(), heldFor);
            });
        }
        // The answer's 100 ms deltas as the service bursts them, each played and handed to the
        // avatar as the program does; the third completes the first window.
        const auto answerCame = steady_clock::now();
        for (size_t at = 0; at < chunk.size(); at += 1600) {
            const std::span<const float> delta(chunk.data() + at, std::min<size_t>(1600, chunk.size() - at));
            if (voice())
                voice()->play(delta);
            timed.player->appendAudio(delta);
        }
        std::optional<steady_clock::time_point> paintedAt;
        const bool shown = runEventsUntilDone(
            [&] {
                paintedAt = runStartPainted(timed, view);
                return paintedAt.has_value();
            },
            2s);
        if (!shown) {
            // A busy machine can miss every tick for the whole wait: counted, and the next run tried.
            ++missed;
            const auto st = timed.player->stats();
            std::fprintf(stderr, "no lip-synced frame in 2 s (model estimate %.0f ms; skipped %lld, late %lld)\n",
                f.material->secondsPerFrame * 1000, (long long)st.skippedJobs, (long long)st.lateFrames);
            state.SetIterationTime(2.0);
            continue;
        }
        RunStartTrace t;
        {
            std::lock_guard lock(timed.mutex);
            t = *timed.runStart;
        }
        const double total = ms(t.received, *paintedAt);
        latencies.push_back(total);
        if (voice() && runEventsUntilDone([] { return voice()->firstHeard().has_value(); }, 1s)) {
            behindVoice.push_back(ms(*voice()->firstHeard(), *paintedAt));
            voiceHeard.push_back(ms(answerCame, *voice()->firstHeard()));
        }
        stages["1_window_ready"].push_back(ms(t.received, t.windowReady));
        stages["2_queued"].push_back(ms(t.windowReady, t.queued));
        stages["3_wait_infer"].push_back(ms(t.queued, t.started));
        stages["4_decode"].push_back(ms(t.started, t.finished) - t.featuresMs - t.modelMs - t.composeMs);
        stages["4_features"].push_back(t.featuresMs);
        stages["5_model"].push_back(t.modelMs);
        stages["6_compose"].push_back(t.composeMs);
        stages["7_to_present"].push_back(ms(t.finished, t.presented));
        stages["8_to_painted"].push_back(ms(t.presented, *paintedAt));
        state.SetIterationTime(total / 1000);
    }
    if (latencies.empty())
        state.SkipWithError("no lip-synced frame painted");
    state.counters["no_frame_runs"] = missed;
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    if (!behindVoice.empty()) {
        state.counters["behind_voice_median_ms"] = percentile(behindVoice, 0.5);
        state.counters["behind_voice_p95_ms"] = percentile(behindVoice, 0.95);
        state.counters["behind_voice_min_ms"] = percentile(behindVoice, 0.0);
        state.counters["voice_heard_median_ms"] = percentile(voiceHeard, 0.5);
        state.counters["voice_heard_p95_ms"] = percentile(voiceHeard, 0.95);
    }
    for (const auto& [name, values] : stages)
        state.counters[name] = percentile(values, 0.5);
    double load[3] = {};
    if (getloadavg(load, 3) > 0)
        state.counters["loadavg"] = load[0];
    state.counters["warmup_model_ms"] = f.material->secondsPerFrame * 1000;
    state.counters["threads"] = f.threads;
    state.counters["lanes"] = f.lanes;
    if (state.range(0))
        state.counters["int8_psnr_db"] = f.int8Psnr;
    state.SetLabel(f.modelName);
}

// A minute of answer into a shown 420 x 420 view: frames made, frames painted, and clock ticks the
// clock had to drop (none is the goal).
void BM_SustainedAnswer(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    Fixture& f = fixture(state.range(1) != 0);
    for (auto _ : state) {
        TimedView view;
        view.setContentMode(MTKImageView::ContentMode::scaleAspectFill);
        view.resize(420, 420);
        view.show();
        TimedPlayer timed(f, &view);
        voice();
        runEventsFor(300ms);
        timed.clear();
        const auto before = timed.player->stats();
        const int64_t presentedBefore = timed.presentedCount.load();
        // The answer arrives in 100 ms chunks a little ahead of playback, as from the service.
        const auto speech = testing_support::speechSamples(size_t(seconds) * 16000 + 4800);
        const auto start = steady_clock::now();
        {
            std::lock_guard lock(view.mutex);
            view.painted.clear();
        }
        {
            std::lock_guard lock(timed.mutex);
            timed.traceStart = start;
        }
        if (voice()) {
            voice()->reset();
            voice()->holdNextRun([player = timed.player.get()](milliseconds heldFor) {
                return player->voiceDelay(kalvo::AudioEngine::speechLatency(), heldFor);
            });
        }
        const double cpuBefore = processCpuMs();
        size_t sent = 0;
        for (int k = 0; sent < speech.size(); ++k) {
            const size_t n = std::min<size_t>(1600, speech.size() - sent);
            if (voice())
                voice()->play(std::span<const float>(speech.data() + sent, n));
            timed.player->appendAudio(std::span<const float>(speech.data() + sent, n));
            sent += n;
            testing_support::runEventsUntil(start + milliseconds(100 * (k + 1) - 300));
        }
        testing_support::runEventsUntil(start + seconds * 1s + 400ms);
        const auto after = timed.player->stats();
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        const double answerCpuMs = processCpuMs() - cpuBefore;
        size_t painted = 0;
        {
            std::lock_guard lock(view.mutex);
            painted = view.painted.size();
        }
        // Then the companion listening: idle frames, the voice's stream playing silence.
        testing_support::runEventsUntil(steady_clock::now() + 1s);
        const double idleCpuBefore = processCpuMs();
        const auto idleStart = steady_clock::now();
        testing_support::runEventsUntil(idleStart + 5s);
        const double idleCpuMs = processCpuMs() - idleCpuBefore;
        const double idleSeconds = duration<double>(steady_clock::now() - idleStart).count();
        state.SetIterationTime(elapsed);
        int lateInFirstSecond = 0;
        {
            std::lock_guard lock(timed.mutex);
            if (const auto& t = timed.runStart)
                std::fprintf(stderr,
                    "run start: window ready %.0f ms, queued %.0f, started %.0f, finished %.0f (model %.0f ms), "
                    "presented %.0f\n",
                    ms(start, t->windowReady), ms(start, t->queued), ms(start, t->started), ms(start, t->finished),
                    t->modelMs, ms(start, t->presented));
            for (const auto& late : timed.lateTicks)
                lateInFirstSecond += late.ms < 1000;
            for (const auto& late : timed.lateTicks)
                std::fprintf(stderr, "late tick at %.0f ms: frame %lld, %lld jobs skipped, %lld results discarded\n",
                    late.ms, (long long)late.frame, (long long)late.skipped, (long long)late.discarded);
        }
        state.counters["ticks"] = double(after.ticks - before.ticks);
        state.counters["dropped_ticks"] = double(after.skippedTicks - before.skippedTicks);
        state.counters["speaking_fps"] = double(after.speakingFrames - before.speakingFrames) / seconds;
        // Where the lanes make fewer frames than ticks: the rate planned for at the end, the ticks
        // that kept the frame before, and how far from the voice the lips on screen ever were.
        state.counters["planned_fps"] = after.plannedRate;
        state.counters["held_frames"] = double(after.heldFrames - before.heldFrames);
        state.counters["lips_behind_max_ms"] = double(after.lipsBehindTicks) * 40;
        state.counters["lips_ahead_max_ms"] = double(after.lipsAheadTicks) * 40;
        state.counters["model_runs_a_frame"] = f.slowdown;
        state.counters["presented_fps"] = double(timed.presentedCount.load() - presentedBefore) / elapsed;
        state.counters["painted_fps"] = double(painted) / elapsed;
        state.counters["late_frames"] = double(after.lateFrames - before.lateFrames);
        state.counters["late_first_second"] = lateInFirstSecond;
        // The process's CPU time (every thread) per second of the answer, and per second idle after it.
        state.counters["cpu_ms_per_s"] = answerCpuMs / elapsed;
        state.counters["idle_cpu_ms_per_s"] = idleCpuMs / idleSeconds;
        // The lips' start against the voice's, when both were timed.
        const auto lipsPainted = runStartPainted(timed, view);
        if (voice() && voice()->firstHeard() && lipsPainted)
            state.counters["behind_voice_ms"] = ms(*voice()->firstHeard(), *lipsPainted);
        // The voice no longer asks this player.
        if (voice())
            voice()->reset();
        state.counters["skipped_jobs"] = double(after.skippedJobs - before.skippedJobs);
        state.counters["discarded"] = double(after.discardedResults - before.discardedResults);
        state.counters["threads"] = f.threads;
        state.counters["lanes"] = f.lanes;
        state.counters["warmup_lane_ms"] = f.material->laneSecondsPerFrame * 1000;
        double load[3] = {};
        if (getloadavg(load, 3) > 0)
            state.counters["loadavg"] = load[0];
    }
    state.SetLabel(f.modelName);
}

void BM_LaneMemory(benchmark::State& state)
{
    Fixture& f = fixture(state.range(0) != 0);
    for (auto _ : state) { }
    state.counters["session_MB"] = f.sessionMegabytes;
    state.counters["lanes_MB"] = f.lanesMegabytes;
    state.counters["lanes"] = f.lanes;
    state.counters["lanes_share_percent"] = f.sessionMegabytes > 0 ? 100 * f.lanesMegabytes / f.sessionMegabytes : 0;
}

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void BM_HourOfUnreadCallAudio(benchmark::State& state)
{
    for (auto _ : state) {
        AvatarPlayer::Options options;
        options.targetSize = [] { return QSize(420, 420); };
        AvatarPlayer player(options);
        player.setFrames(fixture().urls);
        player.setPaused(false);
        // The idle frames decoded ahead are held before the audio starts.
        std::this_thread::sleep_for(500ms);
        player.settle();
        const long before = residentKilobytes();
        // A call's remote audio, 10 ms at a time, into a player that shows no lip-sync.
        const std::vector<float> block(160, 0.1f);
        for (int64_t i = 0; i < 360000 * state.range(0); ++i) {
            player.appendAudio(block);
            if (i % 1000 == 0)
                player.state();
        }
        const auto s = player.state();
        state.counters["buffer_MB"] = double(s.bufferBytes) / 1e6;
        state.counters["rss_growth_MB"] = double(residentKilobytes() - before) / 1e3;
        state.counters["dropped_s"] = double(player.stats().droppedSamples) / 16000;
    }
}

} // namespace

// Argument: 0 fp32, 1 int8.
BENCHMARK(BM_ChunkToFirstLipSyncedFrame)
    ->ArgName("int8")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->ComputeStatistics("max", maxOf)
    ->UseManualTime();
BENCHMARK(BM_SustainedAnswer)
    ->ArgNames({ "seconds", "int8" })
    ->Args({ 60, 0 })
    ->Args({ 60, 1 })
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->ComputeStatistics("max", maxOf)
    ->UseManualTime();
// What the lanes add to one session's memory, fp32 and int8.
BENCHMARK(BM_LaneMemory)->ArgName("int8")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
// One hour, and two to show that the growth stops at the bound.
BENCHMARK(BM_HourOfUnreadCallAudio)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    // The heap as the program has it, and the libraries it loads a second after its start: a first
    // answer measured here does not wait for them.
    platform::limitHeapArenas();
    platform::loadFFmpegLibraries();
    platform::loadInferenceLibraries();
    if (auto model = testing_support::lipSyncBenchModel(); !model) {
        std::fprintf(stderr, "bench_speech_to_lips: %s\n", qPrintable(model.error().message));
        return 2;
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
