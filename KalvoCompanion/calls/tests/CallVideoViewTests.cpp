#include "KalvoCompanion/calls/CameraVideoCapturer.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCOutputView.h"
#include "testing/CoroutineRunner.h"

#include <QImage>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;

// The camera path into a shown view: the test pattern from GStreamer through the track source
// to the video surface, converted on the capture thread.
TEST(CallVideoView, CameraTestPatternReachesTheViewAndMakesItReady)
{
    WebRTCOutputView view;
    view.resize(320, 180);
    view.show();
    std::vector<bool> ready;
    auto subscription = view.isReadyToDisplay.subscribe([&](bool value) { ready.push_back(value); });

    auto source = rtc::make_ref_counted<CameraTrackSource>();
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())
        ->AddOrUpdateSink(&view, rtc::VideoSinkWants());
    auto capturer = makeGstCameraVideoCapturer();
    capturer->setSource(source);
    CaptureDevice pattern;
    pattern.hasVideo = true;
    pattern.devicePath = "videotestsrc";
    const auto settings = cameraCaptureSettings(pattern, capturer->formats(pattern));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->fps, 30);
    std::exception_ptr started = std::make_exception_ptr(std::runtime_error("not called"));
    capturer->start(*settings, [&](std::exception_ptr error) { started = error; });
    EXPECT_FALSE(started);
    EXPECT_TRUE(capturer->isRunning());

    ASSERT_TRUE(waitUntil([&] { return view.isReadyToDisplay() && view.shownFrames() > 2; }));
    EXPECT_EQ(ready, (std::vector { false, true }));
    // The first colour bar (light grey) on the left, not black.
    const QImage shot = view.grab().toImage();
    const QRgb left = shot.pixel(5, 20);
    EXPECT_GT(qGray(left), 120);
    EXPECT_LE(view.texture().width(), 1280);

    bool stopped = false;
    capturer->stop([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(capturer->isRunning());
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())->RemoveSink(&view);
}

TEST(CallVideoView, DepthRenderingWithoutAPipelineShowsNothing)
{
    WebRTCOutputView view;
    view.resize(100, 100);
    view.setRenderingMode(RenderingMode::depth);
    auto buffer = webrtc::I420Buffer::Create(64, 36);
    webrtc::I420Buffer::SetBlack(buffer.get());
    const auto frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(0).build();
    view.OnFrame(frame);
    int handed = 0;
    view.depthSink = [&](const QImage&) { ++handed; };
    view.OnFrame(frame);
    QCoreApplication::processEvents();
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(view.shownFrames(), 0u);
    EXPECT_FALSE(view.isReadyToDisplay());
}

} // namespace
} // namespace kalvo
