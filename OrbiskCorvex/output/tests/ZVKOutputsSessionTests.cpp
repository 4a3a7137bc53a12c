// A whole recording session: the media mixer's frames, shown full size in the capture view,
// go through the renderable views composer to the outputs manager with a local recording output,
// a share output read by another process and a preview output.
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/core/views/ZVKBlendoraOutputRenderableView.h"
#include "OrbiskCorvex/output/outputs/ZVKInterprocessShareOutput.h"
#include "OrbiskCorvex/output/outputs/ZVKLocalOutput.h"
#include "OrbiskCorvex/output/outputs/ZVKPreviewOutput.h"
#include "OrbiskCorvex/output/outputs/ZVKRenderableViewsComposerFrameSource.h"
#include "ZVKOutputsTestSupport.h"
#include "testing/Peer.h"
#include "testing/WaitChecks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

// One size serves the mixer, the capture view, the encoder and the pushed frames, so the picture
// has the same dimensions all the way through.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kRate = 48000;
// 48000 / 30 = 1600 samples, the sound of exactly one frame. The rate has to be divisible by 30,
// or sound and picture would drift apart.
constexpr int kSamplesPerFrame = kRate / 30;

AudioStreamBasicDescription mixFormat()
{
    return platform::makeLinearPcmFormat(kRate, 1, platform::PcmSampleType::float32, false);
}

// Runs a shell command and returns what it wrote to standard output. The result is empty if the
// command could not be started, and the exit status is not looked at. The last chunk is usually
// short, so exactly n bytes are appended.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk {};
        size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
            out.append(chunk.data(), n);
        pclose(pipe);
    }
    return out;
}

// Returns the requested entries as key=value lines. With -count_frames the stream is read through,
// so nb_read_frames is a real count and not a figure taken from the header. The path is put in
// single quotes and must not contain one itself.
std::string probe(const std::string& path, const char* stream, const char* entries)
{
    return run(std::string("ffprobe -v error -count_frames -select_streams ") + stream
        + " -show_entries stream=" + entries + " -of default=nw=1 '" + path + "'");
}

