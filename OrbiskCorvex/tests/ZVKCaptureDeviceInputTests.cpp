/*
 * Plugs made-up cameras into the test backend, selects them through the capture input and checks
 * what listeners, completion handlers and the backend's stream counts report. Most tests take one
 * path: plug a camera, create an input, wait until it lists the device, select it, add a listener,
 * wait for frames. A camera streams while its input is listened to, so a stream count falling to
 * zero is the sign that capture has stopped. Callbacks may run off the test's thread, so results
 * are awaited with a limit and values shared with them are atomic or under a mutex.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDevice.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/tests/ZVKCaptureTestSupport.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "platform/core/ManualClock.h"
#include "testing/PulseTestSupport.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

using namespace capturetest;
using Input = ZVKBlendoraInputCaptureDevice;

namespace {

// Milliseconds, as qWaitFor takes them. This is a ceiling and not a delay: a wait ends as soon as
// its condition holds.
constexpr int kWait = 10000;

const auto kStereo48k = platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, false);

struct CaptureDeviceInputTest : ::testing::Test {
    // A fatal failure in SetUp keeps the test body from running, so the bodies use backend()
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(backend()); }

    // Looks through the cameras first, then the microphones, and gives null when neither list has
    // the id. The lists are read anew on each call, so tests also use a null result to see that a
    // device has left.
    static Input::InfoRef infoOf(const std::shared_ptr<Input>& input, const std::string& id)
    {
        for (const auto& info : input->availableVideoInputs())
            if (info->identifier() == id)
                return info;
        for (const auto& info : input->availableAudioInputs())
            if (info->identifier() == id)
                return info;
        return nullptr;
    }

    // Waits until the input lists the device (notices arrive on the backend's queue).
    static Input::InfoRef waitForInfo(const std::shared_ptr<Input>& input, const std::string& id)
    {
        // Each try overwrites info, so after a timeout it is null. Callers assert on the returned
        // info, which is why the wait's own result goes unused.
        Input::InfoRef info;
        [[maybe_unused]] const bool listed = QTest::qWaitFor([&] { return bool(info = infoOf(input, id)); }, kWait);
        return info;
    }
};

} // namespace

TEST_F(CaptureDeviceInputTest, CameraFramesReachTheListenersAsBgraWhateverTheCameraGives)
{
    // Blue (BGRA 0xff2040c0) on both formats a camera gives; the UYVY one goes through BT.601.
    for (const std::uint32_t pixelFormat : { platform::kPixelFormat32BGRA, platform::PixelFormat::uyvy422 }) {
        // Names the format in the failure messages of this round, since both rounds run the same
        // checks.
        SCOPED_TRACE(platform::pixelFormatName(pixelFormat));
        // 1000 wide: GStreamer's rows are 4000 bytes, a pool's would be 4032.
        PluggedCamera camera(capturetest::camera("frames", 0xff2040c0, { format(1000, 562, pixelFormat) }));
        auto input = Input::initWithPrefferedVideoSize({ 1000, 562 });
        // No audio format was passed at creation, so the input has video only and its audio source
        // stays null.
        ASSERT_TRUE(input->containsVideo());
        EXPECT_FALSE(input->containsAudio());
        EXPECT_EQ(input->audioSource(), nullptr);
        auto info = waitForInfo(input, "frames");
        ASSERT_TRUE(info);
        std::atomic<int> answers { 0 };
        std::atomic<bool> answer { false };
        input->setCurrentVideoInput(info, [&](bool success) {
            answer = success;
            ++answers;
        });
        // Without a listener no frame has come yet: the choice shows at once while its answer is
        // still owed. Adding the listener any earlier would make the next two checks a race.
        EXPECT_EQ(input->currentVideoInput(), info);
        EXPECT_EQ(answers.load(), 0) << "answered at the first frame";
        EXPECT_EQ(input->retainedVideoFrame(), nullptr);

        auto listener = std::make_shared<FrameListener>();
        input->addVideoListener(listener);
        ASSERT_TRUE_WITHIN(listener->count() >= 3, kWait);
        // Three frames have arrived but there is one answer: the handler belongs to the first
        // frame and is not called again for later ones.
        EXPECT_EQ(answers.load(), 1);
        EXPECT_TRUE(answer.load());
        EXPECT_EQ(info->state(), 2u);
        const auto frame = listener->last();
        EXPECT_EQ(frame->pixelFormat(), platform::kPixelFormat32BGRA);
        EXPECT_EQ(frame->width(), 1000);
        EXPECT_EQ(frame->height(), 562);
        // Checked for BGRA only: 1000 pixels of 4 bytes give 4000. The UYVY round hands out a
        // converted buffer, whose row length is not pinned here.
        if (pixelFormat == platform::kPixelFormat32BGRA) {
            EXPECT_EQ(frame->bytesPerRow(), 4000) << "the camera's own buffer, not a copy";
        }
        // The expected colour is the camera's 0xff2040c0 without its alpha byte. The small
        // tolerance leaves room for rounding on the way through YUV.
        EXPECT_TRUE(nearColour(centreColour(*frame), 0x2040c0, 3)) << std::hex << centreColour(*frame);
        EXPECT_EQ(input->actualVideoSize(), (platform::Size { 1000, 562 }));
        EXPECT_TRUE(input->retainedVideoFrame());
        EXPECT_GT(input->deviceTime(), platform::MediaTime::zero());

        // Selecting the delivering camera again answers at once.
        input->setCurrentVideoInput(info, [&](bool success) {
            answer = success;
            ++answers;
        });
        // There is no wait before this check, so the handler must have run before
        // setCurrentVideoInput returned.
        EXPECT_EQ(answers.load(), 2);
        EXPECT_TRUE(answer.load());
        input->removeVideoListener(listener);
        // Taking away the only listener stops the camera, but the stream closes in its own time,
        // so zero is awaited. Waiting here also keeps this round's stream out of the next one,
        // which plugs a camera with the same id.
        ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("frames") == 0, kWait);
    }
}

// Checks the chosen format by the width of what comes out: in the frame itself, in the input's
// actual size and in the device info, which must agree.
TEST_F(CaptureDeviceInputTest, TheCameraRunsInTheFormatChosenForThePreferredSize)
{
    // The first format is the camera's current one.
    PluggedCamera camera(capturetest::camera("formats", 0xff808080,
        { format(1024, 576), format(1920, 1080), format(1280, 720, platform::kPixelFormat32BGRA, 1, 15),
            format(1280, 720), format(640, 360) }));
    // A preferred size and the frame width that must result from it.
    struct Case {
        platform::Size preferred;
        int width;
    };
    // For 1280 x 720 two formats have the right size, but the one limited to rates 1 to 15 cannot
    // reach 30, so the other is the match. Both cases share one plugged camera, so the second
    // starts from the format the first left, 1280 wide, and keeps it although 640 x 360 is on
    // offer. The order of the cases therefore matters.
    const Case cases[] = {
        { { 1280, 720 }, 1280 }, // the 1280-wide 16:9 format reaching 29-31
        { { 640, 360 }, 1280 }, // narrower than 960: the current format stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred.width);
        auto input = Input::initWithPrefferedVideoSize(c.preferred);
        ASSERT_TRUE(waitForInfo(input, "formats"));
        input->setCurrentVideoInput(infoOf(input, "formats"));
        auto listener = std::make_shared<FrameListener>();
        input->addVideoListener(listener);
        ASSERT_TRUE_WITHIN(listener->count() >= 1, kWait);
        EXPECT_EQ(listener->last()->width(), c.width);
        EXPECT_EQ(input->actualVideoSize().width, c.width);
        // The info is looked up again after a frame has come, so it reports the format the camera
        // is really running in.
        EXPECT_EQ(infoOf(input, "formats")->currentResolution().width, c.width);
    }
}

// Follows one list of answers through four requests: a camera that vanishes, a deselection with
// nothing selected, a camera that delivers, and its deselection.
TEST_F(CaptureDeviceInputTest, ASelectionFailsWhenItsCameraGoesBeforeTheFirstFrame)
{
    // This camera stays plugged throughout. When the other one goes, the input must end up with no
    // camera and not slide over to this one by itself.
    PluggedCamera delivering(camera("delivering", 0xff00ff00, { format(1280, 720) }));
    PluggedCamera shut(camera("shut", 0xffff0000, { format(1280, 720) }));
    // A suspended camera can still be opened but sends no frames, which holds the selection in its
    // unanswered state for as long as the test needs.
    backend()->setCameraSuspended("shut", true);
    auto input = Input::initWithPrefferedVideoSize({ 1280, 720 });
    ASSERT_TRUE(waitForInfo(input, "shut"));
    auto listener = std::make_shared<FrameListener>();
    input->addVideoListener(listener);

    // A list and not a flag, so that a missing, doubled or misplaced answer shows up.
    std::vector<bool> answers;
    std::mutex mutex;
    auto record = [&](bool success) {
        std::lock_guard lock(mutex);
        answers.push_back(success);
    };
    // Hands back a copy made under the lock, so the test can compare it while the handler may be
    // adding to the original.
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return answers;
    };
    input->setCurrentVideoInput(infoOf(input, "shut"), record);
    // The session is built on the backend's queue; then the shut camera runs but sends nothing.
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("shut") == 1, kWait);
    // An open stream does not count as success; the answer waits for a frame.
    EXPECT_TRUE(answered().empty());
    // Losing the camera must settle the open request with a single false and clear everything that
    // spoke of the selection: the current input, its device, the size and the list entry.
    shut.unplug();
    ASSERT_TRUE_WITHIN(answered().size() == 1, kWait);
    EXPECT_EQ(answered(), std::vector<bool> { false });
    EXPECT_EQ(input->currentVideoInput(), nullptr);
    EXPECT_EQ(input->currentCaptureDevice(), nullptr);
    EXPECT_EQ(input->actualVideoSize(), (platform::Size {}));
    EXPECT_FALSE(infoOf(input, "shut"));
    EXPECT_EQ(listener->count(), 0u);

    // Deselecting with no camera selected is refused; a listed camera answers at its first frame.
    input->setCurrentVideoInput(nullptr, record);
    // Read without waiting: the refusal is given before the call returns. The first false is the
    // unplugged camera's, the second this one's.
    EXPECT_EQ(answered(), (std::vector<bool> { false, false }));
    // The listener added at the start is still there, so selecting a camera is enough to start it.
    input->setCurrentVideoInput(infoOf(input, "delivering"), record);
    ASSERT_TRUE_WITHIN(answered().size() == 3, kWait);
    EXPECT_TRUE(answered().back());
    EXPECT_GT(listener->count(), 0u);
    input->setCurrentVideoInput(nullptr, record);
    EXPECT_TRUE(answered().back());
    EXPECT_EQ(input->currentVideoInput(), nullptr);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("delivering") == 0, kWait);
}

// The stall is measured on a manual clock, so a second passes only when the test says so. Audio
// must keep flowing, because it is on the arrival of audio that the input notices how long the
// frames have been missing.
TEST_F(CaptureDeviceInputTest, AOneSecondStallWithAudioGoingOnStartsTheCameraOverOnce)
{
    MicrophoneTone tone;
    // Without a running microphone no audio would arrive and the stall could never be noticed, so
    // the test is skipped and not failed.
    if (!tone.isWriting())
        GTEST_SKIP() << "no microphone pipe";
    PluggedCamera camera(capturetest::camera("stall", 0xff404040, { format(1280, 720) }));
    auto clock = std::make_shared<platform::ManualClock>();
    auto input = Input::initWithPrefferedVideoSize({ 1280, 720 }, 30, kStereo48k, clock);
    ASSERT_TRUE(waitForInfo(input, "stall"));
    input->setCurrentVideoInput(infoOf(input, "stall"));
    // The test never chooses a microphone; the input must have taken the default one by itself.
    ASSERT_TRUE(input->currentAudioInput()) << "the default microphone";
    auto frames = std::make_shared<FrameListener>();
    auto audio = std::make_shared<AudioListener>();
    input->addVideoListener(frames);
    input->addAudioListener(audio);
    ASSERT_TRUE_WITHIN(frames->count() >= 2 && audio->count() >= 2, kWait);
    // Later checks count from here, so streams opened while the camera was starting do not matter.
    const auto opened = backend()->cameraStreamsOpenedCount("stall");
    // The clock moves by hand; waiting for audio stamped after a move means that audio was looked at.
    const auto advance = [&](auto by) {
        // The clock is moved first and read afterwards, so that only audio stamped with the new
        // time can end the wait.
        clock->advance(by);
        // Microseconds over a timescale of 1000000: a clock standing at 990 ms gives
        // 990000/1000000 of a second, comparable with the audio stamps.
        const auto now = platform::MediaTime::make(
            std::chrono::duration_cast<std::chrono::microseconds>(clock->now().time_since_epoch()).count(), 1000000);
        return QTest::qWaitFor([&] { return audio->latest() >= now; }, kWait);
    };
    // The shutter closes; frames already on their way come within the next tenth of a second of audio.
    const auto closeShutter = [&] {
        backend()->setCameraSuspended("stall", true);
        // Counts audio buffers and not time, because the manual clock stands still while the
        // shutter closes. Without this pause a late frame could arrive after the count was frozen
        // and restart the measurement.
        const auto heard = audio->count();
        return QTest::qWaitFor([&] { return audio->count() >= heard + 10; }, kWait);
    };

    ASSERT_TRUE(closeShutter());
    const auto frozen = frames->count();
    // 990 ms stays just short of the limit and the next 20 ms bring the total to 1010 ms, so the
    // restart must fall between the two steps.
    ASSERT_TRUE(advance(std::chrono::milliseconds(990)));
    EXPECT_EQ(backend()->cameraStreamsOpenedCount("stall"), opened) << "no flush before a second";
    ASSERT_TRUE(advance(std::chrono::milliseconds(20)));
    EXPECT_EQ(backend()->cameraStreamsOpenedCount("stall"), opened + 1);
    // Without a new frame no second flush, however long the audio goes on.
    ASSERT_TRUE(advance(std::chrono::seconds(5)));
    // The reopened stream is still suspended and brings no frame, so the input has had its one
    // restart for this stall. Repeating it each second would have opened about five more streams
    // here.
    EXPECT_EQ(backend()->cameraStreamsOpenedCount("stall"), opened + 1);
    EXPECT_EQ(frames->count(), frozen);

    // Frames again, then another stall: one more flush.
    backend()->setCameraSuspended("stall", false);
    // A fresh frame is what makes the input ready to restart again; closing the shutter before one
    // arrives would leave it in the old stall.
    ASSERT_TRUE_WITHIN(frames->count() > frozen, kWait);
    ASSERT_TRUE(closeShutter());
    ASSERT_TRUE(advance(std::chrono::seconds(2)));
    // A single jump of two seconds gives one restart and not two: one for the first stall, one for
    // this one.
    EXPECT_EQ(backend()->cameraStreamsOpenedCount("stall"), opened + 2);
}

// Runs the conversion and the delay together, with the delay set before the camera is chosen so
// that it applies from the first frame.
TEST_F(CaptureDeviceInputTest, DelayedFramesOfA422CameraStillArrive)
{
    PluggedCamera camera(
        capturetest::camera("delayed", 0xffc08040, { format(1280, 720, platform::PixelFormat::uyvy422) }));
    auto input = Input::initWithPrefferedVideoSize({ 1280, 720 });
    EXPECT_EQ(input->delay(), 0.f);
    input->setDelay(0.5f);
    EXPECT_EQ(input->delay(), 0.5f);
    ASSERT_TRUE(waitForInfo(input, "delayed"));
    input->setCurrentVideoInput(infoOf(input, "delayed"));
    auto listener = std::make_shared<FrameListener>();
    input->addVideoListener(listener);
    // Converted before the delay, which keeps BGRA frames only.
    ASSERT_TRUE_WITHIN(listener->count() >= 3, kWait);
    // Three frames got through, so the delay passes frames on and does not merely collect them.
    // Format and colour show that they were converted on the way.
    const auto frame = listener->last();
    EXPECT_EQ(frame->pixelFormat(), platform::kPixelFormat32BGRA);
    EXPECT_TRUE(nearColour(centreColour(*frame), 0xc08040, 3)) << std::hex << centreColour(*frame);
}

TEST_F(CaptureDeviceInputTest, ListenersMayStopOrDropTheInputFromTheirCallback)
{
    PluggedCamera camera(capturetest::camera("callbacks", 0xff102030, { format(1280, 720) }));
    {
        // The last listener leaves from its own frame: the camera stops.
        auto input = Input::initWithPrefferedVideoSize({ 1280, 720 });
        ASSERT_TRUE(waitForInfo(input, "callbacks"));
        input->setCurrentVideoInput(infoOf(input, "callbacks"));
        auto listener = std::make_shared<FrameListener>();
        // The listener owns its onFrame function, so capturing a shared pointer to itself there
        // would make a cycle and it would never be freed.
        std::weak_ptr<FrameListener> weakListener = listener;
        listener->onFrame = [&input, weakListener](ZVKBlendoraInput*, platform::PixelBuffer*) {
            if (auto self = weakListener.lock())
                input->removeVideoListener(self);
        };
        // Added only once onFrame is set, so that even the first frame meets the callback.
        input->addVideoListener(listener);
        // Both conditions are needed: before the camera starts, its stream count is zero as well,
        // and the frame count proves that it did run.
        ASSERT_TRUE_WITHIN(listener->count() >= 1 && backend()->liveCameraStreamsCount("callbacks") == 0, kWait);
    }
    {
        // The listener holds the only reference to the input and lets go of it from its frame.
        auto input = Input::initWithPrefferedVideoSize({ 1280, 720 });
        ASSERT_TRUE(waitForInfo(input, "callbacks"));
        input->setCurrentVideoInput(infoOf(input, "callbacks"));
        // Watches the input's lifetime without prolonging it.
        std::weak_ptr<Input> weakInput = input;
        auto listener = std::make_shared<FrameListener>();
        std::shared_ptr<Input> owner = input;
        std::mutex mutex;
        // The reset may destroy the input while that input is still delivering this very frame.
        // Later frames, if any, find owner empty and change nothing.
        listener->onFrame = [&](ZVKBlendoraInput*, platform::PixelBuffer*) {
            std::lock_guard lock(mutex);
            owner.reset();
        };
        input->addVideoListener(listener);
        // Leaves owner as the last reference of this test. If a frame has already emptied owner,
        // the input goes here instead; the checks below hold either way.
        input.reset();
        ASSERT_TRUE_WITHIN(weakInput.expired(), kWait);
        ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("callbacks") == 0, kWait);
    }
}

// Forces the two waits to overlap: the camera's thread wants the video queue while the video queue
// is busy removing the listener. If the removal waited for the camera's thread, neither side could
// go on.
TEST_F(CaptureDeviceInputTest, StoppingTheCameraDoesNotWaitForAFrameThatWaitsForTheStopper)
{
    // A mixer composes a frame on the video queue while the camera's thread waits for it; the
    // video queue may be the one stopping the camera (a new master input).
    auto* driver = ZVKMetalDriver::sharedDriver();
    ASSERT_NE(driver, nullptr);
    PluggedCamera camera(capturetest::camera("waiting", 0xff102030, { format(1280, 720) }));
    auto input = Input::initWithPrefferedVideoSize({ 1280, 720 });
    ASSERT_TRUE(waitForInfo(input, "waiting"));
    input->setCurrentVideoInput(infoOf(input, "waiting"));
    // The flags mark the steps in order: a frame is inside the callback, the queue has begun to
    // stop the camera, the frame has had its turn on the queue.
    std::atomic<bool> entered { false }, stopping { false }, composed { false };
    auto listener = std::make_shared<FrameListener>();
    listener->onFrame = [&](ZVKBlendoraInput*, platform::PixelBuffer*) {
        // Only the first frame takes part; any later one returns at once and does not wait again.
        if (entered.exchange(true))
            return;
        // Keeps the frame here until the stopper occupies the queue. The cap of 5000 sleeps of 1
        // ms, some five seconds, ends the loop even if the stopper never comes.
        for (int i = 0; i < 5000 && !stopping; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The queue is taken until removeVideoListener returns, so this call can finish only if
        // the removal does not wait for the frame.
        driver->runSynchronouslyOnVideoProcessingQueue([&] { composed = true; });
    };
    input->addVideoListener(listener);
    ASSERT_TRUE_WITHIN(entered.load(), kWait);
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        // Set from inside the queue, so the frame is let go only when the queue is already held.
        stopping = true;
        input->removeVideoListener(listener);
    });
    // Also needed because the callback uses this test's locals by reference: it must be through
    // with them before they go out of scope.
    ASSERT_TRUE_WITHIN(composed.load(), kWait);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("waiting") == 0, kWait);
}

TEST_F(CaptureDeviceInputTest, TheCameraHoldsItsInputWeakly)
{
    PluggedCamera camera(capturetest::camera("weakly", 0xff102030, { format(1280, 720) }));
    auto input = Input::initWithPrefferedVideoSize({ 1280, 720 });
    ASSERT_TRUE(waitForInfo(input, "weakly"));
    input->setCurrentVideoInput(infoOf(input, "weakly"));
    auto listener = std::make_shared<FrameListener>();
    input->addVideoListener(listener);
    // Two frames show that the capture thread is at work, so the release below happens in the
    // middle of a capture.
    ASSERT_TRUE_WITHIN(listener->count() >= 2, kWait);
    // Nobody but the capture thread could keep the input now: it goes, and its camera with it.
    std::weak_ptr<Input> weak = input;
    input.reset();
    // Awaited and not checked at once, as a frame being delivered at this moment may hold the
    // input a little longer.
    ASSERT_TRUE_WITHIN(weak.expired(), kWait);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("weakly") == 0, kWait);
}

// Takes one audio-only input through the life of a second microphone: it appears, becomes the
// default, loses that role and disappears, while the current microphone stays what it was.
TEST_F(CaptureDeviceInputTest, MicrophonesAndTheDefaultFollowTheSoundServer)
{
    if (!testing_support::soundServerAvailable())
        GTEST_SKIP() << "no sound server";
    auto input = Input::initWithOutputAudioFormat(kStereo48k);
    EXPECT_TRUE(input->availableVideoInputs().empty()) << "audio only";
    EXPECT_FALSE(input->containsVideo());
    ASSERT_TRUE(input->containsAudio());
    ASSERT_TRUE(input->audioSource());
    ASSERT_TRUE(input->defaultAudioInput());
    EXPECT_EQ(input->defaultAudioInput()->identifier(), "microphone");
    // No choice was made, so the current microphone starts out as the default one. The two part
    // ways further down.
    EXPECT_EQ(input->currentAudioInput(), input->defaultAudioInput());
    EXPECT_EQ(input->currentAudioInput()->state(), 1u);

    // Devices are followed while the input captures.
    auto listener = std::make_shared<AudioListener>();
    input->addAudioListener(listener);

    // A second microphone: a null sink's monitor seen through a source of its own.
    testing_support::ExtraSink sink("second_mic_sink");
    // The remapped source names the sink's monitor as its master, so the sink has to exist first.
    // Being declared later, this module is also destroyed before the sink.
    testing_support::LoadedModule second(QStringLiteral("module-remap-source"),
        { QStringLiteral("master=second_mic_sink.monitor"), QStringLiteral("source_name=second_mic"),
            QStringLiteral("source_properties=device.description=Second") });
    ASSERT_TRUE(waitForInfo(input, "second_mic"));
    EXPECT_EQ(infoOf(input, "second_mic")->name(), "Second");
    EXPECT_FALSE(infoOf(input, "second_mic_sink.monitor")) << "monitors are no microphones";

    std::atomic<int> notices { 0 };
    auto token = input->addObserver("defaultAudioInput", {}, [&](const platform::KeyValueChange&) { ++notices; });
    testing_support::pactl({ QStringLiteral("set-default-source"), QStringLiteral("second_mic") });
    ASSERT_TRUE_WITHIN(input->defaultAudioInput() && input->defaultAudioInput()->identifier() == "second_mic", kWait);
    // At least one notice, because the server may report a single change more than once.
    EXPECT_GE(notices.load(), 1);
    EXPECT_EQ(input->currentAudioInput()->identifier(), "microphone") << "the current microphone stays";
    // The default belongs to the whole sound server and outlasts this test, so it is put back
    // before the second microphone goes.
    testing_support::pactl({ QStringLiteral("set-default-source"), QStringLiteral("microphone") });
    ASSERT_TRUE_WITHIN(input->defaultAudioInput() && input->defaultAudioInput()->identifier() == "microphone", kWait);

    // Unloaded by hand and not at scope end, so that the input is still listening when the device
    // leaves.
    second.unload();
    ASSERT_TRUE_WITHIN(!infoOf(input, "second_mic"), kWait);
}

TEST_F(CaptureDeviceInputTest, RatesOfZeroHandleNothingAndDivideNothing)
{
    PluggedCamera still(
        capturetest::camera("still", 0xff808080, { format(1280, 720, platform::kPixelFormat32BGRA, 0, 0) }));
    // No frame rate: no video, no camera lists.
    for (const double rate : { 0.0, -30.0, std::nan("") }) {
        // NaN is among the rates because each ordered comparison with it is false: a test written
        // as "rate <= 0" would let it through. All three must read back as a frame rate of 0.
        auto input = Input::initWithPrefferedVideoSize({ 1280, 720 }, rate);
        EXPECT_FALSE(input->containsVideo());
        EXPECT_TRUE(input->availableVideoInputs().empty());
        EXPECT_EQ(input->prefferedFrameRate(), 0);
    }
    // No sample rate: no audio, no ring source.
    auto silent = AudioStreamBasicDescription {};
    // The zeroed description has a sample rate of 0, which turns audio off. The height of 0 would
    // be the divisor in an aspect ratio, so choosing a format must cope without one.
    auto videoOnly = Input::initWithPrefferedVideoSize({ 1280, 0 }, silent);
    EXPECT_FALSE(videoOnly->containsAudio());
    EXPECT_EQ(videoOnly->audioSource(), nullptr);
    EXPECT_TRUE(videoOnly->availableAudioInputs().empty());

    // A camera claiming a rate of 0 and a preferred size without height: it runs as it is.
    ASSERT_TRUE(waitForInfo(videoOnly, "still"));
    videoOnly->setCurrentVideoInput(infoOf(videoOnly, "still"));
    auto listener = std::make_shared<FrameListener>();
    videoOnly->addVideoListener(listener);
    ASSERT_TRUE_WITHIN(listener->count() >= 1, kWait);
    EXPECT_EQ(listener->last()->width(), 1280);
}

namespace {

// The power of `frequency` against the whole signal's (Goertzel), from 0 to 1.
double toneShare(const std::vector<float>& samples, double frequency, double rate)
{
    // The sample count does not enter here, so the exact frequency is used and not the nearest DFT
    // bin. For 440 Hz at 24000 Hz it is about 1.9867.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0, beforePrevious = 0, energy = 0;
    for (float sample : samples) {
        // A resonator tuned to the frequency: only its last two states are kept, and the squared
        // magnitude is worked out from them after the loop.
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        energy += double(sample) * sample;
    }
    const double power
        = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // A pure sine of amplitude A over N samples has power A²N²/4 and energy A²N/2, so this comes
    // to 1. Silence and an empty list have no energy and give 0, which avoids dividing by zero.
    return energy > 0 ? 2 * power / (double(samples.size()) * energy) : 0;
}

} // namespace

TEST_F(CaptureDeviceInputTest, ACameraAndTheMicrophoneFeedAMixerThatShowsAndPlaysThem)
{
    MicrophoneTone tone(440, 0.4);
    if (!tone.isWriting())
        GTEST_SKIP() << "no microphone pipe";
    auto* driver = ZVKMetalDriver::sharedDriver();
    ASSERT_NE(driver, nullptr);
    auto pulse = platform::PulseContext::connect("capture_device_tests");
    ASSERT_TRUE(pulse);
    testing_support::MonitorRecorder speaker(pulse.value());
    ASSERT_TRUE(speaker.isValid());

    PluggedCamera camera(capturetest::camera("mixed", 0xffe03010, { format(1280, 720) }));
    auto input = Input::initWithPrefferedVideoSize({ 1280, 720 }, 30, kStereo48k);
    ASSERT_TRUE(waitForInfo(input, "mixed"));
    input->setCurrentVideoInput(infoOf(input, "mixed"));
    // The speaker flag is what makes the microphone audible on the monitor recorded further down.
    input->setOutputDestination(ZVKOutputDestinationSpeakers | ZVKOutputDestinationRecording);
    // The camera in the bottom-right quarter.
    input->composer()->setOutputRectInMixedComposition({ 0.5, 0.5, 0.5, 0.5 });

    // Has the same 16:9 shape as the camera, so its quarter of the picture is 64 x 36 pixels.
    auto mixer = ZVKBlendora::initWithOutputVideoSize({ 128, 72 }, kStereo48k);
    ASSERT_TRUE(mixer);
    mixer->setMasterVideoInput(input);
    mixer->setMasterAudioInput(input);
    mixer->setActiveVideoInputs({ input });
    mixer->setActiveAudioStreamInputs({ input });
    ASSERT_TRUE(mixer->start());

    // Reads the mixer's output on the video queue, where frames are composed. The result is empty
    // as long as there is no output yet.
    const auto colourAt = [&](double fx, double fy) {
        std::optional<std::uint32_t> colour;
        driver->runSynchronouslyOnVideoProcessingQueue([&] {
            if (auto* frame = mixer->outputPixelBuffer())
                colour = centreColour(*frame, fx, fy);
        });
        return colour;
    };
    // The point (0.75, 0.75) is the middle of the camera's quarter. The first half of the
    // condition keeps an empty colour from being read.
    ASSERT_TRUE_WITHIN(colourAt(0.75, 0.75) && nearColour(*colourAt(0.75, 0.75), 0xe03010, 3), kWait);
    // The fallback is the camera's own colour, so a missing frame fails this check and does not
    // pass as "something else".
    EXPECT_FALSE(nearColour(colourAt(0.25, 0.25).value_or(0xe03010), 0xe03010, 40)) << "nothing outside its place";

    // The microphone's tone, mixed for the speakers, is heard on the speaker's monitor.
    const auto lastHalfSecond = [&] {
        const auto heard = speaker.samples();
        // 12000 samples are half a second at the recorder's 24000 Hz. The minimum keeps the start
        // iterator inside the list while less has been recorded.
        return std::vector<float>(heard.end() - std::min<std::ptrdiff_t>(12000, heard.size()), heard.end());
    };
    // Half a second of nothing but the tone, at its level (0.4 peak), once it has set in.
    const auto toneHeard = [&] {
        const auto heard = lastHalfSecond();
        const double level = testing_support::rms(heard, 0, heard.size());
        // A sine of peak 0.4 has an RMS of 0.4/√2, about 0.28, inside the bounds. Half a second
        // holds 220 whole periods of 440 Hz, so a clean tone scores close to 1 and needs only 0.9.
        return heard.size() == 12000 && level > 0.2 && level < 0.35 && toneShare(heard, 440, 24000) > 0.9;
    };
    ASSERT_TRUE_WITHIN(toneHeard(), kWait);

    // Another master while frames arrive: the camera stops without waiting for its thread, which
    // may itself be waiting for the video queue that asks it to stop.
    for (int i = 0; i < 5; ++i) {
        // Each round takes the master role from the camera and gives it back, five chances to
        // catch a frame in flight.
        auto other = mixertest::TestInput::make(true, false);
        mixer->setMasterVideoInput(other);
        mixer->setMasterVideoInput(input);
    }
    mixer->pause();
    // This test added no listener of its own, so only the mixer kept the camera running, and
    // pausing it must close the stream.
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("mixed") == 0, kWait);
}
