/*
 * Records synthetic sound and pictures into a local output and checks the clip files, action
 * streams, errors and states that result. The fixture's factory wires the output's callbacks to
 * the lists the tests read; one helper runs a state change to its completion and another supplies
 * media, so a test goes through prepare, start, feed, then pause or complete. The disk-full
 * scenario takes two tests: one starts this program again as a child process, which records under
 * a file-size limit and leaves a clip behind for the parent to decode.
 */
#include "OrbiskCorvex/output/outputs/ZVKLocalOutput.h"
#include "ZVKOutputsTestSupport.h"
#include "platform/core/ManualClock.h"
#include "platform/engine/Mp4Writer.h"
#include "testing/SpawnedProcess.h"
#include "testing/WaitChecks.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <sys/resource.h>

namespace {

// The defaults give a valid small recording that encodes fast. Tests replace single values, with 0
// to provoke a refusal or with a larger size and rate to fill a file sooner.
ZVKDictionary videoSettings(int width = 64, int height = 48, int bitRate = 400000)
{
    return ZVKDictionary { { AVVideoWidthKey, width }, { AVVideoHeightKey, height },
        { AVVideoCompressionPropertiesKey,
            ZVKDictionary { { AVVideoAverageBitRateKey, bitRate }, { ZVKVideoEncoderPresetKey, "ultrafast" } } } };
}

const ZVKDictionary kAudio { { AVSampleRateKey, 44100 }, { AVNumberOfChannelsKey, 1 } };

// The samples hold one constant level, as only their number matters here. A sample is a 4-byte
// float on one channel, hence size * 4 bytes, and each buffer carries the time zero.
platform::Ref<platform::SampleBuffer> tone(int samples)
{
    std::vector<float> data(size_t(samples), 0.25f);
    return platform::SampleBuffer::createAudioCopying(
        platform::makeLinearPcmFormat(44100, 1, platform::PcmSampleType::float32, true), data.data(), data.size() * 4,
        samples, platform::MediaTime::zero());
}

struct Clip {
    // Has to be noted inside the callback, because the file is gone by the time the test can look.
    bool existedDuringCallback = false;
    std::string path;
    ZVKActionsStreamRef stream;
};

class ZVKLocalOutputTest : public ::testing::Test {
protected:
    void SetUp() override { useQtMainThreadAsEngineMainQueue(); }
    void TearDown() override { BDSetMainQueue(nullptr); }

