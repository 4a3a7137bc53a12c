/*
 * Checks two things about a call between two windows, Alice's and Bob's: which camera the capture
 * runs on, and when the remote video is drawn in depth. The camera test connects the windows over
 * loopback peers and swaps in a capturer that writes each start and stop to a shared log, which
 * the test then reads. The depth test keeps the fixture's own client, reports the connection by
 * hand, and flips process-wide mode and settings while the call is up, polling the remote view for
 * the result.
 */
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/calls/CameraVideoCapturer.h"
#include "KalvoCompanion/capture/CaptureDevicesManager.h"
#include "KalvoCompanion/display3d/VeyraDeviceManager.h"
#include "KalvoCompanion/display3d/tests/DepthTestSupport.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "ProgramCallsFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kalvo {
namespace {

using namespace kalvo::testing;
using namespace std::chrono_literals;
using testing_support::waitUntil;

using Window = CallsWindow;

// The id doubles as the unique ID, which is what the capturer logs, so a test can compare log
// entries with the string it passed here.
CaptureDevice camera(const QString& id)
{
    CaptureDevice device;
    device.uniqueID = id;
    device.localizedName = id;
    device.hasVideo = true;
    device.devicePath = QStringLiteral("/dev/") + id;
    return device;
}

// What a window's cameras were asked to do, across its calls' capturers.
struct CameraLog {
    std::mutex mutex;
    QStringList starts;
    int stops = 0;
    bool running = false;

    // Returns a copy, so the caller can go on inspecting the list after the lock is released.
    QStringList startedCameras()
    {
        std::lock_guard lock(mutex);
        return starts;
    }
};

// A camera that starts and stops at once and records it; it delivers no frames.
class RecordingCapturer : public CameraVideoCapturer {
public:
    explicit RecordingCapturer(std::shared_ptr<CameraLog> log)
        : m_log(std::move(log))
    {
    }
    // Offers the same single format whatever the device, so switching cameras cannot fail for lack
    // of one.
    std::vector<CameraFormat> formats(const CaptureDevice&) override { return { { 1280, 720, { { 1, 30 } } } }; }
    void start(const CameraCaptureSettings& settings, std::function<void(std::exception_ptr)> done) override
    {
        {
            // The inner block releases the mutex before `done` runs. A callback that asked
            // `isRunning()` or called `stop()` on this thread would otherwise block on the
            // non-recursive mutex.
            std::lock_guard lock(m_log->mutex);
            m_log->starts << settings.device.uniqueID;
            m_log->running = true;
        }
        // A null exception pointer reports that the start succeeded.
        done(nullptr);
    }
    void stop(std::function<void()> done) override
    {
        {
            std::lock_guard lock(m_log->mutex);
            ++m_log->stops;
            m_log->running = false;
        }
        // The callback may be empty, and calling an empty std::function throws.
        if (done)
            done();
    }
    bool isRunning() const override
    {
        std::lock_guard lock(m_log->mutex);
        return m_log->running;
    }

private:
    // Shared by the capturers made from one `realPeers` result, so starts and stops add up across
    // them and the log outlives each one.
    std::shared_ptr<CameraLog> m_log;
};

// Real peer connections on loopback with silent sound devices and a recording camera.
std::function<void(ProgramCalls::Dependencies&)> realPeers(std::shared_ptr<CameraLog> cameras)
{
    return [cameras](ProgramCalls::Dependencies& dependencies) {
        dependencies.makeWebRTCClient = {};
        dependencies.peerConnection.allowLoopback = true;
        dependencies.peerConnection.makeAudioDeviceModule
            = [](webrtc::TaskQueueFactory* queues) -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
            // Noise of amplitude 1 is next to silence, and the renderer drops what it is given, so
            // no sound hardware is needed.
            return webrtc::TestAudioDeviceModule::Create(queues,
                webrtc::TestAudioDeviceModule::CreatePulsedNoiseCapturer(1, 48000),
                webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000));
        };
        dependencies.peerConnection.makeCameraCapturer
            = [cameras] { return std::make_unique<RecordingCapturer>(cameras); };
    };
}

bool connected(Window& window)
{
    return waitUntil([&] { return window.isConnected(); }, 15s);
}

