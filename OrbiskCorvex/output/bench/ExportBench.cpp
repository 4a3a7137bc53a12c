// A minute of 1080p edit exported: two clips joined by a one-second dissolve, against the ffmpeg
// command line's xfade/acrossfade graph over the same clips with the same preset, bitrate and
// key-frame interval; and the same with a quarter-size picture watermark (ffmpeg: overlay).
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"
#include "OrbiskCorvex/output/composition/ZVKTransitionCompositionItem.h"
#include "OrbiskCorvex/output/export/ZVKVideoExporter.h"

#include <QColor>
#include <QImage>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kClipSeconds = 30.5; // two of them over a 1 s dissolve: 60 s
// Two clips of 30.5 s sharing a 1 s dissolve last 60 s, so 1800 frames at 30 a second. Both fps
// counters divide by this, so it must follow any change to kClipSeconds or the dissolve.
constexpr int kFrames = 60 * 30;
constexpr int kBitRate = 6000000;
constexpr int kKeyFrameInterval = 60;
const char* const kPreset = "veryfast";

// The clips and the watermark, made once per run by the ffmpeg command line.
const fs::path& material()
{
    // Runs on the first call only. An empty path is remembered too, so after a failed ffmpeg run
    // each benchmark skips itself instead of trying again.
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("bench_export_" + std::to_string(getpid()));
        fs::create_directories(made);
        for (const char* name : { "a", "b" }) {
            const std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=30:d="
                + std::to_string(kClipSeconds) + " -f lavfi -i sine=frequency=440:sample_rate=44100:d="
                + std::to_string(kClipSeconds) + " -c:v libx264 -preset veryfast -b:v 8M -pix_fmt yuv420p -c:a aac "
                + (made / (std::string(name) + ".mp4")).string();
            if (std::system(command.c_str()) != 0)
                return fs::path();
        }
        QImage mark(kWidth / 4, kHeight / 4, QImage::Format_ARGB32);
        // Partly transparent (alpha 200 of 255), so drawing the mark takes real blending and not
        // just a copy.
        mark.fill(QColor(0, 200, 0, 200));
        mark.save(QString::fromStdString((made / "mark.png").string()));
        // atexit takes a plain function pointer, so the lambda cannot capture the folder and
        // builds the same path again from the process id.
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("bench_export_" + std::to_string(getpid()))); });
        return made;
    }();
    return folder;
}

std::shared_ptr<ZVKVideoClipCompositionItem> clip(const fs::path& path)
{
    auto item = ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(path.string()));
    item->setRanges({ { platform::MediaTime::zero(), platform::MediaTime::fromSeconds(kClipSeconds, 600) } });
    return item;
}