    // A null clock or free-space function is handed on as it is. The callbacks keep a plain
    // pointer to this fixture, so the output must not call them after the fixture is destroyed.
    std::shared_ptr<ZVKLocalOutput> make(std::shared_ptr<platform::TickClock> clock = nullptr,
        ZVKLocalOutput::FreeSpaceProvider freeSpace = nullptr, ZVKDictionary video = videoSettings())
    {
        return ZVKLocalOutput::create(
            "local", std::move(video), kAudio, ZVKActionsStreamVersion1_4,
            [this](const std::string& path, const ZVKActionsStreamRef& stream, const std::set<std::string>&) {
                clips.push_back({ std::filesystem::exists(path), path, stream });
            },
            [this] { ++resets; }, std::move(clock), std::move(freeSpace));
    }
    // Takes the action as a member function pointer, so one helper serves prepare, start, pause,
    // complete and reset. It returns only once the completion has come or 30 s have passed, which
    // lets tests check state and clips right after it.
    static void act(void (ZVKOutput::*action)(ZVKOutputCompletion), ZVKOutput& output, bool expectSuccess = true)
    {
        CompletionProbe probe;
        (output.*action)(probe.callback());
        ASSERT_TRUE_WITHIN(probe.done(), 30000);
        EXPECT_EQ(probe.success(), expectSuccess)
            << (probe.error() ? probe.error()->localizedDescription().value_or("") : "");
    }
    // One round stands for 1/30 s of media: 1470 samples at 44100 per second, plus one picture. So
    // 30 rounds make one second of recording, although they take far less real time with a sleep
    // of 2 ms each. The same pixel buffer serves all rounds.
    static void feed(ZVKOutput& output, int frames, int width = 64, int height = 48)
    {
        auto frame = platform::PixelBuffer::create(width, height);
        for (int i = 0; i < frames; ++i) {
            auto audio = tone(1470);
            output.appendAudioBuffer(audio.get());
            output.appendPixelBuffer(frame.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<Clip> clips;
    int resets = 0;
};

TEST_F(ZVKLocalOutputTest, NeedsANameCallbacksAndAPositiveSizeAndBitrate)
{
    EXPECT_TRUE(make());
    EXPECT_FALSE(make(nullptr, nullptr, videoSettings(0, 48)));
    EXPECT_FALSE(make(nullptr, nullptr, videoSettings(64, 0)));
    EXPECT_FALSE(make(nullptr, nullptr, videoSettings(64, 48, 0)));
    EXPECT_FALSE(ZVKLocalOutput::create(
        "", videoSettings(), kAudio, 2, [](auto&, auto&, auto&) {}, [] {}));
    EXPECT_FALSE(ZVKLocalOutput::create("x", videoSettings(), kAudio, 2, nullptr, [] {}));
}

TEST_F(ZVKLocalOutputTest, EachRecordedStretchBecomesAClipThatIsGoneAfterItsCallback)
{
    auto output = make();
    // This item is created before recording starts and is never closed, so it has to turn up in
    // both clips below. Its time of 7 must be overwritten with 0, as there is no recording yet to
    // measure from.
    auto early = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, "item");
    early->commandType = ZVKActionsStreamCommandTypeCreate;
    early->time = 7;
    early->resourceFullPath = "/r/a.png";
    early->contentType = ZVKActionsStreamContentTypeImage;
    output->pushActionsStreamCommand(early);
    EXPECT_EQ(early->time, 0) << "before any start";

    act(&ZVKOutput::prepareRecordingWithCompletion, *output);
    act(&ZVKOutput::startRecordingWithCompletion, *output);
    // A start followed by a pause with no media between them must complete normally, yet produce
    // no clip.
    act(&ZVKOutput::pauseWithCompletion, *output);
    EXPECT_TRUE(clips.empty()) << "nothing recorded, nothing handed over";

    act(&ZVKOutput::startRecordingWithCompletion, *output);
    EXPECT_EQ(output->state(), ZVKOutputStateStarted);
    feed(*output, 30);
    act(&ZVKOutput::pauseWithCompletion, *output);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0].existedDuringCallback);
    EXPECT_FALSE(std::filesystem::exists(clips[0].path));
    ASSERT_EQ(clips[0].stream->commands().size(), 1u);
    EXPECT_EQ(clips[0].stream->commands()[0]->viewIdentifier(), "item");
    // 30 rounds of 1470 samples are 44100 samples, which is one second at this rate.
    EXPECT_NEAR(output->duration(), 1.0, 0.1);

    act(&ZVKOutput::startRecordingWithCompletion, *output);
    // This second stretch ends through complete instead of pause, and must hand over its clip just
    // the same.
    feed(*output, 15);
    act(&ZVKOutput::completeWithCompletion, *output);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[1].stream->commands().size(), 1u) << "the open item re-created";
    EXPECT_EQ(clips[1].stream->commands()[0]->time, 0);
    EXPECT_EQ(output->state(), ZVKOutputStateCompleted);

    // Reset has to call the reset callback once, clear the duration and lead back to Idle, from
    // where a new recording can be prepared.
    act(&ZVKOutput::resetWithCompletion, *output);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(output->duration(), 0);
    EXPECT_EQ(output->state(), ZVKOutputStateIdle);
}

