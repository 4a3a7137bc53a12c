/*
 * Connects two PeerConnectionClients inside one process and checks what passes between them: a
 * tone, video and the effect of muting. Side is the delegate of its client and hands discovered
 * ICE candidates straight to the opposite Side, while negotiate() carries the offer and the answer
 * across, so no signalling server takes part. Audio and video callbacks fill buffers under a
 * mutex, and the tests poll those with waitUntil. The later tests never negotiate: a scripted
 * camera shows how starts and switches end, and two tables cover the choice of capture format and
 * the state texts.
 */
#include "KalvoCompanion/calls/CameraVideoCapturer.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/PeerConnectionClient.h"
#include "KalvoCompanion/calls/WebRTCAudioCustomProcessingDelegate.h"
#include "platform/media/PcmBuffer.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>

namespace kalvo {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

// A tone, 10 ms per call.
class SineCapturer : public webrtc::TestAudioDeviceModule::Capturer {
public:
    SineCapturer(double hz, double amplitude)
        : m_hz(hz)
        , m_amplitude(amplitude)
    {
    }
    int SamplingFrequency() const override { return 48000; }
    int NumChannels() const override { return 1; }
    // Fills one block of 480 samples, which is 10 ms at 48000 Hz. Returning true tells the test
    // device module to go on capturing, so the tone lasts as long as the call.
    bool Capture(rtc::BufferT<int16_t>* buffer) override
    {
        buffer->SetSize(480);
        for (size_t i = 0; i < 480; ++i, ++m_phase)
            (*buffer)[i] = int16_t(m_amplitude * std::sin(2 * std::numbers::pi * m_hz * double(m_phase) / 48000));
        return true;
    }

private:
    double m_hz;
    double m_amplitude;
    // Counts samples across calls and is not reset per block. A block holds 4.4 periods of a 440
    // Hz tone, so starting again from zero would put a jump into the wave every 10 ms.
    uint64_t m_phase = 0;
};

// Only A speaks: a tone on both sides would look like its own echo to each echo canceller.
PeerConnectionOptions testOptions(double amplitude)
{
    PeerConnectionOptions options;
    options.allowLoopback = true;
    // The amplitude is captured by value because the factory runs after this function has
    // returned. Amplitude 0 still gives a working microphone, one that delivers silence. The
    // renderer throws playout away, so a test hears the remote side through the audio delegate
    // only.
    options.makeAudioDeviceModule
        = [amplitude](webrtc::TaskQueueFactory* queues) -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
        return webrtc::TestAudioDeviceModule::Create(queues, std::make_unique<SineCapturer>(440, amplitude),
            webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000, 1));
    };
    return options;
}

// A capture device that needs no camera hardware: devicePath holds the name of GStreamer's test
// source element where a real camera would have its device.
CaptureDevice testPattern()
{
    CaptureDevice device;
    device.uniqueID = "test-pattern";
    device.localizedName = "Test pattern";
    device.hasVideo = true;
    device.devicePath = "videotestsrc";
    return device;
}

// Energy of `samples` at `hz` (Goertzel), per sample.
double toneEnergy(const std::vector<float>& samples, double hz, double rate)
{
    // The filter needs just this one coefficient per frequency. For 440 Hz at 16000 samples a
    // second the angle is 0.1728 rad and k is about 1.970.
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s = x + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Dividing by the squared length makes results of different lengths comparable: a sine of
    // amplitude A at `hz` gives about A * A / 4, so 0.5 gives 0.0625. An empty vector gives NaN,
    // with which no comparison holds, so callers make sure of the length first.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(samples.size() * samples.size());
}

