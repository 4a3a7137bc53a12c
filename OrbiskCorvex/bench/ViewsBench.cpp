// The renderable-views composer at 1080p: a PDF-sized (960 x 540) and a movie-sized (480 x 270)
// view over the mixer's frame, each pass read back, against ffmpeg overlaying the same layers;
// a pass elided to the mixer's own frame; uploads of unchanged views per frame.
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"

#include <QApplication>
#include <QPalette>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
BENCHMARK(BM_ViewsPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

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

// The anchor: ffmpeg overlaying the same three layers from raw BGRA frames.
void BM_FfmpegViewsOverlay1080p(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() / ("views-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& name, int width, int height, char value) {
        std::ofstream out(folder / name, std::ios::binary);
        const std::string row(std::size_t(width) * 4, value);
        for (int y = 0; y < height; ++y)
            out.write(row.data(), std::streamsize(row.size()));
    };
    write("background.raw", kWidth, kHeight, 90);
    write("pdf.raw", 960, 540, 120);
    write("movie.raw", 480, 270, 60);
    const int frames = 60;
    const std::string loop = " -stream_loop " + std::to_string(frames - 1);
    const std::string command = "ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30" + loop + " -i "
        + (folder / "background.raw").string() + " -f rawvideo -pix_fmt bgra -s 960x540 -r 30" + loop + " -i "
        + (folder / "pdf.raw").string() + " -f rawvideo -pix_fmt bgra -s 480x270 -r 30" + loop + " -i "
        + (folder / "movie.raw").string()
        + " -filter_complex \"[0][1]overlay=100:100[a];[a][2]overlay=1300:700,format=bgra\" -f rawvideo -y /dev/null";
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
BENCHMARK(BM_FfmpegViewsOverlay1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
