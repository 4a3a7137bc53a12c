// Seconds per frame of each stage of an avatar cache preparation, on the astronaut clip (run
// under `taskset -c 0,1` for two cores). Face detection runs the tiny generated network: the
// real one's cost scales with its weights, the decoding and suppression around it do not.
#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/Wav2LipCacheProcessor.h"
#include "KalvoCompanion/capture/MediaConverter.h"
#include "testing/VideoFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

namespace {

// Both the clip's length and the divisor of the per-frame figures, which therefore hold only when
// the extraction yields exactly this many PNGs.
constexpr int frameCount = 25;
constexpr int frameSize = 512;

struct Fixture {
    // Declared first and so destroyed last: the folder is removed after the pool and the cache are
    // gone.
    QTemporaryDir dir;
    QString video;
    QStringList pngs;
    std::shared_ptr<platform::PixelBufferPool> pool;
    std::shared_ptr<kalvo::AvatarCache> cache;

    Fixture()
    {
        // Set before the cache is created below, so that a cache location taken from this variable
        // falls inside the temporary folder.
        qputenv("XDG_CACHE_HOME", dir.filePath("cache").toUtf8());
        video = dir.filePath("astronaut.mp4");
        if (!testing_support::makeAstronautVideo(dir.path(), video, frameCount, frameSize))
            qFatal("cannot make the astronaut clip");
        QDir().mkpath(dir.filePath("png"));
        kalvo::MediaConverter converter(kalvo::MediaConverter::Options::imageSequence);
        converter.outputURL = dir.filePath("png");
        converter.prepare(video);
        auto result = converter.extractVideoFrames(3, "png", std::nullopt, std::nullopt, nullptr, nullptr, {});
        // These PNGs are the input of the three benchmarks after extraction, which therefore do
        // not depend on BM_Extract having run.
        pngs = *result.value().urls;
        pool = std::make_shared<platform::PixelBufferPool>(
            platform::PixelBufferAttributes { frameSize, frameSize, platform::PixelFormat::bgra32, {} });
        cache = kalvo::AvatarCache::create("0123456789abcdef0123456789abcdef").value();
        QDir().mkpath(cache->cacheURL + "/frames");
    }
};

Fixture& fixture()
{
    // Built on the first call, which each benchmark makes ahead of its timed loop, so making the
    // clip and its PNGs stays out of the figures. Later benchmarks share the same instance.
    static Fixture instance;
    return instance;
}

void perFrame(benchmark::State& state)
{
    // The rate multiplies the frames by the iterations and divides by the elapsed time; inverting
    // it gives seconds per frame. Three iterations in 6 s: 25 * 3 / 6 = 12.5 frames a second,
    // shown as 0.08.
    state.counters["s_per_frame"]
        = benchmark::Counter(frameCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Extract(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        // Emptied each time, so no iteration meets the files of the one before.
        QDir(f.dir.filePath("out")).removeRecursively();
        QDir().mkpath(f.dir.filePath("out"));
        kalvo::MediaConverter converter(kalvo::MediaConverter::Options::imageSequence);
        converter.outputURL = f.dir.filePath("out");
        converter.prepare(f.video);
        auto result = converter.extractVideoFrames(3, "png", std::nullopt, std::nullopt, nullptr, nullptr, {});
        benchmark::DoNotOptimize(result);
    }
    perFrame(state);
}

void BM_LoadAndWriteJpeg(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        for (int n = 0; n < frameCount; ++n) {
            // Reading the PNG into a pooled buffer is timed together with the JPEG write; the
            // figure is the sum of both.
            auto frame = kalvo::loadFrame(f.pngs[n], *f.pool);
            auto name = f.cache->saveFrame(*frame.value(), n, {}, "jpg", 0.95);
            benchmark::DoNotOptimize(name);
        }
    }
    perFrame(state);
}

void BM_DetectFace(benchmark::State& state)
{
    auto& f = fixture();
    auto model = kalvo::S3fdFaceDetectionModel::load(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx");
    kalvo::FaceDetect faces(std::move(model.value()), 0.3f, 0.5f, { 0, 0, 10, 0 });
    // All frames are decoded before the loop and held throughout, so neither PNG reading nor the
    // model load counts towards detection.
    std::vector<platform::PixelBufferRef> frames;
    for (const auto& png : f.pngs)
        frames.push_back(kalvo::loadFrame(png, *f.pool).value());
    for (auto _ : state) {
        for (const auto& frame : frames)
            benchmark::DoNotOptimize(faces.detectFace(*frame));
    }
    perFrame(state);
}

void BM_CropsBothModes(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        // The clock stands still while the output folders are emptied and a new processor is
        // created; only process() is meant to be measured, and each iteration starts with no crops
        // on disk.
        state.PauseTiming();
        for (const char* name : { "wav2lip", "wav2lip_hd" }) {
            QDir(f.dir.filePath(name)).removeRecursively();
            QDir().mkpath(f.dir.filePath(name));
        }
        auto processor = kalvo::Wav2LipCacheProcessor::create(f.dir.filePath("wav2lip"), f.dir.filePath("wav2lip_hd"),
            2, KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx");
        state.ResumeTiming();
        auto positions = processor.value()->process(f.pngs, *f.pool, nullptr, {});
        benchmark::DoNotOptimize(positions);
    }
    perFrame(state);
}

// Wall-clock time, so work done on other threads shows as the wait it causes; perFrame's rate uses
// the same clock. The fixed count of three replaces the library's own search for an iteration
// count.
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadAndWriteJpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DetectFace)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CropsBothModes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

// Written out instead of using the library's ready-made main, so that the Qt application object
// exists before a benchmark first builds the fixture.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