// A renderer that keeps numbers instead of pictures: how many frames came, the width of the last
// one and its mean brightness.
struct CountingSink : VideoRenderer {
    void OnFrame(const webrtc::VideoFrame& frame) override
    {
        // Frames may come in another pixel format; the conversion guarantees a separate luma plane
        // to read.
        auto i420 = frame.video_frame_buffer()->ToI420();
        // Every eighth pixel in both directions is enough for a brightness estimate: a 1280x720
        // frame takes 160 * 90 = 14400 reads. Rows lie StrideY() apart, which can be more than the
        // width. The sum is made before the lock is taken, so a polling test does not wait for it.
        uint64_t sum = 0;
        for (int y = 0; y < i420->height(); y += 8)
            for (int x = 0; x < i420->width(); x += 8)
                sum += i420->DataY()[y * i420->StrideY() + x];
        std::lock_guard lock(mutex);
        ++frames;
        width = frame.width();
        lastMeanLuma = double(sum) / double((i420->height() / 8 + 1) * (i420->width() / 8 + 1));
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
    // Guards the three fields below. Code that reads them directly, without count(), has to take
    // it too.
    std::mutex mutex;
    int frames = 0;
    int width = 0;
    double lastMeanLuma = 0;
};

// One side of the call: its client, what it reported, and the remote audio it got.
struct Side : WebRTCClientDelegate, WebRTCClientRemoteAudioCallDelegate {
    std::shared_ptr<PeerConnectionClient> client;
    // The opposite Side, not owned. It has to be set before a candidate can be discovered, because
    // candidates are delivered through it.
    Side* other = nullptr;
    // The whole history of reported states, in order. This list, negotiationRequests and
    // pendingCandidates have no lock, so their callbacks must come on the thread that runs the
    // test.
    std::vector<IceConnectionState> states;
    int negotiationRequests = 0;
    // Candidates that arrived before this side had a remote description, kept in order of arrival
    // until flushCandidates().
    std::vector<signalling::IceCandidate> pendingCandidates;
    // Guards remoteAudio and blockLengths, which the audio callback fills while the test reads
    // them.
    std::mutex audioMutex;
    std::vector<float> remoteAudio;
    std::vector<int> blockLengths;
    // Once true it stays true, so a single block delivered on the main thread is enough to fail
    // the check at the end.
    std::atomic<bool> audioOnMain { false };

    void webRTCClientShouldNegotiate(WebRTCClient*) override { ++negotiationRequests; }
    void webRTCClientDidChangeIceConnectionState(WebRTCClient*, IceConnectionState state) override
    {
        states.push_back(state);
    }
    void webRTCClientDidDiscoverLocalCandidate(WebRTCClient*, signalling::IceCandidate candidate) override
    {
        other->receiveCandidate(candidate);
    }
    void receiveCandidate(const signalling::IceCandidate& candidate)
    {
        // addIceCandidate() throws while there is no remote description, and the opposite side may
        // gather candidates as soon as its local description is set. Early ones therefore wait
        // here.
        if (!client->hasRemoteSDP()) {
            pendingCandidates.push_back(candidate);
            return;
        }
        runTask(client->addIceCandidate(candidate));
    }
    void flushCandidates()
    {
        // The list is emptied before the first candidate is added. Should another one arrive while
        // runTask() is working, it goes into a fresh list and cannot disturb this loop.
        for (const auto& candidate : std::exchange(pendingCandidates, {}))
            runTask(client->addIceCandidate(candidate));
    }
    void webRTCClientDidReceiveRemoteAudioBuffer(WebRTCClient*, const platform::PcmBuffer& buffer) override
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            audioOnMain = true;
        std::lock_guard lock(audioMutex);
        const auto samples = buffer.floatSamples();
        blockLengths.push_back(buffer.frameLength());
        remoteAudio.insert(remoteAudio.end(), samples.begin(), samples.end());
    }
    // Moves the collected samples out and leaves the buffer empty, so successive calls return
    // consecutive stretches of audio with no overlap. blockLengths is left alone and covers all
    // blocks since the start.
    std::vector<float> takeAudio()
    {
        std::lock_guard lock(audioMutex);
        return std::exchange(remoteAudio, {});
    }
    // Searches the history instead of the latest state, because ICE can move on from connected to
    // completed between two polls.
    bool connected() const
    {
        return std::find(states.begin(), states.end(), IceConnectionState::connected) != states.end();
    }
};

