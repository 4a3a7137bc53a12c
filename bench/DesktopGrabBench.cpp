// One 1080p desktop image as the desktop capture input takes it (MIT-SHM into a frame of its own
// ring, made opaque), beside ffmpeg's x11grab reading the same screen. Needs an X display of at
// least 1920x1080 ($DISPLAY; scripts/bench runs it in the test environment).
#include "platform/video/X11CaptureConnection.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr platform::X11Rect k1080p { 0, 0, 1920, 1080 };

void BM_DesktopGrab1080p(benchmark::State& state)
{
    // One connection for every run: the capture input keeps its own for its thread's life.
    static auto x = platform::X11CaptureConnection::open();
    if (!x || x->screenBounds().width < 1920 || x->screenBounds().height < 1080) {
        state.SkipWithError("no X display of 1920x1080 or more");
        return;
    }
    std::uint64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto frame = x->grabScreen(k1080p);
        if (!frame) {
            state.SkipWithError("the grab failed");
            break;
        }
        benchmark::DoNotOptimize(frame->baseAddress()[0]);
        ++frames;
    }
    state.counters["shared_memory"] = x->usesSharedMemory() ? 1 : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (frames > 0)
        state.counters["ms_per_frame"] = seconds / double(frames) * 1000.0;
}
BENCHMARK(BM_DesktopGrab1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

double ffmpegSeconds(int frames)
{
    const char* display = std::getenv("DISPLAY");
    const std::string command
        = std::string("ffmpeg -v error -nostdin -f x11grab -framerate 1000 -video_size 1920x1080 -i ")
        + (display ? display : ":0") + " -frames:v " + std::to_string(frames) + " -f rawvideo -y /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The anchor: the difference between a long and a short x11grab run, per frame, so that
// ffmpeg's start-up is not counted.
void BM_FfmpegX11Grab1080p(benchmark::State& state)
{
    constexpr int kShort = 10, kLong = 310;
    double total = 0;
    for (auto _ : state) {
        const double shortRun = ffmpegSeconds(kShort);
        const double longRun = ffmpegSeconds(kLong);
        if (shortRun < 0 || longRun < 0) {
            state.SkipWithError("ffmpeg x11grab failed");
            break;
        }
        const double perFrame = std::max(longRun - shortRun, 1e-6) / (kLong - kShort);
        state.SetIterationTime(perFrame);
        total += perFrame;
    }
    if (total > 0)
        state.counters["ms_per_frame"] = total / double(state.iterations()) * 1000.0;
}
BENCHMARK(BM_FfmpegX11Grab1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