// A camera chosen in the settings during a call takes over the running capture: the call's
// camera stops and starts again on the new one.
TEST(ProgramCallMedia, ACameraChosenInTheSettingsDuringACallTakesOverTheCapture)
{
    CaptureDevicesManager& devices = CaptureDevicesManager::shared();
    // Selected before the windows exist, so the call's first capture already finds cam-a.
    devices.setSelectedVideoDevice(camera("cam-a"));
    auto aliceCameras = std::make_shared<CameraLog>();
    Window alice("pcm-alice", "Alice Liddell", realPeers(aliceCameras));
    Window bob("pcm-bob", "Bob Dylan", realPeers(std::make_shared<CameraLog>()));
    ASSERT_TRUE(connected(alice) && connected(bob));
    ASSERT_NO_FATAL_FAILURE(acceptedCall(alice, bob));
    ASSERT_TRUE(
        waitUntil([&] { return alice.calls->manager().state.value() == WebRTCManager::State::connected; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return alice.calls->manager().isLocalVideoEnabled.value(); }, 10s));
    const QStringList before = aliceCameras->startedCameras();
    ASSERT_FALSE(before.isEmpty());
    // Every start so far was on cam-a: two starts would give a count of 2 and a size of 2. The
    // check above rules out an empty list, where 0 == 0 would pass.
    EXPECT_EQ(before.count("cam-a"), before.size());

    devices.setSelectedVideoDevice(camera("cam-b"));
    // Looks at the last start only: cam-a, cam-b passes, while a further restart on cam-a would
    // not.
    EXPECT_TRUE(waitUntil([&] { return aliceCameras->startedCameras().endsWith("cam-b"); }, 10s))
        << aliceCameras->startedCameras().join(' ').toStdString();
    EXPECT_GE(aliceCameras->stops, 1);
    EXPECT_TRUE(aliceCameras->running);

    alice.calls->manager().endCall();
    EXPECT_TRUE(waitUntil([&] { return alice.calls->manager().state.value() == WebRTCManager::State::idle; }, 10s));
    // The devices manager is shared by the process, so the selection is cleared for the tests that
    // follow.
    devices.setSelectedVideoDevice(std::nullopt);
}

// The remote caller is drawn in depth on the 3D display as the avatar is: in the display's mode,
// with 3D viewing on and a v1 accessory; leaving the mode or switching 3D viewing off during the
// call goes back to flat video, and the depth effect level reaches the pipeline.
TEST(ProgramCallMedia, TheRemoteVideoFollowsThe3DDisplayAndTheDepthSettings)
{
    auto& settings = SettingsManager::shared();
    // A reference into the shared window state, so the plain assignments below switch the mode for
    // the whole process.
    auto& veyraMode = WindowManager::shared().state().isVeyraModeActive;
    settings.isViewMode3DEnabled.set(true);
    settings.depthEffectLevel.set(4);
    veyraMode = true;
    // The accessory among the displays (vendor and model of a v1).
    VeyraDeviceManager accessories;
    DisplayInfo display(3, QStringLiteral("DP-3"), QStringLiteral("Veyra"));
    display.setVendorNumber(VeyraDeviceManager::veyraVendorNumber);
    display.model = VeyraDeviceManager::modelV1;
    display.isActive = display.isOnline = true;
    accessories.updateDevices({ display });
    ASSERT_EQ(accessories.state().veyraDevices().size(), 1u);
    DepthPipelineHandler handler(depth_testing::tinyDepthComponents(16));
    // The window is given pointers and references to `accessories` and `handler`. Both are
    // declared before it and so are destroyed after it; keep that order.
    Window alice("pcm-depth-alice", "Alice Liddell", [&](ProgramCalls::Dependencies& dependencies) {
        dependencies.depth.veyraDevices = &accessories.state().veyraDevices;
        dependencies.remoteDepth.handler = &handler;
        dependencies.remoteDepth.connectedDevices = [&accessories] { return accessories.state().veyraDevices(); };
    });
    Window bob("pcm-depth-bob", "Bob Dylan");
    ASSERT_TRUE(connected(alice) && connected(bob));
    ASSERT_NO_FATAL_FAILURE(acceptedCall(alice, bob));
    ASSERT_TRUE(waitUntil([&] { return alice.calls->outputViewController() != nullptr; }));
    alice.clients.last->report(IceConnectionState::connected);
    ASSERT_TRUE(waitUntil([&] { return alice.calls->manager().state.value() == WebRTCManager::State::connected; }));

    WebRTCOutputView& remote = *alice.calls->outputViewController()->remoteView();
    ASSERT_TRUE(waitUntil([&] { return remote.renderingMode() == RenderingMode::depth; }, 30s));
    EXPECT_EQ(remote.expectedRenderingMode, RenderingMode::depth);
    const auto pipeline = remote.depthRenderer().depthPipeline();
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->camerasSpacing, 4.0f);
    // The pipeline fetched at level 4 must itself move from 4.0 to 6.0, which shows that the level
    // reaches the running pipeline and not just a new one.
    settings.depthEffectLevel.set(6);
    EXPECT_TRUE(waitUntil([&] { return pipeline->camerasSpacing == 6.0f; }));

    veyraMode = false;
    EXPECT_TRUE(waitUntil([&] { return remote.renderingMode() == RenderingMode::regular; }));
    EXPECT_EQ(remote.expectedRenderingMode, RenderingMode::regular);
    // Depth has to be back before 3D viewing is switched off, or the view would already be flat
    // and the next wait would prove nothing.
    veyraMode = true;
    EXPECT_TRUE(waitUntil([&] { return remote.renderingMode() == RenderingMode::depth; }, 30s));
    settings.isViewMode3DEnabled.set(false);
    EXPECT_TRUE(waitUntil([&] { return remote.renderingMode() == RenderingMode::regular; }));
    EXPECT_FALSE(remote.depthRenderer().depthPipeline());

    veyraMode = false;
}

} // namespace
} // namespace kalvo