// Two clients wired to each other, not yet negotiated. A test that needs a running call asks for
// it with negotiate().
class PeerConnectionLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Sides are linked before either client exists, because a client may already call its
        // delegate while it is being constructed.
        a.other = &b;
        b.other = &a;
        // With no ICE servers the clients are left with the addresses of this machine, which is
        // all a call within one process needs.
        a.client = std::make_shared<PeerConnectionClient>(
            std::vector<WebRTCClient::IceServer> {}, "stream-a", &a, testOptions(16000));
        b.client = std::make_shared<PeerConnectionClient>(
            std::vector<WebRTCClient::IceServer> {}, "stream-b", &b, testOptions(0));
        // Only B listens, so A's remoteAudio stays empty throughout.
        b.client->setRemoteAudioPCMBufferDelegate(&b);
    }
    // The sinks are declared after the Sides and so are destroyed before the clients that may
    // still send them frames; the remote ones are taken off here. A test may have released its
    // clients already, hence the null checks, and the call is made whether or not the test
    // attached the sink.
    void TearDown() override
    {
        if (a.client)
            a.client->removeRemoteVideoRenderer(&remoteAtA);
        if (b.client)
            b.client->removeRemoteVideoRenderer(&remoteAtB);
    }
    // Plays both halves of the exchange in the order WebRTC demands: a description is set locally
    // where it was made and remotely at the other end, and B can answer only once it has the
    // offer. A failed ASSERT leaves just this method, so a caller has to wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void negotiate()
    {
        const auto offer = runTask(a.client->offer());
        EXPECT_EQ(offer.type, signalling::SessionDescription::Type::offer);
        runTask(a.client->setLocalSDP(offer));
        runTask(b.client->setRemoteSDP(offer));
        // From here on B's hasRemoteSDP() is true and new candidates skip the queue; this adds the
        // ones that came earlier.
        b.flushCandidates();
        const auto answer = runTask(b.client->answer());
        runTask(b.client->setLocalSDP(answer));
        runTask(a.client->setRemoteSDP(answer));
        a.flushCandidates();
        ASSERT_TRUE(waitUntil([&] { return a.connected() && b.connected(); }, std::chrono::seconds(15)));
    }

    Side a;
    Side b;
    CountingSink localAtA;
    CountingSink remoteAtA;
    CountingSink remoteAtB;
};

TEST_F(PeerConnectionLoopback, AsksToNegotiateOnceDuringConstructionAndStartsWithoutDescriptions)
{
    // SetUp has done no more with A's client than construct it, so the request must come from the
    // constructor.
    EXPECT_EQ(a.negotiationRequests, 1);
    EXPECT_FALSE(a.client->hasLocalSDP());
    EXPECT_FALSE(a.client->hasRemoteSDP());
    EXPECT_EQ(a.client->mediaStreamID(), "stream-a");
    EXPECT_EQ(a.client->capturePostProcessing()->name(), "Capture PostProcessing");
    EXPECT_EQ(a.client->renderPreProcessing()->name(), "Render PreProcessing");
    // The stack's own request for the tracks added at construction is not a second one. Nothing
    // marks that it will not come: let it have the time it would take.
    QCoreApplication::processEvents();
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(a.negotiationRequests, 1);
}