// Builds the edit anew in each iteration but times the export alone. Building and exporting both
// report through callbacks, so each is waited for through a promise; the waits also keep the
// locals that the callbacks hold by reference alive until they are called.
void BM_Export1080pDissolve(benchmark::State& state)
{
    const fs::path& folder = material();
    if (folder.empty())
        return state.SkipWithError("no ffmpeg");
    for (auto _ : state) {
        ZVKOrbiskCompositionBuilderParameters parameters;
        parameters.outputSize = { double(kWidth), double(kHeight) };
        parameters.compositionItems = { clip(folder / "a.mp4"),
            std::make_shared<ZVKTransitionCompositionItem>(1, platform::MediaTime::make(1, 1)),
            clip(folder / "b.mp4") };
        // The argument is 0 or 1 and adds the watermark. Its scale and offsets have their
        // counterpart in the overlay of BM_FfmpegXfade1080p, so change both together.
        if (state.range(0))
            parameters.watermark = std::make_shared<ZVKOrbiskCompositionWatermark>(
                (folder / "mark.png").string(), platform::AffineTransform { 0.25, 0, 0, 0.25, 0.3, 0.3 }, 1.0, 0);
        std::promise<std::shared_ptr<ZVKOrbiskCompositionData>> built;
        ZVKOrbiskCompositionBuilder::compositionWithParameters(
            parameters, [&](auto data, ZVKErrorRef) { built.set_value(data); });
        const auto data = built.get_future().get();
        if (!data)
            return state.SkipWithError("the edit does not build");
        const fs::path output = folder / "export.mp4";
        // Size, bit rate, key-frame interval, preset and the audio's 44100 Hz, 2 channels and
        // 128000 bits must stay equal to the ffmpeg command's options, or the two rows no longer
        // compare.
        platform::Mp4Writer::VideoSettings video { kWidth, kHeight, kBitRate, kKeyFrameInterval, kPreset, 30 };
        auto exporter
            = ZVKVideoExporter::newWithOrbiskCompositionData(*data, output.string(), video, { 44100, 2, 128000 });
        std::promise<bool> finished;
        const auto start = std::chrono::steady_clock::now();
        exporter->startVideoCreationWithProgress(
            nullptr, [&](bool success, ZVKErrorRef, QImage) { finished.set_value(success); });
        const bool success = finished.get_future().get();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!success)
            return state.SkipWithError("the export failed");
        // The rows use manual time, so this value is what gets reported; building the edit and
        // making the exporter are left out of it.
        state.SetIterationTime(seconds);
        state.counters["fps"] = double(kFrames) / seconds;
        state.counters["restored_frames"] = double(exporter->restoredFramesCount());
        fs::remove(output);
    }
}
BENCHMARK(BM_Export1080pDissolve)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("watermark")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_FfmpegXfade1080p(benchmark::State& state)
{
    const fs::path& folder = material();
    if (folder.empty())
        return state.SkipWithError("no ffmpeg");
    // xfade wants the second at which the dissolve starts in the first clip: 30.5 - 1 = 29.5. The
    // second clip's 30.5 s from there end at 60 s.
    const std::string offset = std::to_string(kClipSeconds - 1);
    std::string graph = "[0:v][1:v]xfade=transition=fade:duration=1:offset=" + offset + "[x];";
    // 480x270 is a quarter of each side. At x=1296, y=81 the mark's centre is at 1536, 216: 0.3 of
    // the width right of the middle (960 + 576) and 0.3 of the height above it (540 - 324). Input
    // 2 exists only when the command below adds mark.png, under the same condition.
    graph += state.range(0) ? "[2:v]scale=480:270[m];[x][m]overlay=x=1296:y=81,format=yuv420p[v];"
                            : "[x]format=yuv420p[v];";
    graph += "[0:a][1:a]acrossfade=d=1[a]";
    for (auto _ : state) {
        const fs::path output = folder / "ffmpeg.mp4";
        // The graph is quoted because the shell would otherwise end the command at its semicolons.
        const std::string command = "ffmpeg -v error -nostdin -y -i " + (folder / "a.mp4").string() + " -i "
            + (folder / "b.mp4").string() + (state.range(0) ? " -i " + (folder / "mark.png").string() : "")
            + " -filter_complex \"" + graph + "\" -map [v] -map [a] -c:v libx264 -preset " + kPreset + " -b:v "
            + std::to_string(kBitRate) + " -g " + std::to_string(kKeyFrameInterval)
            + " -c:a aac -b:a 128k -ar 44100 -ac 2 -movflags +faststart " + output.string();
        const auto start = std::chrono::steady_clock::now();
        // Blocks until ffmpeg exits, so the time also holds the start of the process and the
        // opening of its inputs.
        const int status = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0)
            return state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(seconds);
        state.counters["fps"] = double(kFrames) / seconds;
        fs::remove(output);
    }
}
BENCHMARK(BM_FfmpegXfade1080p)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("watermark")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

// Supplies main, which runs the benchmarks registered above. The first one to run makes the clips,
// before its own clock starts.
BENCHMARK_MAIN();