// Reads the number after the first "key=". In "duration=3.98" the key is found at 0 and parsing
// starts at 0 + 8 + 1 = 9, giving 3.98. A key that is absent gives -1, which fails the range
// checks below.
double field(const std::string& text, const std::string& key)
{
    const auto at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

// A 440 Hz tone.
class SineSource : public BDPullAudioSource {
public:
    SineSource()
        : BDPullAudioSource(mixFormat())
    {
    }
    bool moreDataAvailableToPull() override { return true; }
    // Writes n samples to the first buffer, which is enough because the format has one channel.
    // The phase goes on from one call to the next, so the tone continues smoothly however the
    // requests are divided.
    void fillAudioBuffer(BDAudioBuffer* buffer, std::uint64_t n) override
    {
        auto* samples = static_cast<float*>(buffer->bufferAtIndex(0));
        for (std::uint64_t i = 0; i < n; ++i)
            samples[i] = float(0.3 * std::sin(2 * M_PI * 440 * double(m_phase++) / kRate));
    }

private:
    std::uint64_t m_phase = 0;
};

// An input the test pushes frames and audio through; the mixer draws the latest pushed frame.
class PushedInput : public ZVKBlendoraInput {
public:
    static std::shared_ptr<PushedInput> make(bool video, bool audio) { return makeInput<PushedInput>(video, audio); }
    PushedInput(bool video, bool audio)
        : m_video(video)
        , m_audio(audio)
    {
    }
    bool containsVideo() const override { return m_video; }
    bool containsAudio() const override { return m_audio; }
    bool canPushVideo() const override { return m_video; }
    bool canPushAudio() const override { return m_audio; }
    std::shared_ptr<BDPullAudioSource> audioSource() const override { return source; }
    // The pusher thread may replace the frame at the same time, so the reference is copied under
    // the lock. The caller then keeps its frame even if a newer one is pushed.
    PixelBufferRef retainedVideoFrame() override
    {
        std::lock_guard lock(m_frameLock);
        return m_frame;
    }
    void push(PixelBufferRef frame)
    {
        {
            std::lock_guard lock(m_frameLock);
            m_frame = frame;
        }
        // The frame is stored first, so a reader prompted by this call already finds the new one.
        // The lock has been released by now; otherwise a call back into retainedVideoFrame() on
        // this thread would deadlock.
        pushPixelBuffer(frame.get());
    }
    // Stays null for the video input; the test sets it for the audio input before the mixer
    // starts.
    std::shared_ptr<BDPullAudioSource> source;

private:
    bool m_video, m_audio;
    std::mutex m_frameLock;
    PixelBufferRef m_frame;
};

// One finished clip as the local output handed it over: the test's copy of the file and the
// commands recorded with it.
struct ClipSeen {
    std::string copy;
    ZVKActionsStreamRef stream;
};

TEST(ZVKOutputsSession, TenSecondsWithAnOverlayItemBecomeTwoClips)
{
    // The reading process first: it is forked before the engine's threads run.
    const std::string channel = "session" + std::to_string(getpid());
    testing_support::Peer reader(QStringLiteral("sharedframes/receiver.py"), { QString::fromStdString(channel) });
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    useQtMainThreadAsEngineMainQueue();
    QTemporaryDir folder;

    auto mixer = ZVKBlendora::initWithOutputVideoSize({ kWidth, kHeight }, mixFormat());
    ASSERT_TRUE(mixer);
    auto video = PushedInput::make(true, false);
    auto audio = PushedInput::make(false, true);
    audio->source = std::make_shared<SineSource>();
    mixer->setMasterVideoInput(video);
    mixer->setMasterAudioInput(audio);
    mixer->setActiveVideoInputs({ video });
    mixer->setActiveAudioStreamInputs({ audio });
    ASSERT_TRUE(mixer->start());

    // The mixer's picture fills the capture view; the manager runs the composer while recording.
    QWidget capture;
    capture.resize(kWidth, kHeight);
    // Owned by the capture widget through Qt's parent relation. That widget is declared before the
    // composer and so is destroyed after it.
    auto* shown = new ZVKBlendoraOutputRenderableView(&capture, mixer);
    shown->setGeometry(0, 0, kWidth, kHeight);
    capture.show();
    auto composer = ZVKRenderableViewsComposer::initWithBlendora(mixer, &capture);
    ASSERT_TRUE(composer);
    auto manager = ZVKOutputsManager::create(ZVKRenderableViewsComposerFrameSource::create(composer));
    ASSERT_TRUE(manager);
    EXPECT_FALSE(composer->started()) << "nothing composed before recording";
    std::vector<ClipSeen> clips;
    const ZVKDictionary videoSettings { { AVVideoWidthKey, kWidth }, { AVVideoHeightKey, kHeight },
        { AVVideoCompressionPropertiesKey,
            ZVKDictionary { { AVVideoAverageBitRateKey, 1000000 }, { AVVideoMaxKeyFrameIntervalKey, 30 },
                { ZVKVideoEncoderPresetKey, "ultrafast" } } } };
    // The clip's audio is 44100 Hz while the mixer delivers 48000 Hz, so this recording also
    // covers the conversion between them.
    auto local = ZVKLocalOutput::create(
        "local", videoSettings, ZVKDictionary { { AVSampleRateKey, 44100 }, { AVNumberOfChannelsKey, 1 } },
        ZVKActionsStreamVersion1_4,
        [&](const std::string& path, const ZVKActionsStreamRef& stream, const std::set<std::string>&) {
            // The name comes from the number of clips seen so far, read before the new one is
            // appended: 0.mp4, then 1.mp4.
            const std::string copy = folder.filePath(QString::number(clips.size()) + ".mp4").toStdString();
            std::filesystem::copy_file(path, copy);
            clips.push_back({ copy, stream });
        },
        [] {});
    // The counter is atomic and the set has a lock, so the preview callback may run on a thread
    // other than the test's.
    std::atomic<int> previewed { 0 };
    std::mutex previewLock;
    std::set<int> previewGreys;
    auto preview = ZVKPreviewOutput::create("preview", [&](platform::PixelBuffer* frame) {
        ++previewed;
        std::lock_guard lock(previewLock);
        // The pushed frames are uniform, so the first byte is enough to tell one grey level from
        // another.
        previewGreys.insert(frame->baseAddress()[0]);
    });
    auto share = ZVKInterprocessShareOutput::create("share", channel);
    for (ZVKOutputRef output : { ZVKOutputRef(local), ZVKOutputRef(share), ZVKOutputRef(preview) }) {
        CompletionProbe added;
        manager->addOutput(output, added.callback());
        ASSERT_TRUE_SOON(added.done() && added.success());
    }
    // Runs one manager action to its end, with up to 30 seconds for the encoder to finish a clip.
    // On failure the error code is printed, or -1 if there is none.
    auto act = [&](void (ZVKOutputsManager::*action)(ZVKOutputCompletion)) {
        CompletionProbe done;
        (manager.get()->*action)(done.callback());
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.done(); }, 30000));
        EXPECT_TRUE(done.done() && done.success()) << (done.done() && done.error() ? done.error()->code() : -1);
    };
    act(&ZVKOutputsManager::prepareRecordingWithCompletion);
    act(&ZVKOutputsManager::startRecordingWithCompletion);

    // 10 s of media at 30 frames a second, in real time: a grey level per frame and the tone, the
    // sound a frame ahead of the picture as a capture device delivers it.
    std::atomic<int> pushed { 0 };
    // Recording completes around frame 240, and this flag spares the test the remaining frames up
    // to 300.
    std::atomic<bool> stop { false };
    std::thread pusher([&] {
        auto start = std::chrono::steady_clock::now();
        // One extra buffer goes out before the loop. After pass i, i + 2 buffers of sound have
        // been pushed against i + 1 frames.
        auto lead = BDAudioBuffer::create(mixFormat(), kSamplesPerFrame);
        audio->pushAudioBuffer(lead.get());
        for (int i = 0; i < 300 && !stop; ++i) {
            auto buffer = BDAudioBuffer::create(mixFormat(), kSamplesPerFrame);
            audio->pushAudioBuffer(buffer.get());
            auto frame = platform::PixelBuffer::create(kWidth, kHeight);
            // The level climbs by 4 and wraps after 64 frames: frame 63 gives 252 and frame 64
            // gives 0 again. So 64 different levels exist, and the checks at the end ask for more
            // than 50.
            const auto grey = std::uint8_t((i * 4) & 0xff);
            for (int y = 0; y < kHeight; ++y) {
                // Rows are addressed by their stride, since bytesPerRow() may be larger than the
                // four bytes per pixel need.
                std::uint8_t* row = frame->baseAddress() + size_t(y) * size_t(frame->bytesPerRow());
                for (int x = 0; x < kWidth; ++x) {
                    std::memset(row + x * 4, grey, 3);
                    row[x * 4 + 3] = 255;
                }
            }
            video->push(frame);
            ++pushed;
            // Each deadline is computed from the start, not from the previous frame, so a late
            // frame does not delay those after it. Pass 0 ends at 33 ms and pass 29 at 1000 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * (i + 1) / 30));
        }
    });
    // Each call makes a new command object with the same identifier, so create, move and close all
    // concern one item.
    auto item = [](ZVKActionsStreamCommandType type) {
        auto c = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, "overlay");
        c->commandType = type;
        c->resourceFullPath = "/media/logo.png";
        c->contentType = ZVKActionsStreamContentTypeImage;
        return c;
    };
    // Ties the steps below to the number of frames pushed rather than to the clock. The wait has a
    // limit of 30 seconds.
    auto at = [&](int frame) { ASSERT_TRUE_WITHIN(pushed.load() >= frame, 30000); };
    // Frame 30 is one second into the recording, which is where the create command's time of about
    // 1.0 comes from.
    at(30);
    manager->pushActionsStreamCommand(item(ZVKActionsStreamCommandTypeCreate));
    at(60);
    auto move = item(ZVKActionsStreamCommandTypeMove);
    move->transform = { 0.5, 0, 0, 0.5, -0.25, -0.25 };
    manager->pushActionsStreamCommand(move);
    at(120);
    EXPECT_TRUE(composer->started());
    // Pausing ends the first clip after about 120 frames, or 4 seconds. The item is still open
    // then, so the next clip has to begin with it.
    act(&ZVKOutputsManager::pauseWithCompletion);
    EXPECT_FALSE(composer->started()) << "paused recording composes nothing";
    // Frames 120 to 150 are pushed while nothing records, so they belong to neither clip.
    at(150);
    act(&ZVKOutputsManager::startRecordingWithCompletion);
    EXPECT_TRUE(composer->started());
    at(180);
    manager->pushActionsStreamCommand(item(ZVKActionsStreamCommandTypeClose));
    at(240);
    act(&ZVKOutputsManager::completeWithCompletion);
    // The flag is set before the join so the thread can leave early, and the mixer is paused once
    // nothing pushes into it any more.
    stop = true;
    pusher.join();
    mixer->pause();

    ASSERT_EQ(clips.size(), 2u);
    for (const auto& clip : clips) {
        const std::string v = probe(clip.copy, "v:0", "codec_name,nb_read_frames,duration");
        const std::string a = probe(clip.copy, "a:0", "codec_name,duration");
        EXPECT_NE(v.find("codec_name=h264"), std::string::npos) << v;
        EXPECT_NE(a.find("codec_name=aac"), std::string::npos) << a;
        // If ffprobe found no duration this is -1 and the next check fails. For a good clip, 120
        // frames over 4.0 seconds give the expected rate of 30.
        const double seconds = field(v, "duration");
        EXPECT_GT(seconds, 1.0);
        EXPECT_NEAR(field(v, "nb_read_frames") / seconds, 30, 1.0) << v; // 30 frames a second, within one
        EXPECT_NEAR(field(a, "duration"), seconds, 0.1) << "audio as long as video";
    }
    const auto& first = clips[0].stream->commands();
    // The close was pushed after the pause, so this clip holds just the create and the move.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->commandType, ZVKActionsStreamCommandTypeCreate);
    EXPECT_NEAR(first[0]->time, 1.0, 0.15);
    EXPECT_EQ(first[1]->commandType, ZVKActionsStreamCommandTypeMove);
    const auto& second = clips[1].stream->commands();
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0]->commandType, ZVKActionsStreamCommandTypeCreate) << "re-created at the clip's start";
    EXPECT_EQ(second[0]->time, 0);
    // The move from the first clip is folded into the new create, so the item opens where it was
    // left and not at its original place.
    EXPECT_EQ(second[0]->transform, move->transform);
    EXPECT_EQ(second.back()->commandType, ZVKActionsStreamCommandTypeClose);

    // Both saw the changing grey levels of the pushed frames, composed whole.
    EXPECT_GT(previewed.load(), 150);
    {
        std::lock_guard lock(previewLock);
        EXPECT_GT(previewGreys.size(), 50u);
    }
    const QByteArray seen = reader.output();
    EXPECT_GT(seen.count("frame "), 100) << seen.left(400).toStdString();
    EXPECT_TRUE(seen.contains(" own 600 uniform")) << "grey frames of this user's own segment";
    EXPECT_FALSE(seen.contains("missing"));
    std::set<QByteArray> sharedGreys;
    for (const QByteArray& line : seen.split('\n')) {
        const auto words = line.split(' ');
        // More than four words are required because the fifth is read as the grey level. Lines of
        // another kind or another width are passed over.
        if (words.size() > 4 && words[0] == "frame" && words[2] == QByteArray::number(kWidth))
            sharedGreys.insert(words[4]);
    }
    EXPECT_GT(sharedGreys.size(), 50u);
    // The manager goes before the main queue it uses, the same order as in the manager tests'
    // teardown.
    manager.reset();
    BDSetMainQueue(nullptr);
}

} // namespace
