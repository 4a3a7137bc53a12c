// The five-view holographic render at 960 x 960 and the camera processing of one frame at the
// processing sizes 518 and 252 (tiny stand-in models: the depth stage here measures the
// pre- and post-processing around the model, not the real network).
#include "KalvoCompanion/display3d/depth/CameraProcessingPipeline.h"
#include "KalvoCompanion/display3d/holo/HoloOutputRenderer.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"
#include "platform/core/PixelFormat.h"
#include "testing/EventLoopWait.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

namespace {

using namespace kalvo;

// Random pixels and depth stand in for a camera frame. The mask is 1 everywhere, and the blurred
// copy is a clone so that it has its own pixels at the same size and format.
std::shared_ptr<PersonFrame> frameOfSize(int size)
{
    auto frame = std::make_shared<PersonFrame>();
    frame->croppedFrame = cv::Mat(size, size, CV_8UC4);
    cv::randu(frame->croppedFrame, 0, 255);
    frame->depthTexure = cv::Mat(size, size, CV_32F);
    cv::randu(frame->depthTexure, 0.0f, 1.0f);
    frame->segmentationMaskTexture = cv::Mat(size, size, CV_32F, cv::Scalar(1));
    frame->blurredTexture = frame->croppedFrame.clone();
    return frame;
}

// The context comes first because scene and renderer are both built on it; without one the
// benchmark is skipped, not failed.
void BM_HoloRenderFiveViews960(benchmark::State& state)
{
    auto context = GlContext::make();
    if (!context) {
        state.SkipWithError("no GL context");
        return;
    }
    // A software context gets a coarser mesh. The count is reported as a counter below, since
    // times taken with 256 and with 1000 are not comparable.
    const int verticesPerSide = context.value()->isSoftware() ? 256 : 1000;
    HoloPersonMeshScene scene(context.value(), 960, 960, false, verticesPerSide, 0.128125f);
    scene.print = nullptr;
    scene.setup();
    HoloOutputRenderer renderer(context.value(), 960, 960);
    // The frame is handed over once, before the loop, so its intake is not part of the measured
    // time.
    scene.didProcessFrame(frameOfSize(518));
    for (auto _ : state) {
        scene.render();
        renderer.render(scene.renderTargetTextures);
        benchmark::DoNotOptimize(renderer.readOutput());
    }
    state.counters["verticesPerSide"] = verticesPerSide;
    state.SetLabel(context.value()->renderer());
}
BENCHMARK(BM_HoloRenderFiveViews960)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain int is enough: frames are delivered on the main thread, which is also where the
// benchmark loop reads the count.
struct Receiver : CameraProcessingPipelineDelegate {
    void didProcessFrame(const std::shared_ptr<PersonFrame>&) override { ++frames; }
    int frames = 0;
};

void BM_CameraProcessingFrame(benchmark::State& state)
{
    const int size = int(state.range(0));
    auto made = CameraProcessingPipeline::make(
        platform::ml::ModelStore({ std::string(KALVO_DISPLAY3D_MODELS_DIR) + "/" + std::to_string(size) }));
    if (!made) {
        state.SkipWithError(made.error().description().toStdString().c_str());
        return;
    }
    auto& pipeline = *made.value();
    Receiver receiver;
    pipeline.setDelegate(&receiver);
    // Stage times from the moments each stage begins.
    using Clock = std::chrono::steady_clock;
    // Blur and depth begin on different threads, possibly at the same moment, so the map needs a
    // lock.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> starts;
    pipeline.stageWillRun = [&](const char* stage) {
        std::lock_guard lock(mutex);
        starts[stage] = Clock::now();
    };
    // With no face rectangle the pipeline takes a centred crop of 0.8 of the height: 576 x 576
    // source pixels, scaled by about 0.9 for size 518 and by 0.4375 for 252.
    auto buffer = platform::PixelBuffer::create(1280, 720, platform::PixelFormat::bgra32);
    double cropMs = 0;
    for (auto _ : state) {
        const int before = receiver.frames;
        pipeline.process(buffer);
        // The frame comes back by a queued call: the main thread sleeps until then.
        if (!testing_support::runEventsUntil(
                Clock::now() + std::chrono::seconds(10), [&] { return receiver.frames != before; })) {
            // A failed frame never reaches the delegate, so running out of time is how a failure
            // shows here.
            state.SkipWithError("the frame did not come back");
            return;
        }
        std::lock_guard lock(mutex);
        // Crop and depth follow each other on one thread, so the gap between their starts is the
        // crop's time, including the hand-over to blur.
        cropMs += std::chrono::duration<double, std::milli>(starts["depth"] - starts["crop"]).count();
    }
    state.counters["crop_ms"] = benchmark::Counter(cropMs / double(state.iterations()));
}
// The stages run on other threads, so wall time is measured; the main thread's CPU time would miss
// them.
BENCHMARK(BM_CameraProcessingFrame)->Arg(518)->Arg(252)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before a benchmark runs, because frames come back through
    // its event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
