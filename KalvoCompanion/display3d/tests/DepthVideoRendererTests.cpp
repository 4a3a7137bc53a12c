#include "KalvoCompanion/display3d/depth/DepthVideoRenderer.h"
#include "KalvoCompanion/display3d/holo/HoloOutputRenderer.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"
#include "KalvoCompanion/display3d/tests/DepthTestSupport.h"
#include "platform/core/PixelFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kalvo {
namespace {

using depth_testing::waitFor;

// A call-like frame: a bright person in the middle over a dark room.
platform::PixelBufferRef personFrame()
{
    auto buffer = platform::PixelBuffer::create(160, 90, platform::PixelFormat::bgra32);
    for (int y = 0; y < 90; ++y) {
        auto* row = buffer->data() + y * buffer->bytesPerRow();
        for (int x = 0; x < 160; ++x) {
            const bool person = std::abs(x - 80) < 25;
            row[4 * x + 0] = uint8_t(person ? 200 : 30);
            row[4 * x + 1] = uint8_t(person ? 180 + x % 40 : 20);
            row[4 * x + 2] = uint8_t(person ? 220 : 40 + y % 20);
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

struct Presented {
    std::mutex mutex;
    std::vector<QImage> images;
    size_t count()
    {
        std::lock_guard lock(mutex);
        return images.size();
    }
    QImage last()
    {
        std::lock_guard lock(mutex);
        return images.back();
    }
};

using depth_testing::tinyDepthComponents;
using depth_testing::veyraDevice;

// The threads of this process named after the GL queue (the driver's own threads take the name of
// the thread that started them).
int glThreads()
{
    int count = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == QLatin1String("holo-gl"))
            ++count;
    }
    return count;
}

// Frames offered in depth mode come back as the display's image: the column interleave of the
// scene's five views, at the accessory's render size, composed off the main thread.
TEST(DepthVideoRenderer, OfferedFramesComeBackAsTheComposedDisplayImage)
{
    DepthPipelineHandler handler(tinyDepthComponents());
    Presented presented;
    std::unique_ptr<DepthVideoRenderer> renderer;
    DepthVideoRenderer::Options options;
    options.handler = &handler;
    options.connectedDevices = [] { return std::vector<VeyraDevice> { veyraDevice() }; };
    options.depthEffectLevel = [] { return 4.0; };
    options.activate = [&] { renderer->attach(); };
    options.present = [&](const QImage& image) {
        std::lock_guard lock(presented.mutex);
        presented.images.push_back(image);
    };
    renderer = std::make_unique<DepthVideoRenderer>(options);

    // Not attached yet: frames are refused.
    EXPECT_FALSE(renderer->offer(personFrame()));
    renderer->client().expectedRenderingMode = DepthPipelineClient::RenderingMode::depth;
    renderer->client().prepareDepthPipelineIfNeeded();
    ASSERT_TRUE(waitFor([&] { return renderer->isAttached(); })) << "the pipeline did not arrive";
    const auto pipeline = renderer->depthPipeline();
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(pipeline->cameraProcessingPipeline->reusesDepth);
    EXPECT_EQ(pipeline->cameraProcessingPipeline->delegate(), renderer.get());

    ASSERT_TRUE(waitFor([&] {
        renderer->offer(personFrame());
        return presented.count() >= 2;
    }));
    EXPECT_TRUE(renderer->hasCurrentFrame());
    // Once nothing more is queued the last image is the interleave of the views as they stand: no
    // frame is in flight, what the last one handed to the main thread has run, and the GL thread
    // has composed what that queued. Only the main thread queues compositions, and it turns no
    // loop until the views have been read.
    ASSERT_TRUE(waitFor([&] { return !pipeline->cameraProcessingPipeline->isBusy(); }));
    QCoreApplication::processEvents();
    pipeline->multiViewScene->context()->run([] {});
    const QImage image = presented.last();
    ASSERT_EQ(image.size(), QSize(960, 960));
    auto* scene = pipeline->multiViewScene.get();
    std::vector<cv::Mat> views;
    for (int i = 0; i < 5; ++i)
        views.push_back(scene->readView(i));
    int mismatches = 0, lit = 0;
    for (int y = 0; y < 960; y += 7) {
        for (int x = 0; x < 960; x += 3) {
            const QRgb got = image.pixel(x, y);
            const cv::Vec4b want = views[size_t(x % 5)].at<cv::Vec4b>(y, x);
            mismatches += std::abs(qBlue(got) - want[0]) > 1 || std::abs(qGreen(got) - want[1]) > 1
                || std::abs(qRed(got) - want[2]) > 1;
            lit += qRed(got) > 100;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(lit, 100) << "the person is drawn";

    // Clearing the frame: the next composition shows cleared views only.
    renderer->clearCurrentFrame();
    EXPECT_FALSE(renderer->hasCurrentFrame());
    const auto before = presented.count();
    renderer->draw();
    ASSERT_TRUE(waitFor([&] { return presented.count() > before; }));
    const QImage cleared = presented.last();
    EXPECT_EQ(cleared.pixel(480, 480), qRgb(0, 0, 0));

    // Leaving depth rendering: detached, frames refused, the handler flagged.
    renderer->cancelDepthPipeline();
    EXPECT_FALSE(renderer->isAttached());
    EXPECT_FALSE(renderer->depthPipeline());
    EXPECT_EQ(pipeline->cameraProcessingPipeline->delegate(), nullptr);
    EXPECT_TRUE(handler.isCancelled);
    EXPECT_FALSE(renderer->offer(personFrame()));

    // Gone with a composition queued: nothing is presented afterwards.
    renderer->client().prepareDepthPipelineIfNeeded(); // answered at once with the same bundle
    EXPECT_EQ(renderer->depthPipeline(), pipeline);
    renderer->draw();
    renderer.reset();
    const auto atReset = presented.count();
    pipeline->multiViewScene->context()->run([] {});
    EXPECT_EQ(presented.count(), atReset);
}

// The GL thread, and the driver's threads it started, end with the last owner of the pipeline, on
// its thread: no composition hands its references to a main-thread turn that may never come (the
// program's exit), and none drops the last one on the GL thread itself.
TEST(DepthVideoRenderer, TheGlThreadsEndWithTheRendererAndItsHandler)
{
    const int before = glThreads();
    auto handler = std::make_unique<DepthPipelineHandler>(tinyDepthComponents());
    std::unique_ptr<DepthVideoRenderer> renderer;
    std::atomic<int> presented { 0 };
    DepthVideoRenderer::Options options;
    options.handler = handler.get();
    options.connectedDevices = [] { return std::vector<VeyraDevice> { veyraDevice() }; };
    options.depthEffectLevel = [] { return 4.0; };
    options.activate = [&] { renderer->attach(); };
    options.present = [&](const QImage&) { ++presented; };
    renderer = std::make_unique<DepthVideoRenderer>(options);
    renderer->client().expectedRenderingMode = DepthPipelineClient::RenderingMode::depth;
    renderer->client().prepareDepthPipelineIfNeeded();
    ASSERT_TRUE(waitFor([&] {
        renderer->offer(personFrame());
        return presented.load() >= 2;
    }));
    EXPECT_GT(glThreads(), before);

    // A composition is still queued when both go; the main thread turns no loop from here on.
    renderer->draw();
    renderer.reset();
    handler.reset();
    for (int poll = 0; poll < 5000 && glThreads() > before; ++poll)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(glThreads(), before);
}

TEST(DepthVideoRenderer, DrawWithoutAPipelineIsReportedOnlyWhenAsked)
{
    DepthPipelineHandler handler(tinyDepthComponents());
    static QString logged;
    logged.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { logged.append(message + '\n'); });
    DepthVideoRenderer::Options options;
    options.handler = &handler;
    DepthVideoRenderer silent(options);
    silent.draw();
    const QString afterSilent = logged;
    options.logsDrawFailures = true;
    DepthVideoRenderer reporting(options);
    reporting.draw();
    qInstallMessageHandler(previous);
    EXPECT_FALSE(afterSilent.contains("Depth pipeline setup not completed")) << afterSilent.toStdString();
    EXPECT_TRUE(logged.contains("Depth pipeline setup not completed before draw call.")) << logged.toStdString();
}

} // namespace
} // namespace kalvo