TEST_F(PeerConnectionLoopback, CallCarriesToneVideoAndMute)
{
    ASSERT_NO_FATAL_FAILURE(negotiate());
    EXPECT_TRUE(a.client->hasLocalSDP() && a.client->hasRemoteSDP());

    // Remote audio at 16 kHz reaches B's delegate off the main thread, at 440 Hz.
    ASSERT_TRUE(waitUntil([&] {
        return b.client->renderPreProcessing()->state() == WebRTCAudioCustomProcessingDelegate::State::Processing;
    }));
    // Drops what was collected before processing began, so the measurement below starts with fresh
    // audio.
    b.takeAudio();
    // A second and a half of what B hears.
    std::vector<float> heard;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto more = b.takeAudio();
            heard.insert(heard.end(), more.begin(), more.end());
            return heard.size() >= 24000;
        },
        std::chrono::seconds(15)));
    EXPECT_FALSE(b.audioOnMain.load());
    {
        std::lock_guard lock(b.audioMutex);
        // At 16 kHz, 160 frames are 10 ms. A delivery may hold several such blocks, but never part
        // of one.
        for (int length : b.blockLengths)
            EXPECT_EQ(length % 160, 0);
    }
    // The last half second, which leaves out at least the first second of the 24000 samples. In
    // 8000 samples 440, 880 and 1000 Hz complete 220, 440 and 500 whole cycles, so a clean 440 Hz
    // tone adds practically nothing at the other two.
    const std::vector<float> tail(heard.end() - 8000, heard.end());
    const double at440 = toneEnergy(tail, 440, 16000);
    EXPECT_GT(at440, 10 * toneEnergy(tail, 880, 16000));
    EXPECT_GT(at440, 10 * toneEnergy(tail, 1000, 16000));
    // The ratios alone could hold for a barely audible trace. This floor equals an amplitude of
    // 0.02 in the delegate's float samples, since 0.02 * 0.02 / 4 is 1e-4.
    EXPECT_GT(at440, 1e-4);

    // Local camera: A's preview and B's remote view both get the test pattern.
    std::exception_ptr captureError = std::make_exception_ptr(std::runtime_error("not called"));
    // captureError starts out holding an error, so the wait below ends only when the completion
    // has come with null. A failed start and a completion that never comes both run into the
    // timeout.
    a.client->startCaptureLocalVideo(&localAtA, testPattern(), [&](std::exception_ptr error) { captureError = error; });
    b.client->addRemoteVideoRenderer(&remoteAtB);
    ASSERT_TRUE(waitUntil([&] { return !captureError; }));
    EXPECT_TRUE(a.client->hasCameraCapturer());
    EXPECT_EQ(a.client->videoRenderer(), &localAtA);
    // Several frames on both sides show that the video is moving; a single one could be all that
    // ever came.
    ASSERT_TRUE(waitUntil([&] { return localAtA.count() > 3 && remoteAtB.count() > 3; }, std::chrono::seconds(15)));
    {
        std::lock_guard lock(remoteAtB.mutex);
        EXPECT_GT(remoteAtB.lastMeanLuma, 40.0); // colour bars, not black
    }

    // Muting A's tracks silences B: once what was under way has played, half a second of what B
    // goes on hearing carries no tone.
    a.client->setLocalAudioEnabled(false);
    EXPECT_EQ(a.client->localAudioTrackStates(), std::vector<bool> { false });
    std::vector<float> muted;
    // Sound already sent or buffered still plays after muting, so the tone is not expected to stop
    // at once. The window slides over the newest 8000 samples until their energy at 440 Hz is
    // below a hundredth of the earlier value, a tenth in amplitude.
    const bool silenced = waitUntil(
        [&] {
            const auto more = b.takeAudio();
            muted.insert(muted.end(), more.begin(), more.end());
            if (muted.size() > 8000)
                muted.erase(muted.begin(), muted.end() - 8000);
            // The length is checked first, so a window that is still filling up cannot pass for
            // silence.
            return muted.size() == 8000 && toneEnergy(muted, 440, 16000) < at440 / 100;
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(silenced) << "the tone at B: " << toneEnergy(muted, 440, 16000) << " of " << at440;

    // Clean-up stops the camera and closes; the hooks go idle when the client goes.
    auto hook = b.client->renderPreProcessing();
    runTask(a.client->cleanup());
    EXPECT_TRUE(a.client->isClosed());
    a.client.reset();
    // B's sink comes off before its client is released. Both client pointers are null afterwards,
    // so TearDown has nothing left to do.
    b.client->removeRemoteVideoRenderer(&remoteAtB);
    b.client.reset();
    // `hook` keeps the processing object alive beyond its client, which is what makes its final
    // state readable here.
    EXPECT_EQ(hook->state(), WebRTCAudioCustomProcessingDelegate::State::Idle);
}

TEST_F(PeerConnectionLoopback, RefusedDescriptionsAndCandidatesReachTheCaller)
{
    EXPECT_ANY_THROW(runTask(b.client->setRemoteSDP({ signalling::SessionDescription::Type::offer, "v=0 garbage" })));
    // A refused description must not count as set: receiveCandidate() goes by hasRemoteSDP() when
    // it decides whether to queue.
    EXPECT_FALSE(b.client->hasRemoteSDP());
    // An answer without an offer is refused by the stack.
    const auto offer = runTask(a.client->offer());
    // The text is that of a genuine offer, so it parses; only the claimed type does not fit a
    // connection that has made no offer.
    EXPECT_ANY_THROW(runTask(b.client->setRemoteSDP({ signalling::SessionDescription::Type::answer, offer.sdp })));
    EXPECT_FALSE(b.client->hasRemoteSDP());
    // A candidate before any remote description fails without harm.
    EXPECT_ANY_THROW(
        runTask(b.client->addIceCandidate({ QString("0"), 0, "candidate:1 1 udp 1 127.0.0.1 9 typ host" })));
    EXPECT_ANY_THROW(runTask(b.client->addIceCandidate({ QString("0"), 0, "not a candidate" })));
}

TEST_F(PeerConnectionLoopback, CameraStartsNeedADeviceAndSwitchesNeedARunningCapture)
{
    std::vector<std::exception_ptr> errors;
    a.client->startCaptureLocalVideo(&localAtA, std::nullopt, [&](std::exception_ptr e) { errors.push_back(e); });
    // There is no wait before this check: a missing device has to be reported before
    // startCaptureLocalVideo() returns.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_ANY_THROW(std::rethrow_exception(errors[0]));

    QString message;
    // The start above was refused, so no capture is running. This error also has to come during
    // the call, since `message` is compared right after it.
    a.client->switchCamera(testPattern(), [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const GenericError& error) {
            message = error.message.value_or("");
        }
    });
    EXPECT_EQ(message, "videoRenderer is nil");
}

