// The movie view on the engine's media player, its frames pulled by an injected display link.
#include "OrbiskCorvex/core/views/ZVKVideoRenderableView.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <gtest/gtest.h>

using namespace viewtest;
using testing_support::runFfmpeg;

namespace {

// Ticks when the test says so.
class ManualTicks : public ZVKDisplayLinkSource {
public:
    void setHandler(std::function<void(const ZVKTimeStamp&)> handler) override { m_handler = std::move(handler); }
    void setIsRunning(bool running) override { m_running = running; }
    bool isRunning() const override { return m_running; }
    platform::MediaTime nominalRefreshPeriod() const override { return platform::MediaTime::make(1, 60); }
    void fire()
    {
        if (m_handler && m_running)
            m_handler(ZVKTimeStamp {});
    }

private:
    std::function<void(const ZVKTimeStamp&)> m_handler;
    bool m_running = false;
};

// Grey frames whose luma is four times their index, at ten frames a second.
bool makeCountingMovie(const QString& path, int seconds)
{
    return runFfmpeg({ "-f", "lavfi", "-i", QString("color=c=black:s=64x36:r=10:d=%1").arg(seconds), "-vf",
        "geq=lum='N*4':cb=128:cr=128", "-c:v", "libx264", "-pix_fmt", "yuv420p", path });
}

struct ZVKVideoRenderableViewTest : testing_support::TempDirTest {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        window = captureView(200, 100);
        auto source = std::make_unique<ManualTicks>();
        ticks = source.get();
        // A fixed clock far ahead: every tick is past each listener's minimum interval.
        displayLink
            = ZVKDisplayLinkManager::create(std::move(source), [this] { return now += std::chrono::seconds(1); });
    }
    std::unique_ptr<QWidget> window;
    ManualTicks* ticks = nullptr;
    std::chrono::steady_clock::time_point now;
    std::shared_ptr<ZVKDisplayLinkManager> displayLink;
};

} // namespace

TEST_F(ZVKVideoRenderableViewTest, PullsFramesOnTicksAndHandsThemToTheComposer)
{
    ASSERT_TRUE(makeCountingMovie(path("count.mp4"), 2));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("count.mp4")), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    EXPECT_TRUE(view->isFirstFrameExist());
    EXPECT_EQ(view->actualVideoSize(), (platform::Size { 64, 36 }));
    EXPECT_TRUE(view->muted());
    EXPECT_TRUE(view->looped());
    ticks->fire();
    ASSERT_NE(view->lastVideoFrame(), nullptr) << "the first frame, before playback";
    bool rendered = false;
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_TRUE(rendered);
    EXPECT_EQ(view->offscreenContext(), view->lastVideoFrame());
    EXPECT_EQ(view->offscreenContext()->contentMode(), ZVKContentModeScaleToFill);
}

TEST_F(ZVKVideoRenderableViewTest, StillIsFromTheMiddleAndFailuresStillComplete)
{
    ASSERT_TRUE(makeCountingMovie(path("ten.mp4"), 10));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("ten.mp4")), displayLink);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    bool completed = false;
    view->forceSnapshotUpdateWithCompletionHandler([&] { completed = true; });
    EXPECT_TRUE(completed);
    ASSERT_FALSE(view->snapshot().isNull());
    // Frame 50 (5 s): luma 200 in video range.
    const int expected = int(std::lround((200 - 16) * 255.0 / 219));
    EXPECT_NEAR(qGreen(view->snapshot().pixel(30, 18)), expected, 3);

    // Nothing to show: every request still hears back.
    auto* empty = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("missing.mp4")), displayLink);
    bool rendered = true, snapshotCompleted = false;
    empty->performRenderWithCompletion([&](bool made) { rendered = made; });
    empty->forceSnapshotUpdateWithCompletionHandler([&] { snapshotCompleted = true; });
    EXPECT_FALSE(rendered);
    EXPECT_TRUE(snapshotCompleted);
    EXPECT_EQ(empty->player(), nullptr);
}

TEST_F(ZVKVideoRenderableViewTest, TurnedMoviesSwapTheirSizeAndLaterMoviesAreMutedToo)
{
    ASSERT_TRUE(makeCountingMovie(path("plain.mp4"), 1));
    // The display matrix survives only a stream copy.
    ASSERT_TRUE(
        runFfmpeg({ "-i", path("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("turned.mp4") }));
    auto* view = new ZVKVideoRenderableView(window.get(), QUrl::fromLocalFile(path("plain.mp4")), displayLink);
    view->setMuted(false);
    view->setVideoURL(QUrl::fromLocalFile(path("turned.mp4")));
    EXPECT_TRUE(view->muted()) << "a movie set later plays muted";
    EXPECT_EQ(view->actualVideoSize(), (platform::Size { 36, 64 }));
    EXPECT_FLOAT_EQ(view->videoAspect(), 36.0f / 64.0f);
    EXPECT_FALSE(view->alphaLayerIncluded());
    ASSERT_TRUE(makeCountingMovie(path("clip.rgba.mp4"), 1));
    view->setVideoURL(QUrl::fromLocalFile(path("clip.rgba.mp4")));
    EXPECT_TRUE(view->alphaLayerIncluded());
}
