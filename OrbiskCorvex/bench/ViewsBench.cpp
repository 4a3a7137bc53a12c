// The renderable-views composer at 1080p: a PDF-sized (960 x 540) and a movie-sized (480 x 270)
// view over the mixer's frame, alone and under a full-frame canvas with a replayed stroke, each
// pass read back, against ffmpeg overlaying the same layers; a pass elided to the mixer's own
// frame; uploads of unchanged views per frame.
#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"
#include "OrbiskCorvex/core/drawing/ZVKPenDrawingInstrument.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"

#include <QApplication>
#include <QPalette>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

AudioStreamBasicDescription monoFloat()
{
    return platform::makeLinearPcmFormat(48000, 1, platform::PcmSampleType::float32, false);
}

class Sink : public ZVKRenderableViewsComposerDataConsumer {
public:
    explicit Sink(bool needsBytes)
        : m_needsBytes(needsBytes)
    {
    }
    bool videoRenderableViewsComposerNeedsPixelBytes() const override { return m_needsBytes; }

private:
    bool m_needsBytes;
};

// Stands for the mixer's output in the composition.
class MixerOutput : public ZVKRenderableView {
public:
    using ZVKRenderableView::ZVKRenderableView;
    void performRenderWithCompletion(RenderCompletion completion) override
    {
        setOffscreenContext(ZVKRenderableViewContext::createVideoRenderableViewContextForBlendoraOutput());
        completion(true);
    }
};

ZVKRenderableView* solidView(QWidget* parent, QRect geometry, QColor color)
{
    auto* view = new ZVKRenderableView(parent);
    view->setGeometry(geometry);
    auto* content = new QWidget(view->contentView());
    content->setGeometry(QRect(QPoint(), geometry.size()));
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, color);
    content->setPalette(palette);
    return view;
}

PixelBufferRef solidFrame(std::uint8_t value)
{
    auto buffer = platform::PixelBuffer::create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        std::fill_n(buffer->baseAddress() + y * buffer->bytesPerRow(), kWidth * 4, value);
    return buffer;
}

// A started mixer with one input that has composed a frame, and a shown capture view.
struct Scene {
    Scene()
    {
        mixer = ZVKBlendora::initWithOutputVideoSize({ kWidth, kHeight }, monoFloat());
        capture.resize(kWidth, kHeight);
    }
    std::shared_ptr<ZVKBlendora> mixer;
    QWidget capture;
};