// A camera that starts and stops at once, as GStreamer's does, counting both.
struct ScriptedCamera : CameraVideoCapturer {
    // Lives outside the camera because the client owns and may destroy the camera, while the test
    // goes on reading the counts. Cameras made by the same options share one log.
    struct Log {
        int starts = 0;
        bool running = false;
    };
    explicit ScriptedCamera(std::shared_ptr<Log> log)
        : log(std::move(log))
    {
    }
    // One format with one frame-rate range, whatever the device, so the choice of capture settings
    // does not get in the way of the switch being tested.
    std::vector<CameraFormat> formats(const CaptureDevice&) override { return { { 1280, 720, { { 1, 30 } } } }; }
    // `done` is called before start() returns, so the client sees the answer inside its own call.
    // stop() does the same.
    void start(const CameraCaptureSettings&, std::function<void(std::exception_ptr)> done) override
    {
        ++log->starts;
        log->running = true;
        if (done)
            done(nullptr);
    }
    void stop(std::function<void()> done) override
    {
        log->running = false;
        if (done)
            done();
    }
    bool isRunning() const override { return log->running; }
    std::shared_ptr<Log> log;
};

// A camera switch stops the capture, then starts it again from the main thread: in between the
// preview may be taken off (its view deleted) or the call may end. The camera starts again only
// on the very preview the client still shows, and never once the call ended.
TEST(PeerConnectionCameraSwitch, StartsAgainOnlyOnTheSamePreviewWhileTheCallLasts)
{
    // What happens in the gap between the stop and the new start.
    enum class Between { nothing, previewGoes, callEnds, callEndsAndPreviewGoes, anotherPreview };
    // `starts` includes the first start, so 1 means that the switch never started the camera
    // again. With another preview it is 2 because attaching that preview starts a capture of its
    // own, while the switch itself still reports an error.
    const struct {
        const char* name;
        Between between;
        int starts;
        bool running;
        bool switched;
    } cases[] = {
        { "nothing", Between::nothing, 2, true, true },
        { "the preview goes", Between::previewGoes, 1, false, false },
        { "the call ends", Between::callEnds, 1, false, false },
        { "the call ends and the preview goes", Between::callEndsAndPreviewGoes, 1, false, false },
        { "another preview is attached", Between::anotherPreview, 2, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = std::make_shared<ScriptedCamera::Log>();
        auto options = testOptions(0);
        options.makeCameraCapturer = [camera] { return std::make_unique<ScriptedCamera>(camera); };
        // Both sinks are declared before the client, so at the end of a round the client is
        // destroyed first and never outlives a sink it may point to.
        CountingSink other;
        auto preview = std::make_unique<CountingSink>();
        auto client = std::make_shared<PeerConnectionClient>(
            std::vector<WebRTCClient::IceServer> {}, "stream-s", nullptr, options);
        client->startCaptureLocalVideo(preview.get(), testPattern(), {});
        ASSERT_EQ(camera->starts, 1);

        CaptureDevice second = testPattern();
        second.uniqueID = "second";
        // The optional tells a completion that has not come yet from one that came with null,
        // which means success.
        std::optional<std::exception_ptr> switched;
        client->switchCamera(second, [&](std::exception_ptr error) { switched = error; });
        // Stopped; the start waits for the main thread.
        EXPECT_FALSE(camera->running);
        const bool callEnds = c.between == Between::callEnds || c.between == Between::callEndsAndPreviewGoes;
        if (callEnds)
            runTask(client->cleanup());
        if (c.between == Between::previewGoes || c.between == Between::callEndsAndPreviewGoes) {
            // The client is told before the preview is deleted, so it does not keep a pointer to
            // freed memory.
            client->removeLocalVideoRenderer(preview.get());
            preview.reset();
        }
        if (c.between == Between::anotherPreview)
            client->startCaptureLocalVideo(&other, testPattern(), {});

        ASSERT_TRUE(waitUntil([&] { return switched.has_value(); }, std::chrono::seconds(5)));
        EXPECT_EQ(*switched == nullptr, c.switched);
        EXPECT_EQ(camera->starts, c.starts);
        EXPECT_EQ(camera->running, c.running);
        // preview.get() is null in the rows where the preview went, so null is expected there.
        // When only the call ends, the client still names the old preview.
        const VideoRenderer* shown = c.between == Between::anotherPreview ? &other : preview.get();
        EXPECT_EQ(client->videoRenderer(), shown);
        EXPECT_EQ(client->isClosed(), callEnds);
    }
}

// A camera start or switch answers from the main thread, and the client may be gone by then: its
// completion is called all the same, once, with an error.
TEST(PeerConnectionCameraSwitch, CompletionsComeOnceWhenTheClientWentAway)
{
    for (const bool switching : { false, true }) {
        SCOPED_TRACE(switching ? "a switch" : "a start");
        auto camera = std::make_shared<ScriptedCamera::Log>();
        auto options = testOptions(0);
        options.makeCameraCapturer = [camera] { return std::make_unique<ScriptedCamera>(camera); };
        CountingSink preview;
        auto client = std::make_shared<PeerConnectionClient>(
            std::vector<WebRTCClient::IceServer> {}, "stream-s", nullptr, options);
        int calls = 0;
        std::exception_ptr error;
        // Captures locals by reference, so they have to stay in scope until the waits below are
        // over.
        const auto completion = [&](std::exception_ptr e) {
            ++calls;
            error = e;
        };
        if (switching) {
            client->startCaptureLocalVideo(&preview, testPattern(), {});
            // The first start gets an empty completion, so `calls` counts the answer to the switch
            // alone.
            ASSERT_TRUE(waitUntil([&] { return camera->starts == 1; }));
            client->switchCamera(testPattern(), completion);
        } else {
            client->startCaptureLocalVideo(&preview, testPattern(), completion);
        }
        // The camera answered; its answer waits for the main thread.
        client.reset();
        EXPECT_TRUE(waitUntil([&] { return calls > 0; }, std::chrono::seconds(5)));
        // This wait is meant to time out: it gives a second call 200 ms to show itself.
        EXPECT_FALSE(waitUntil([&] { return calls > 1; }, std::chrono::milliseconds(200)));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(error);
        // One start in both rounds: the plain start had reached the camera before the client went,
        // and the switch never got as far as starting it again.
        EXPECT_EQ(camera->starts, 1);
    }
}

// The rows spell out the choice: the first format with 720 lines wins; without one, the tallest,
// and among equally tall ones the last. The frame rate is the highest maximum of the format's
// ranges cut to a whole number, so 29.97 gives 29. There are no settings without a format, a range
// or a video device.
TEST(CameraCaptureSettings, ChoosesFormatAndFrameRate)
{
    using R = CameraFormat::FrameRateRange;
    CaptureDevice camera = testPattern();
    CaptureDevice microphone;
    microphone.hasAudio = true;
    struct Row {
        const char* name;
        CaptureDevice device;
        std::vector<CameraFormat> formats;
        std::optional<std::tuple<int, int, int>> expected; // width, height, fps
    };
    const std::vector<Row> rows = {
        { "first of two 720-line formats", camera,
            { { 640, 480, { { 1, 30 } } }, { 1280, 720, { { 1, 30 } } }, { 960, 720, { { 1, 15 } } } },
            std::tuple { 1280, 720, 30 } },
        { "tallest, last of equals", camera,
            { { 1920, 1080, { { 1, 30 } } }, { 640, 480, { { 1, 30 } } }, { 1440, 1080, { { 1, 25 } } } },
            std::tuple { 1440, 1080, 25 } },
        { "highest maximum, truncated", camera, { { 1280, 720, { R { 1, 29.97 }, R { 1, 15 }, R { 1, 24 } } } },
            std::tuple { 1280, 720, 29 } },
        { "no frame-rate range", camera, { { 1280, 720, {} } }, std::nullopt },
        { "no formats", camera, {}, std::nullopt },
        { "not a camera", microphone, { { 1280, 720, { { 1, 30 } } } }, std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto settings = cameraCaptureSettings(row.device, row.formats);
        // Fatal, because the comparison below may read `expected` only when both sides hold a
        // value.
        ASSERT_EQ(settings.has_value(), row.expected.has_value());
        if (settings) {
            EXPECT_EQ(std::tuple(settings->format.width, settings->format.height, settings->fps), *row.expected);
        }
    }
}

// The same number is looked up in three unrelated enumerations, so a row is not one combined
// state. Gathering has names up to 2, signalling up to 5 and ICE up to 7; numbers beyond that have
// to give "Unknown".
TEST(PeerConnectionTexts, StateTexts)
{
    const std::vector<std::tuple<int, const char*, const char*, const char*>> rows = {
        { 0, "Stable", "New", "New" },
        { 1, "Have Local Offer", "Checking", "Gathering" },
        { 2, "Have Local Pr Answer", "Connected", "Complete" },
        { 3, "Have Remote Offer", "Completed", "Unknown" },
        { 4, "Have Remote Pr Answer", "Failed", "Unknown" },
        { 5, "Closed", "Disconnected", "Unknown" },
        { 6, "Unknown", "Closed", "Unknown" },
        { 7, "Unknown", "Count", "Unknown" },
        { 8, "Unknown", "Unknown", "Unknown" },
    };
    for (const auto& [value, signaling, ice, gathering] : rows) {
        EXPECT_STREQ(signalingStateText(value), signaling);
        EXPECT_STREQ(iceConnectionStateText(value), ice);
        EXPECT_STREQ(iceGatheringStateText(value), gathering);
    }
}

} // namespace
} // namespace kalvo
