// Four 1080p inputs composed per frame (background, chroma-keyed overlay, two picture-in-picture),
// on the fast path and on the naive chain, and the ffmpeg filter graph doing the same job on
// the same raw frames, in one run. Run under scripts/bench (taskset, LP_NUM_THREADS).
#include "OrbiskCorvex/tests/ZVKFourInputScene.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// CPU time of every thread of the process (the video queue and llvmpipe's), in milliseconds:
// per frame it is the work done, which a busy machine stretches less than the wall clock.
double processCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

scene::FourInputScene& sharedScene()
{
    static scene::FourInputScene scene(1920, 1080);
    return scene;
}

void composeFrames(benchmark::State& state, bool fast)
{
    if (!ZVKMetalDriver::sharedDriver()) {
        state.SkipWithError("no GL 4.5 context");
        return;
    }
    auto& scene = sharedScene();
    int frame = 0;
    const double cpuStart = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto* out = scene.compose(frame++, fast);
        benchmark::DoNotOptimize(out);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["fps"] = double(state.iterations()) / seconds;
    state.counters["cpu_ms"] = (processCpuMs() - cpuStart) / double(std::max<std::int64_t>(1, state.iterations()));
    state.counters["drops"] = double(scene.mixer->droppedPassesCount());
}

void BM_GLProbe4x1080pKey_Fast(benchmark::State& state)
{
    composeFrames(state, true);
}
BENCHMARK(BM_GLProbe4x1080pKey_Fast)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GLProbe4x1080pKey_Naive(benchmark::State& state)
{
    composeFrames(state, false);
}
BENCHMARK(BM_GLProbe4x1080pKey_Naive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// End to end through ZVKBlendora: the master input's push composes the four inputs (chroma-key
// composer on the overlay), then the post-processing step and the read-back of the output.
void composeThroughMixer(benchmark::State& state, bool fast)
{
    if (!ZVKMetalDriver::sharedDriver()) {
        state.SkipWithError("no GL 4.5 context");
        return;
    }
    ZVKBlendoraInputComposer::setFastPathsEnabled(fast);
    scene::MixerScene mixerScene(sharedScene());
    if (!mixerScene.mixer || !mixerScene.mixer->started()) {
        state.SkipWithError("mixer did not start");
        return;
    }
    int frame = 0;
    std::vector<double> frameMs;
    const double cpuStart = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(mixerScene.compose(frame++));
        frameMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(frameMs.begin(), frameMs.end());
    state.counters["fps"] = double(state.iterations()) / seconds;
    state.counters["cpu_ms"] = (processCpuMs() - cpuStart) / double(std::max<std::int64_t>(1, state.iterations()));
    state.counters["p50_ms"] = frameMs.empty() ? 0 : frameMs[frameMs.size() / 2];
    state.counters["p99_ms"] = frameMs.empty() ? 0 : frameMs[std::min(frameMs.size() - 1, frameMs.size() * 99 / 100)];
    state.counters["drops"] = double(mixerScene.mixer->droppedFramesCount());
    ZVKBlendoraInputComposer::setFastPathsEnabled(true);
}

void BM_MixerCompose4x1080pKey(benchmark::State& state)
{
    composeThroughMixer(state, true);
}
BENCHMARK(BM_MixerCompose4x1080pKey)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_MixerCompose4x1080pKey_NoFastPath(benchmark::State& state)
{
    composeThroughMixer(state, false);
}
BENCHMARK(BM_MixerCompose4x1080pKey_NoFastPath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The anchor: ffmpeg's chromakey, overlay and scale on the same raw BGRA frames.
void BM_FfmpegGraph4x1080pKey(benchmark::State& state)
{
    auto& scene = sharedScene();
    const auto folder = std::filesystem::temp_directory_path() / ("corvex-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 4; ++i) {
        std::ofstream out(folder / ("input" + std::to_string(i) + ".raw"), std::ios::binary);
        for (const auto& buffer : scene.inputs[i])
            for (int y = 0; y < buffer->height(); ++y)
                out.write(reinterpret_cast<const char*>(buffer->baseAddress() + y * buffer->bytesPerRow()),
                    std::streamsize(buffer->width()) * 4);
    }
    const int frames = 60;
    std::string command = "ffmpeg -v error -nostdin";
    for (int i = 0; i < 4; ++i)
        command += " -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -stream_loop " + std::to_string(frames / 2 - 1)
            + " -i " + (folder / ("input" + std::to_string(i) + ".raw")).string();
    command += " -filter_complex \"[1]chromakey=0x00FF00:0.13:0[k];[0][k]overlay[a];[2]scale=480:270[p];"
               "[3]scale=480:270[q];[a][p]overlay=40:40[b];[b][q]overlay=1400:770,format=bgra\""
               " -f rawvideo -y /dev/null";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(seconds / frames);
        total += seconds;
    }
    if (total > 0)
        state.counters["fps"] = double(state.iterations()) * frames / total;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FfmpegGraph4x1080pKey)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