// A clip's stream keeps what its items did while they were open: changes to an item that was never
// created, or that was already closed, are gone, as are items shown for an instant.
TEST_F(ZVKLocalOutputTest, AClipKeepsOnlyWhatItsOpenItemsDid)
{
    auto output = make();
    // Pushes an image command without setting a time, so its place in the clip comes from the
    // moment of the push relative to the media fed around it.
    auto command = [&](const char* id, ZVKActionsStreamCommandType type) {
        auto c = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, id);
        c->commandType = type;
        c->resourceFullPath = std::string("/r/") + id + ".png";
        c->contentType = ZVKActionsStreamContentTypeImage;
        output->pushActionsStreamCommand(c);
    };
    act(&ZVKOutput::prepareRecordingWithCompletion, *output);
    act(&ZVKOutput::startRecordingWithCompletion, *output);
    command("shown", ZVKActionsStreamCommandTypeCreate);
    command("ghost", ZVKActionsStreamCommandTypeMove);
    // No media is fed between these two commands, so the item has no visible span and both of them
    // must vanish from the clip.
    command("flash", ZVKActionsStreamCommandTypeCreate);
    command("flash", ZVKActionsStreamCommandTypeClose);
    // Half a second of media (15 / 30) separates creating and closing this item, which is what
    // sets it apart from the one shown for an instant.
    feed(*output, 15);
    command("shown", ZVKActionsStreamCommandTypeClose);
    // Comes after the close, so it must be dropped even though the item did exist earlier in this
    // clip.
    command("shown", ZVKActionsStreamCommandTypeBringToFront);
    feed(*output, 15);
    act(&ZVKOutput::pauseWithCompletion, *output);

    ASSERT_EQ(clips.size(), 1u);
    std::vector<std::pair<std::string, unsigned>> kept;
    for (const auto& c : clips[0].stream->commands())
        kept.emplace_back(c->viewIdentifier(), c->commandType);
    const std::vector<std::pair<std::string, unsigned>> expected { { "shown", ZVKActionsStreamCommandTypeCreate },
        { "shown", ZVKActionsStreamCommandTypeClose } };
    EXPECT_EQ(kept, expected);
}

// The estimate reads the disk the clips go to, and below a minute of room asks for a pause once a
// second until the output is paused.
TEST_F(ZVKLocalOutputTest, LowDiskSpaceAsksForAnEmergencyPauseOnceASecond)
{
    // Only collects the pause requests and never pauses, so the output goes on recording and has
    // reason to ask again in the next second.
    struct Delegate : ZVKOutputDelegate {
        std::vector<ZVKErrorRef> requests;
        void outputRequestEmergencyPausing(ZVKOutput*, ZVKErrorRef error) override { requests.push_back(error); }
        void outputRecoveryExport(ZVKOutput*, std::function<void(bool)>) override { }
        void outputRequestDiscardOrResetAction(ZVKOutput*, std::function<void()>, std::function<void()>) override { }
        void outputRequestDiscardOrExportAction(ZVKOutput*, std::function<void()>, std::function<void()>) override { }
    };
    auto clock = std::make_shared<platform::ManualClock>();
    std::vector<std::filesystem::path> asked;
    // 400 kbit/s = 50 kB/s; a little over 2.2 × 30 s of it.
    auto output = make(clock, [&](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
        asked.push_back(folder);
        // 3,350,000 bytes at 50,000 bytes per second last 67 s. Divided by 2.2 that is 30.45,
        // reported as 30 whole seconds and so below the one-minute mark.
        return 50000 * 67;
    });
    auto delegate = std::make_shared<Delegate>();
    output->setOutputDelegate(delegate);
    EXPECT_EQ(output->recordingTimeLeftInSeconds(), 30);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), output->workingDirectoryPath());

    act(&ZVKOutput::prepareRecordingWithCompletion, *output);
    act(&ZVKOutput::startRecordingWithCompletion, *output);
    // The clock moves only when advanced, so the five frames of a round share one second however
    // long feeding takes. Three rounds must therefore give three requests, not fifteen.
    for (int second = 0; second < 3; ++second) {
        clock->advance(std::chrono::seconds(1));
        feed(*output, 5); // several frames within one second: one check
    }
    ASSERT_EQ_SOON(delegate->requests.size(), 3u);
    EXPECT_EQ(delegate->requests[0]->code(), 5);
    EXPECT_EQ(delegate->requests[0]->localizedDescription(), "Low Disk Space");
    act(&ZVKOutput::pauseWithCompletion, *output);
    clock->advance(std::chrono::seconds(1));
    feed(*output, 2);
    // Delivers whatever is still queued for the main thread, so that a request made after the
    // pause would be counted before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate->requests.size(), 3u) << "paused: no more requests";
}