// Passes over the mixer's frame, each read back: frames a second and uploads a frame.
void measurePasses(benchmark::State& state, Scene& scene)
{
    scene.capture.show();
    auto composer = ZVKRenderableViewsComposer::initWithBlendora(scene.mixer, &scene.capture);
    auto sink = std::make_shared<Sink>(true);
    composer->addListener(sink);
    composer->setRunning(true);
    QCoreApplication::processEvents();
    auto frame = solidFrame(90);
    ZVKMetalTextureCacheRef cache;
    ZVKMetalTextureCacheCreate(&cache);
    ZVKMetalTextureRef wrapper;
    cache->createTextureFromImage(frame.get(), ZVKPixelFormatBGRA8Unorm, kWidth, kHeight, 0, &wrapper);
    const ZVKTextureRef texture = ZVKMetalTextureGetTexture(wrapper);
    auto* driver = ZVKMetalDriver::sharedDriver();
    driver->runSynchronouslyOnVideoProcessingQueue([&] { composer->performRenderingPassesWithVideoTexture(texture); });
    const std::uint64_t uploadsBefore = composer->uploadsCount();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        driver->runSynchronouslyOnVideoProcessingQueue(
            [&] { composer->performRenderingPassesWithVideoTexture(texture); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["fps"] = double(state.iterations()) / seconds;
    state.counters["uploads_per_frame"] = double(composer->uploadsCount() - uploadsBefore) / double(state.iterations());
    composer->setRunning(false);
}

void BM_ViewsPass1080p(benchmark::State& state)
{
    if (!ZVKMetalDriver::sharedDriver()) {
        state.SkipWithError("no GL 4.5 context");
        return;
    }
    Scene scene;
    auto* output = new MixerOutput(&scene.capture);
    output->setGeometry(0, 0, kWidth, kHeight);
    solidView(&scene.capture, QRect(100, 100, 960, 540), Qt::red);
    solidView(&scene.capture, QRect(1300, 700, 480, 270), Qt::green);
    measurePasses(state, scene);
}
BENCHMARK(BM_ViewsPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same two views under a canvas covering the whole frame, holding a replayed pen stroke.
void BM_ViewsPassWithCanvas1080p(benchmark::State& state)
{
    if (!ZVKMetalDriver::sharedDriver()) {
        state.SkipWithError("no GL 4.5 context");
        return;
    }
    Scene scene;
    auto* output = new MixerOutput(&scene.capture);
    output->setGeometry(0, 0, kWidth, kHeight);
    solidView(&scene.capture, QRect(100, 100, 960, 540), Qt::red);
    solidView(&scene.capture, QRect(1300, 700, 480, 270), Qt::green);
    auto* canvas = new ZVKDrawingCanvasRenderableView(QRect(0, 0, kWidth, kHeight), 1, &scene.capture);
    auto pen = std::make_shared<ZVKPenDrawingInstrument>();
    canvas->attachInstrument(pen);
    const ZVKValue stroke
        = ZVKValue::Array { ZVKBrushDrawingInstrumentSegment({ 0.1, 0.5 }, { 0.9, 0.5 }).convertToDictionary() };
    if (!pen->drawContent(ZVKDictionary { { "w", 8.0 }, { "c", "#ff0000ff" }, { "s", stroke } })) {
        state.SkipWithError("the stroke did not replay");
        return;
    }
    canvas->forceDrawInstruments();
    measurePasses(state, scene);
}
BENCHMARK(BM_ViewsPassWithCanvas1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ViewsElidedPass1080p(benchmark::State& state)
{
    if (!ZVKMetalDriver::sharedDriver()) {
        state.SkipWithError("no GL 4.5 context");
        return;
    }
    Scene scene;
    auto* output = new MixerOutput(&scene.capture);
    output->setGeometry(0, 0, kWidth, kHeight);
    scene.capture.show();
    auto composer = ZVKRenderableViewsComposer::initWithBlendora(scene.mixer, &scene.capture);
    auto sink = std::make_shared<Sink>(false);
    composer->addListener(sink);
    composer->setRunning(true);
    QCoreApplication::processEvents();
    // One real frame through the mixer, so it has a frame of its own to hand on.
    auto input = mixertest::TestInput::make(true, false);
    auto audio = mixertest::TestInput::make(false, true);
    audio->source = std::make_shared<mixertest::ConstantSource>(monoFloat(), 0);
    auto frame = solidFrame(90);
    input->setFrame(frame);
    scene.mixer->setMasterVideoInput(input);
    scene.mixer->setActiveVideoInputs({ input });
    scene.mixer->setMasterAudioInput(audio);
    scene.mixer->setActiveAudioStreamInputs({ audio });
    if (!scene.mixer->start()) {
        state.SkipWithError("mixer did not start");
        return;
    }
    input->pushPixelBuffer(frame.get());
    auto* driver = ZVKMetalDriver::sharedDriver();
    const ZVKTextureRef texture = scene.mixer->outputTexture();
    const std::uint64_t elidedBefore = composer->elidedPassesCount();
    for (auto _ : state)
        driver->runSynchronouslyOnVideoProcessingQueue(
            [&] { composer->performRenderingPassesWithVideoTexture(texture); });
    state.counters["elided"] = double(composer->elidedPassesCount() - elidedBefore) / double(state.iterations());
    scene.mixer->pause();
    composer->setRunning(false);
}
BENCHMARK(BM_ViewsElidedPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The anchors: ffmpeg overlaying the same layers in RGB, without and with a full-frame canvas
// (transparent but for an 8-pixel red stroke across the middle) on top. As the pass has them, the
// views are opaque and every layer is in memory: each raw BGRA file is read once and its frame
// repeated by the loop filter. A frame's time is the difference between a long and a short run of
// the same command over their difference in frames, so neither starting ffmpeg nor reading and
// setting up its layers counts, as setting up the pass does not.
void ffmpegOverlay(benchmark::State& state, bool withCanvas)
{
    const auto folder = std::filesystem::temp_directory_path() / ("views-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& name, int width, int height, char value) {
        std::ofstream out(folder / name, std::ios::binary);
        std::string row;
        for (int x = 0; x < width; ++x)
            row += std::string { value, value, value, char(0xff) };
        for (int y = 0; y < height; ++y)
            out.write(row.data(), std::streamsize(row.size()));
    };
    write("background.raw", kWidth, kHeight, 90);
    write("pdf.raw", 960, 540, 120);
    write("movie.raw", 480, 270, 60);
    {
        std::ofstream out(folder / "canvas.raw", std::ios::binary);
        const std::string clear(std::size_t(kWidth) * 4, 0);
        std::string stroke = clear;
        for (int x = kWidth / 10; x < kWidth * 9 / 10; ++x)
            stroke.replace(std::size_t(x) * 4, 4, std::string("\x00\x00\xff\xff", 4));
        for (int y = 0; y < kHeight; ++y) {
            const std::string& row = std::abs(y - kHeight / 2) < 4 ? stroke : clear;
            out.write(row.data(), std::streamsize(row.size()));
        }
    }
    auto input = [&](const char* size, const char* name) {
        return std::string(" -f rawvideo -pix_fmt bgra -s ") + size + " -r 30 -i " + (folder / name).string();
    };
    auto command = [&](int frames) {
        // Each input's one frame, held and repeated.
        const std::string loop = "loop=loop=" + std::to_string(frames - 1) + ":size=1";
        std::string graph = "[0]" + loop + "[m];[1]" + loop + "[p];[2]" + loop + "[v];"
            + "[m][p]overlay=100:100:format=rgb[a];[a][v]overlay=1300:700:format=rgb";
        // The layers stay in BGRA through the graph, as the pass composes them: by default overlay
        // would turn each into yuv420 and back.
        graph += withCanvas ? "[b];[3]" + loop + "[c];[b][c]overlay=0:0:format=rgb,format=bgra" : ",format=bgra";
        return "ffmpeg -v error -nostdin" + input("1920x1080", "background.raw") + input("960x540", "pdf.raw")
            + input("480x270", "movie.raw") + (withCanvas ? input("1920x1080", "canvas.raw") : std::string())
            + " -filter_complex \"" + graph + "\" -f rawvideo -y /dev/null";
    };
    constexpr int kShort = 10, kLong = 130;
    const std::string shortRun = command(kShort), longRun = command(kLong);
    auto timed = [](const std::string& line) {
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(line.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return status == 0 ? seconds : -1.0;
    };
    double total = 0;
    for (auto _ : state) {
        const double longer = timed(longRun), shorter = timed(shortRun);
        if (longer < 0 || shorter < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        const double seconds = std::max(longer - shorter, 1e-6);
        state.SetIterationTime(seconds / (kLong - kShort));
        total += seconds;
    }
    if (total > 0)
        state.counters["fps"] = double(state.iterations()) * (kLong - kShort) / total;
    std::filesystem::remove_all(folder);
}

void BM_FfmpegViewsOverlay1080p(benchmark::State& state)
{
    ffmpegOverlay(state, false);
}
BENCHMARK(BM_FfmpegViewsOverlay1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_FfmpegViewsWithCanvasOverlay1080p(benchmark::State& state)
{
    ffmpegOverlay(state, true);
}
BENCHMARK(BM_FfmpegViewsWithCanvasOverlay1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
