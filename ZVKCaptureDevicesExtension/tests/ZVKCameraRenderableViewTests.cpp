// The camera view: frames of its camera only, the 320 x 180 snapshot, the frame delay on an
// injected clock.
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "ZVKCaptureDevicesExtension/ZVKCameraRenderableView.h"
#include "platform/core/ManualClock.h"
#include "testing/WaitChecks.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Built from a bare description, with no capture backend behind it, so these tests need no plugged
// camera.
std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo> camera(const std::string& id)
{
    ZVKCaptureDevice::Description description;
    description.uniqueID = id;
    description.localizedName = "Camera " + id;
    return ZVKBlendoraInputCaptureDeviceInfo::initWithDevice(std::make_shared<ZVKCaptureDevice>(description));
}

// Left half red, right half blue.
PixelBufferRef halves(int width, int height)
{
    auto buffer = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are stepped by bytesPerRow, not width * 4, because a row may be padded. The
            // four bytes are blue, green, red and alpha, so 0, 0, 255, 255 is opaque red.
            auto* p = buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4;
            const bool left = x < width / 2;
            p[0] = left ? 0 : 255;
            p[1] = 0;
            p[2] = left ? 255 : 0;
            p[3] = 255;
        }
    return buffer;
}

struct ZVKCameraRenderableViewTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        manager = ZVKCaptureDevicesManager::sharedManager();
        // The manager is shared by the whole process, so a started state left behind by another
        // test is cleared. The tests hand frames to the view themselves.
        manager->setStarted(false);
        window = std::make_unique<QWidget>();
        window->resize(200, 100);
        device = camera("front");
    }
    std::shared_ptr<ZVKCaptureDevicesManager> manager;
    // Declared after the manager and so destroyed before it: views still parented to this window
    // go while the manager is held.
    std::unique_ptr<QWidget> window;
    std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo> device;
};

} // namespace

TEST_F(ZVKCameraRenderableViewTest, ShowsOnlyItsCameraAndAlwaysAnswersRenders)
{
    auto* view = new ZVKCameraRenderableView(window.get(), device, ZVKCaptureDevicesManagerSettings::create());
    view->setGeometry(0, 0, 64, 36);
    window->show();
    EXPECT_TRUE(view->isActive());
    // Starts at the opposite of the expected answer, so the check also proves that the completion
    // ran, and ran before the call returned.
    bool rendered = true;
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_FALSE(rendered) << "no frame yet, but the caller hears back";
    bool snapshotDone = false;
    view->forceSnapshotUpdateWithCompletionHandler([&] { snapshotDone = true; });
    EXPECT_TRUE(snapshotDone);

    auto frame = halves(64, 36);
    view->videoFrameAvailable(frame.get(), nullptr, camera("back"));
    EXPECT_EQ(view->shownFramesCount(), 0u) << "another camera's frame";
    view->videoFrameAvailable(frame.get(), nullptr, device);
    EXPECT_EQ(view->shownFramesCount(), 1u);
    view->performRenderWithCompletion([&](bool made) { rendered = made; });
    EXPECT_TRUE(rendered);
    // The same buffer is expected, not a copy with equal pixels.
    EXPECT_EQ(view->offscreenContext()->pixelBuffer(), frame.get());
    EXPECT_EQ(view->offscreenContext()->contentMode(), ZVKContentModeScaleToFill);
    EXPECT_TRUE(view->isCustomMaskingLogicForRecord());
    delete view; // cuts its adapter: the manager's later frames go nowhere
}

TEST_F(ZVKCameraRenderableViewTest, SnapshotIs320By180AndMirrored)
{
    auto* view = new ZVKCameraRenderableView(window.get(), device, ZVKCaptureDevicesManagerSettings::create(), true);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    auto frame = halves(64, 36);
    view->videoFrameAvailable(frame.get(), nullptr, device);
    // A null completion handler is accepted; the snapshot is read straight after the call.
    view->forceSnapshotUpdateWithCompletionHandler(nullptr);
    const QImage snapshot = view->snapshot();
    ASSERT_EQ(snapshot.size(), QSize(320, 180));
    // Column 10 of 320 falls on source column 2 of 64, which is red. Mirrored, it comes from about
    // column 61, which is blue. Both sample points lie far from the colour edge at 160, so scaling
    // cannot blur the result.
    EXPECT_EQ(qBlue(snapshot.pixel(10, 90)), 255) << "mirrored: the right half on the left";
    EXPECT_EQ(qRed(snapshot.pixel(310, 90)), 255);
    EXPECT_TRUE(view->lastFrame()->horizontallyFlipped());
}

TEST_F(ZVKCameraRenderableViewTest, DelayShowsOneFramePerDelayThatMuchLater)
{
    auto clock = std::make_shared<platform::ManualClock>();
    auto* view = new ZVKCameraRenderableView(
        window.get(), device, ZVKCaptureDevicesManagerSettings::create(), false, manager, clock);
    view->setGeometry(0, 0, 64, 36);
    window->show();
    view->setUpdateDelay(0.5f);
    auto frame = halves(64, 36);
    auto deliver = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            // The clock moves before the frame is handed over, so the first frame is taken at 1/30
            // s, not at 0. The batches end at 15/30 = 0.5 s, 17/30 = 0.567 s, 45/30 = 1.5 s and
            // 49/30 = 1.633 s, on either side of the due times 0.533, 1.067 and 1.6 s.
            clock->advance(
                std::chrono::duration_cast<platform::TickClock::duration>(std::chrono::duration<double>(1.0 / 30)));
            view->videoFrameAvailable(frame.get(), nullptr, device);
        }
    };
    deliver(15); // up to 0.5 s: the first frame (at 1/30 s) is not due before 0.533 s
    // Runs the event loop in real time while the injected clock stands still, so a frame shown too
    // early through a queued event would be counted.
    QTest::qWait(50);
    EXPECT_EQ(view->shownFramesCount(), 0u);
    deliver(2); // past 0.533 s; the frame at 0.567 s is taken for 1.067 s
    ASSERT_EQ_SOON(view->shownFramesCount(), 1u);
    deliver(28); // to 1.5 s
    ASSERT_EQ_SOON(view->shownFramesCount(), 2u);
    QTest::qWait(50);
    EXPECT_EQ(view->shownFramesCount(), 2u) << "the frame taken at 1.1 s waits until 1.6 s";
    deliver(4);
    ASSERT_EQ_SOON(view->shownFramesCount(), 3u);
}