// Collects only standard output; a command that should also show its errors has to redirect them
// itself. The exit status is dropped, and the result is empty if the shell can't be started.
std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        pclose(pipe);
    }
    return out;
}

// Where the child run below keeps its clip, from its command line; empty when not such a run.
std::string keptClipFolder()
{
    static const QString flag = QStringLiteral("--keep-clip-in=");
    for (const QString& argument : QCoreApplication::arguments())
        if (argument.startsWith(flag))
            return argument.mid(flag.size()).toStdString();
    return {};
}

// Run by the test below as a child process: a recording under a file-size limit of that process
// alone (never the machine's disk) whose writes fail a few seconds in.
TEST_F(ZVKLocalOutputTest, DISABLED_RecordingIntoAFileSizeLimit)
{
    // Without the folder argument this is not the child run, so it stops before the process gets
    // its file-size limit.
    const std::string keep = keptClipFolder();
    ASSERT_FALSE(keep.empty());
    // The pause error serves as the stop signal for the feeding loop and is then examined link by
    // link.
    struct Delegate : ZVKOutputsManagerDelegate {
        ZVKErrorRef paused;
        void outputsManagerDidPauseRecording(ZVKOutputsManager*, ZVKErrorRef error) override { paused = error; }
    };
    auto source = std::make_shared<RecordingFrameSource>();
    auto manager = ZVKOutputsManager::create(source);
    auto delegate = std::make_shared<Delegate>();
    manager->setDelegate(delegate);
    int clipCount = 0;
    auto output = ZVKLocalOutput::create(
        "local", videoSettings(320, 240, 2000000), kAudio, ZVKActionsStreamVersion1_4,
        [&](const std::string& path, const ZVKActionsStreamRef&, const std::set<std::string>&) {
            ++clipCount;
            // A second name for the clip: no byte more on the full disk.
            std::error_code linked;
            // The link keeps the data alive after the output removes its own name for the clip.
            // Hard links work only within one file system, so the kept folder and the working
            // folder must share one. This overload reports failure through the error code instead
            // of throwing.
            std::filesystem::create_hard_link(path, std::filesystem::path(keep) / "clip.mp4", linked);
            EXPECT_FALSE(linked) << linked.message();
        },
        [] {});
    CompletionProbe added, prepared, started;
    manager->addOutput(output, added.callback());
    ASSERT_TRUE_SOON(added.done());
    manager->prepareRecordingWithCompletion(prepared.callback());
    ASSERT_TRUE_SOON(prepared.done());
    manager->startRecordingWithCompletion(started.callback());
    ASSERT_TRUE_SOON(started.done());
    ASSERT_EQ(output->state(), ZVKOutputStateStarted);

    // By default this signal ends the process when a write passes the limit. Once it is ignored,
    // the write fails with EFBIG instead, the code expected at the bottom of the error chain.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited {};
    getrlimit(RLIMIT_FSIZE, &limited);
    // Lowers only the soft limit to 1 MiB and keeps the hard limit just read. It counts per file,
    // not for all files together, and is set after the start so that the failure hits a running
    // recording.
    limited.rlim_cur = 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto frame = platform::PixelBuffer::create(320, 240);
    // Noise hardly compresses, so the encoder has to use its bit rate; the fixed seed repeats the
    // same pictures. At 2,000,000 bits, or 250,000 bytes, per second, 1 MiB is reached after about
    // 4 s of media. The 900 rounds stand for 30 s, which leaves ample room.
    std::mt19937 noise(7);
    for (int i = 0; i < 900 && !delegate->paused; ++i) {
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320 * 4; ++x)
                frame->baseAddress()[y * frame->bytesPerRow() + x] = uint8_t(noise());
        auto audio = tone(1470);
        output->appendAudioBuffer(audio.get());
        // Pictures go through the manager while sound goes straight to the output, so both paths
        // are in use when the writing fails.
        manager->videoFrameAvailable(frame.get(), 0);
        // Runs the Qt event loop between frames; without it, work queued for the main thread, such
        // as the pause report, could not get through while the loop runs.
        QTest::qWait(5);
    }
    ASSERT_TRUE_WITHIN(delegate->paused, 30000);

    // The host hears why, down to the system's reason.
    EXPECT_EQ(delegate->paused->domain(), ZVKOutputsManagerErrorDomain);
    EXPECT_EQ(delegate->paused->code(), 13);
    // The chain has three links: 13 from the manager, 5 for low disk space from the output, and
    // EFBIG from the system.
    const auto lowDisk = delegate->paused->underlying();
    ASSERT_TRUE(lowDisk);
    EXPECT_EQ(lowDisk->code(), 5);
    EXPECT_EQ(lowDisk->localizedDescription(), "Low Disk Space");
    ASSERT_TRUE(lowDisk->underlying());
    EXPECT_EQ(lowDisk->underlying()->code(), EFBIG);
    EXPECT_EQ(manager->error(), lowDisk) << "kept by the output until its next start";
    EXPECT_EQ(output->state(), ZVKOutputStatePaused);
    EXPECT_EQ(manager->state(), ZVKOutputStatePaused);
    // What was recorded was handed over and then left the disk.
    EXPECT_EQ(clipCount, 1);
    EXPECT_TRUE(std::filesystem::is_empty(output->workingDirectoryPath()));
}

