/*
 * Drives the recorder with generated tones and frames and examines both its own counters and the
 * written files, the latter through ffprobe. The fixture makes the Qt main thread the engine's
 * main queue, so the waiting steps must keep that thread's events running for completions and
 * state changes to arrive. The cases follow a recording through start, pause, resume and finish,
 * and through a writer that fails midway. Audio drives the time line, which is why the helpers
 * send sound before each picture.
 */
#include "OrbiskCorvex/output/recorder/ZVKVideoRecorder.h"
#include "ZVKOutputsTestSupport.h"
#include "testing/WaitChecks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Returns what the command prints, or an empty text if it cannot be started; its exit status is
// not looked at.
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

// The csv format without section names leaves a bare number for atof. Empty output becomes -1,
// which no expected duration comes near. The path stands in single quotes, so it must not contain
// one.
double probeDuration(const std::string& path, const char* stream)
{
    const std::string out = run(std::string("ffprobe -v error -select_streams ") + stream
        + " -show_entries stream=duration -of csv=p=0 '" + path + "'");
    return out.empty() ? -1 : std::atof(out.c_str());
}

// The default size equals that of the frames record() creates; a caller with another size supplies
// its own frames.
ZVKDictionary videoSettings(int width = 64, int height = 48)
{
    return ZVKDictionary { { AVVideoWidthKey, width }, { AVVideoHeightKey, height },
        { AVVideoCompressionPropertiesKey,
            ZVKDictionary { { AVVideoAverageBitRateKey, 400000 }, { ZVKVideoEncoderPresetKey, "ultrafast" } } } };
}

ZVKDictionary audioSettings()
{
    return ZVKDictionary { { AVSampleRateKey, 44100 }, { AVNumberOfChannelsKey, 1 } };
}

platform::Ref<platform::SampleBuffer> tone(int samples)
{
    // Samples are 4-byte floats in one channel, hence the byte count of four times the number of
    // samples below.
    std::vector<float> data(size_t(samples), 0.25f);
    return platform::SampleBuffer::createAudioCopying(
        platform::makeLinearPcmFormat(44100, 1, platform::PcmSampleType::float32, true), data.data(), data.size() * 4,
        samples, platform::MediaTime::make(123456, 44100)); // any stamp: the recorder re-stamps
}

class ZVKVideoRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { useQtMainThreadAsEngineMainQueue(); }
    void TearDown() override { BDSetMainQueue(nullptr); }

    // `seconds` of 30 fps frames, each after its 1/30 s of audio, paced as a live source is (a
    // tenth of real time), so the encoder keeps up.
    static void record(ZVKVideoRecorder& recorder, double seconds)
    {
        auto frame = platform::PixelBuffer::create(64, 48);
        for (int i = 0; i < int(seconds * 30); ++i) {
            // 1470 samples at 44100 Hz last exactly 1/30 s, the length of one frame. The audio
            // goes first because a picture is taken only once the audio has moved on.
            auto audio = tone(1470);
            recorder.appendAudioBuffer(audio.get());
            recorder.appendPixelBuffer(frame.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    static void finish(ZVKVideoRecorder& recorder)
    {
        bool done = false;
        // The handler arrives through the main queue, so this must run on the Qt main thread,
        // where the wait below can let it in.
        recorder.finalizeRecordingWithCompletionHandler([&] { done = true; });
        ASSERT_TRUE_WITHIN(done, 30000);
    }

    QTemporaryDir dir;
};

TEST_F(ZVKVideoRecorderTest, AudioIsTheClockOfTheFrames)
{
    auto recorder = ZVKVideoRecorder::create(dir.filePath("a.mp4").toStdString(), videoSettings(), audioSettings());
    recorder->startRecording();
    ASSERT_EQ(recorder->state(), ZVKVideoRecorder::StateRecording);
    auto early = tone(4410);
    recorder->appendAudioBuffer(early.get());
    EXPECT_EQ(recorder->duration().value, 0) << "audio before the first picture is dropped";

    auto frame = platform::PixelBuffer::create(64, 48);
    for (int i = 0; i < 3; ++i)
        recorder->appendPixelBuffer(frame.get());
    // The first frame needs no audio and sits at time 0. The next two would fall on the same time
    // and are refused, which canAppendPixelBuffer() tells beforehand.
    EXPECT_EQ(recorder->recordedFramesCount(), 1) << "without audio only the frame at 0";
    EXPECT_FALSE(recorder->canAppendPixelBuffer());
    auto tenMs = tone(441);
    recorder->appendAudioBuffer(tenMs.get());
    EXPECT_TRUE(recorder->canAppendPixelBuffer());
    recorder->appendPixelBuffer(frame.get());
    EXPECT_EQ(recorder->recordedFramesCount(), 2);
    // 441 samples at 44100 Hz are 10 ms, or 6 units at a timescale of 600, so the second frame
    // sits there.
    EXPECT_EQ(recorder->durationForMedia(AVMediaTypeVideo), platform::MediaTime::make(6, 600));
    EXPECT_FALSE(recorder->durationForMedia("text").isValid());
}

TEST_F(ZVKVideoRecorderTest, PauseAndResumeContinueTheSameFileWithoutAGap)
{
    const std::string path = dir.filePath("b.mp4").toStdString();
    auto recorder = ZVKVideoRecorder::create(path, videoSettings(), audioSettings());
    recorder->startRecording();
    record(*recorder, 1);
    recorder->pauseRecording();
    const auto atPause = recorder->duration();
    record(*recorder, 0.5); // refused while paused
    EXPECT_EQ(recorder->duration(), atPause);
    recorder->startRecording();
    record(*recorder, 1);
    finish(*recorder);
    EXPECT_EQ(recorder->state(), ZVKVideoRecorder::StateFinished);

    const double video = probeDuration(path, "v:0");
    const double audio = probeDuration(path, "a:0");
    // One second before and one after the pause make 2.0, where 2.5 would mean the paused part got
    // in. The tolerance covers the very first audio buffer, 1/30 s long, which is dropped because
    // no picture came before it.
    EXPECT_NEAR(video, 2.0, 0.1);
    EXPECT_NEAR(audio, 2.0, 0.1);
    EXPECT_NEAR(recorder->duration().seconds(), std::max(video, audio), 0.05) << "the file's duration";
    EXPECT_NE(
        run("ffprobe -v error -show_entries format_tags=description -of csv=p=0 '" + path + "'").find("Orbisk iOS v"),
        std::string::npos);

    // The recorder is already finished here and the second one below was never started. The wait
    // runs the event loop, so a late callback would still set the flag.
    bool called = false;
    recorder->finalizeRecordingWithCompletionHandler([&] { called = true; });
    auto unstarted = ZVKVideoRecorder::create(dir.filePath("c.mp4").toStdString(), videoSettings(), audioSettings());
    unstarted->finalizeRecordingWithCompletionHandler([&] { called = true; });
    QTest::qWait(50);
    EXPECT_FALSE(called) << "states 4 and 0 never call back";
}

TEST_F(ZVKVideoRecorderTest, AWriterThatFailsWhileRecordingTerminatesTheRecorder)
{
    // On Linux /dev/full opens normally but answers writes with "no space on device", so the start
    // succeeds and the failure comes only with data.
    auto recorder = ZVKVideoRecorder::create("/dev/full", videoSettings(320, 240), audioSettings());
    recorder->startRecording();
    ASSERT_EQ(recorder->state(), ZVKVideoRecorder::StateRecording);
    auto frame = platform::PixelBuffer::create(320, 240);
    // Fed until the full device refuses the muxer's first flush: frames the writer has no room for
    // are dropped, so on a busy machine it takes more appends than on a quiet one.
    QElapsedTimer feeding;
    feeding.start();
    for (int i = 0; recorder->state() == ZVKVideoRecorder::StateRecording && feeding.elapsed() < 30000; ++i) {
        // Changing the fill from row to row and pass to pass keeps the encoder from shrinking the
        // stream to almost nothing, so the muxer has bytes to flush. The value wraps at 256: pass
        // 9, row 0 gives 279, stored as 23. Rows are addressed by bytesPerRow, which may exceed
        // 320 * 4.
        for (int y = 0; y < 240; ++y)
            std::fill_n(frame->baseAddress() + y * frame->bytesPerRow(), 320 * 4, uint8_t(i * 31 + y));
        auto audio = tone(1470);
        recorder->appendAudioBuffer(audio.get());
        recorder->appendPixelBuffer(frame.get());
        // Lets work queued for the main thread run, without which the loop might not see the state
        // change.
        QCoreApplication::processEvents();
        QThread::usleep(500); // leaves the encoder room on two cores
    }
    ASSERT_EQ_WITHIN(recorder->state(), ZVKVideoRecorder::StateTerminated, 30000);
    ASSERT_TRUE(recorder->writerFailure());
    EXPECT_EQ(*recorder->writerFailure(), std::errc::no_space_on_device);
    const auto frames = recorder->recordedFramesCount();
    // A terminated recorder accepts calls but records nothing more, so the count stays where it
    // was.
    record(*recorder, 0.5);
    EXPECT_EQ(recorder->recordedFramesCount(), frames);
}

} // namespace
