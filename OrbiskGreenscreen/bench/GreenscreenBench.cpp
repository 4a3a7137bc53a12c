// The person mask of a 720p frame through the whole processor (scaling, the model, guided
// upsampling, hard edges) against the model alone on OpenCV DNN, with a stand-in model of a real
// one's cost. Its manifest carries int8 ranges, as a model calibrated at its first use has them:
// the mask runs on the default route (int8) and, for comparison, on a forced fp32 route, which is
// what a model without ranges runs until its calibration.

#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

const std::filesystem::path kBenchModels = std::filesystem::path(KALVO_GREENSCREEN_TEST_MODELS) / "bench";

PixelBufferRef frame720p()
{
    auto buffer = platform::PixelBuffer::create(1280, 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
            const bool figure = (x - 640) * (x - 640) / 4 + (y - 400) * (y - 400) < 260 * 260;
            p[0] = uint8_t(figure ? 180 + (x % 40) : 30 + (y % 30));
            p[1] = uint8_t(figure ? 150 : 60);
            p[2] = uint8_t(figure ? 200 - (y % 50) : 40);
            p[3] = 255;
        }
    return buffer;
}

void BM_SegmentationMask720p(benchmark::State& state)
{
    const bool int8 = state.range(1) != 0;
    const auto model = kBenchModels / "OrbiskGreenscreen.onnx";
    auto processor = int8
        ? ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(model)
        : ZVKOrbiskGreenscreenImageProcessor::createWithModelURL(model, platform::ml::Precision::Fp32);
    if (!processor) {
        state.SkipWithError("the stand-in model does not load");
        return;
    }
    state.SetLabel(int8 ? "default route (int8)" : "forced fp32");
    processor->setHardEdgesEnabled(state.range(0) != 0);
    const auto frame = frame720p();
    // The first frame compiles the shaders and fills the pools.
    processor->processPixelBuffer(frame.get());
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto mask = processor->processPixelBuffer(frame.get());
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!mask) {
            state.SkipWithError("no mask");
            return;
        }
        benchmark::DoNotOptimize(mask.get());
    }
    state.counters["ms"] = total / double(state.iterations());
}
BENCHMARK(BM_SegmentationMask720p)
    ->ArgNames({ "hard", "int8" })
    ->Args({ 1, 1 })
    ->Args({ 0, 1 })
    ->Args({ 1, 0 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The model alone, on the session `options` open: its time per run.
void timeModelAlone(benchmark::State& state, const platform::ml::SessionOptions& options)
{
    auto model = platform::ml::ModelStore({ kBenchModels }).resolve("OrbiskGreenscreen");
    if (!model) {
        state.SkipWithError("the stand-in model is missing");
        return;
    }
    auto session = platform::ml::open(model.value(), options);
    if (!session) {
        state.SkipWithError("the stand-in model does not load");
        return;
    }
    state.SetLabel(std::string(session.value()->backendName()));
    std::vector<float> input(3 * 256 * 256, 0.5f), output(128 * 128);
    const platform::ml::Tensor in { "inputImage", input, { 1, 3, 256, 256 } };
    platform::ml::Tensor out { "outputImage", output, { 1, 1, 128, 128 } };
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (!session.value()->run({ &in, 1 }, { &out, 1 })) {
            state.SkipWithError("the model failed");
            return;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["ms"] = total / double(state.iterations());
}

void BM_SegmentationModelOpenCvDnn(benchmark::State& state)
{
    platform::ml::SessionOptions options;
    options.backend = platform::ml::Backend::OpenCvDnn;
    timeModelAlone(state, options);
}
BENCHMARK(BM_SegmentationModelOpenCvDnn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same model alone on the route the processor takes by default (int8 with the ranges in its
// manifest, on oneDNN or XNNPACK, whichever is faster here): the share of the mask's time that is
// the model's.
void BM_SegmentationModelDefaultRoute(benchmark::State& state)
{
    timeModelAlone(state, {});
}
BENCHMARK(BM_SegmentationModelDefaultRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same in int8 on XNNPACK, beside the default route's figure.
void BM_SegmentationModelXnnpackInt8Route(benchmark::State& state)
{
    timeModelAlone(state, { .backend = platform::ml::Backend::Xnnpack, .precision = platform::ml::Precision::Int8 });
}
BENCHMARK(BM_SegmentationModelXnnpackInt8Route)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same model alone in fp32 on the route the processor takes for it: the forced fp32 mask's model.
void BM_SegmentationModelFp32Route(benchmark::State& state)
{
    timeModelAlone(state, { .precision = platform::ml::Precision::Fp32 });
}
BENCHMARK(BM_SegmentationModelFp32Route)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
