#include "KalvoCompanion/calls/CallerAvatarView.h"
#include "KalvoCompanion/calls/CameraVideoCapturer.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCOutputView.h"
#include "KalvoCompanion/calls/WebRTCOutputViewController.h"
#include "KalvoCompanion/display3d/tests/DepthTestSupport.h"
#include "testing/CoroutineRunner.h"

#include <QImage>
#include <QProgressBar>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;
using namespace std::chrono_literals;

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

// The call video in the window: its views follow the window mode, the spinner runs until the
// first remote frame is shown, the badge and the placeholder come and go as asked.
TEST(CallVideoView, ControllerLaysOutPerModeAndShowsSpinnerBadgeAndPlaceholder)
{
    WebRTCManager manager(WebRTCManager::User { "me", "Me", std::nullopt });
    manager.calleeInfo = WebRTCManager::User { "u-2", "Grace Hopper", std::nullopt };
    platform::Published<WindowMode> mode { WindowMode::compact };
    WebRTCOutputViewController::Services services;
    services.windowDisplayMode = &mode;
    WebRTCOutputViewController controller(manager, services);
    controller.resize(400, 300);
    controller.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(controller.remoteView()->geometry(), QRect(100, 50, 200, 200));
    EXPECT_EQ(controller.localViewContainer()->geometry(), QRect(240, 178, 72, 72));
    EXPECT_EQ(controller.localView()->cornerRadius(), 36);
    EXPECT_TRUE(controller.localView()->contentFlip().contains(MTKImageView::ContentFlip::horizontal));
    mode = WindowMode::external;
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.remoteView()->geometry(), QRect(0, 0, 400, 300));
    EXPECT_FALSE(controller.localViewContainer()->isVisible());
    mode = WindowMode::expanded;
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller.localViewContainer()->isVisible());
    EXPECT_EQ(controller.localViewContainer()->geometry().width(), 200); // 112.5 high, rounded
    EXPECT_EQ(controller.localView()->cornerRadius(), 12);

    // Spinning until a remote frame is on screen.
    EXPECT_TRUE(controller.isSpinning());
    auto buffer = webrtc::I420Buffer::Create(64, 36);
    webrtc::I420Buffer::SetBlack(buffer.get());
    controller.remoteView()->OnFrame(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(0).build());
    ASSERT_TRUE(waitUntil([&] { return !controller.isSpinning(); }));

    // The badge: none unless asked and given a mode; 76 with a 40-point symbol on the 3D display.
    controller.updateRemoteAudioDisabledIcon(WindowMode::external);
    EXPECT_FALSE(controller.remoteAudioDisabledIconView());
    controller.displaysRemoteAudioDisabledIcon = true;
    controller.updateRemoteAudioDisabledIcon(std::nullopt);
    EXPECT_FALSE(controller.remoteAudioDisabledIconView());
    controller.updateRemoteAudioDisabledIcon(WindowMode::external);
    ASSERT_TRUE(controller.remoteAudioDisabledIconView());
    EXPECT_EQ(controller.remoteAudioDisabledIconView()->geometry(), QRect(162, 214, 76, 76));
    EXPECT_EQ(controller.remoteAudioDisabledIconView()->iconSize(), 40);

    // The placeholder names the remote person while their camera is off.
    controller.setDisplaysRemoteVideoDisabledIcon(true);
    controller.updateRemoteVideoDisabledIcon();
    EXPECT_TRUE(controller.avatarIconView()->isVisible());
    EXPECT_EQ(controller.avatarIconView()->initials(), "GH");
    EXPECT_EQ(controller.avatarIconView()->geometry(), controller.remoteView()->rect());
    controller.setDisplaysRemoteVideoDisabledIcon(false);
    controller.updateRemoteVideoDisabledIcon();
    EXPECT_FALSE(controller.avatarIconView()->isVisible());

    // Depth is asked for only when wished; leaving it forgets the decision.
    controller.updateRemoteRenderingMode();
    EXPECT_EQ(controller.remoteView()->expectedRenderingMode, RenderingMode::regular);
    controller.stopRemoteDepthRendering();
    EXPECT_FALSE(controller.remoteView()->expectedRenderingMode);
    EXPECT_EQ(controller.remoteView()->renderingMode(), RenderingMode::regular);
}

// In depth rendering the remote frames go through the depth pipeline: 0.2 s after the pipeline
// arrives the view takes processed frames, 0.2 s later it draws the composed display image;
// leaving depth shows the flat frames again.
TEST(CallVideoView, DepthRenderingShowsTheComposedDisplayImage)
{
    DepthPipelineHandler handler(depth_testing::tinyDepthComponents(16));
    DepthVideoRenderer::Options depth;
    depth.handler = &handler;
    depth.connectedDevices = [] { return std::vector<VeyraDevice> { depth_testing::veyraDevice() }; };
    depth.depthEffectLevel = [] { return 4.0; };
    WebRTCOutputView view(nullptr, depth);
    view.resize(160, 90);

    auto buffer = webrtc::I420Buffer::Create(160, 90);
    webrtc::I420Buffer::SetBlack(buffer.get());
    // A bright person in the middle.
    for (int y = 0; y < 90; ++y)
        std::fill_n(buffer->MutableDataY() + y * buffer->StrideY() + 50, 60, uint8_t(220));
    const auto frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(0).build();

    view.expectedRenderingMode = RenderingMode::depth;
    view.prepareDepthPipelineIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return view.depthRenderer().depthPipeline() != nullptr; }, 20s));
    EXPECT_EQ(view.renderingMode(), RenderingMode::regular);
    ASSERT_TRUE(waitUntil([&] { return view.renderingMode() == RenderingMode::depth; }, 5s));
    EXPECT_TRUE(view.depthRenderer().isAttached());
    ASSERT_TRUE(waitUntil(
        [&] {
            view.OnFrame(frame);
            return view.texture().size() == QSize(960, 960);
        },
        20s));
    EXPECT_TRUE(waitUntil([&] { return view.isReadyToDisplay(); }));

    view.setRenderingMode(RenderingMode::regular);
    view.cancelDepthPipeline();
    EXPECT_FALSE(view.depthRenderer().isAttached());
    ASSERT_TRUE(waitUntil(
        [&] {
            view.OnFrame(frame);
            return view.texture().size() != QSize(960, 960);
        },
        5s));
}

} // namespace
} // namespace kalvo