// A recording that fills the disk: what was recorded up to then is handed over as a clip that
// plays, and everything pauses with "Low Disk Space" instead of the recording being lost.
TEST(ZVKLocalOutputDiskFull, TheClipRecordedUntilTheDiskFilledPlaysAndTheHostHearsWhy)
{
    // The folder is deleted along with this object, so it has to live until the last check on the
    // clip.
    QTemporaryDir keep;
    // The program runs itself, because the size limit and the ignored signal hold for a whole
    // process and would affect the other tests. The filter must match the child test's name
    // exactly, and disabled tests must be switched on for it to run.
    const auto child = testing_support::runProgram(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=ZVKLocalOutputTest.DISABLED_RecordingIntoAFileSizeLimit"),
            QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--keep-clip-in=") + keep.path() },
        std::chrono::seconds(120));
    ASSERT_TRUE(child);
    ASSERT_EQ(child->exitCode, 0) << child->output.toStdString();

    const std::string clip = keep.filePath("clip.mp4").toStdString();
    const auto duration = platform::Mp4Writer::fileDuration(clip);
    ASSERT_TRUE(duration.isNumeric()) << "the clip has an index";
    EXPECT_GT(duration.seconds(), 1.0);
    // At this log level ffmpeg prints nothing but errors, which are redirected into the text read
    // here. The null format decodes everything and writes no file.
    const std::string decoded = commandOutput("ffmpeg -v error -i '" + clip + "' -f null - 2>&1");
    EXPECT_EQ(decoded, "") << "every frame of the clip decodes";
    // Counts frames by decoding them. If ffprobe prints no number, atoi yields 0 and the check
    // fails. 30 frames are about one second at the rate they were fed.
    EXPECT_GE(std::atoi(commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '"
                  + clip + "'")
                            .c_str()),
        30);
}

} // namespace
