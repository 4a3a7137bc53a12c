/*
 * Tests the movie source, whose video frames follow the clock that audio pulls advance. A test
 * pulls audio, the source posts frame and end notices to a serial queue, and a recording delegate
 * notes when they arrive. Tests drain that queue before reading the record, as notices run on
 * another thread. The last test replaces the global main queue and puts it back at the end.
 */
#include "BDMainQueue.h"
#include "BDTestSupport.h"
#include "BDVideoFileSource.h"
#include "MediaFixtures.h"
#include "platform/core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace bdtest;

namespace {

const AudioStreamBasicDescription kMix = floatFormat(2);

// Notices arrive on the queue's thread while the test runs on its own, hence the lock and the
// atomics. The test reads the vector without the lock, which relies on draining the queue first.
struct Recorder : BDVideoFileSourceDelegate {
    std::mutex lock;
    std::vector<int> framesAtPull;
    std::atomic<int> pullIndex { 0 };
    std::atomic<int> finished { 0 };
    std::thread::id lastThread;
    void videoFileSourceNewVideoFrameIsAvailable(BDVideoFileSource*, platform::PixelBuffer* frame) override
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(frame);
        framesAtPull.push_back(pullIndex);
        lastThread = std::this_thread::get_id();
    }
    void videoFileSourceDidFinishedReading(BDVideoFileSource*) override { ++finished; }
};

BDAudioBuffer::Ref pull(BDPullAudioSource& source)
{
    auto buffer = BDAudioBuffer::create(kMix, 480);
    source.fillAudioBuffer(buffer.get(), 480);
    return buffer;
}

} // namespace

TEST(BDVideoFileSource, FramesFollowTheAudioClockEveryFourthPull)
{
    auto source = BDVideoFileSource::create(MediaFixtures::shared().movie(), platform::kPixelFormat32BGRA, kMix);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->videoOrientation(), 4);
    EXPECT_NEAR(source->mediaDuration().seconds(), 8.0, 0.1);
    EXPECT_EQ(source->videoFrameTime(), CMTime::zero());
    auto frame = source->retainedVideoFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 64);

    platform::SerialQueue queue("frames");
    auto recorder = std::make_shared<Recorder>();
    source->setDelegate(recorder, &queue);
    float loudest = 0;
    for (int i = 1; i <= 20; ++i) {
        recorder->pullIndex = i;
        auto audio = pull(*source);
        // An empty block run synchronously waits for the notices posted before it. Without it a
        // frame could be recorded under the number of a later pull.
        queue.runSync([] {});
        for (uint64_t k = 0; k < 480; ++k)
            loudest = std::max(loudest, std::fabs(sampleAt(audio, k, 0)));
    }
    // At 25 frames per second a frame lasts 40 ms, or four pulls of 10 ms, so frames at 0, 0.04,
    // 0.08, 0.12 and 0.16 s come with these pulls.
    EXPECT_EQ(recorder->framesAtPull, (std::vector<int> { 1, 5, 9, 13, 17 }));
    EXPECT_GT(loudest, 0.05f);
    // This is the time of the frame waiting to be shown, not of the last one announced: 20 pulls
    // bring the clock to 0.20 s.
    EXPECT_EQ(source->videoFrameTime(), CMTime::make(5, 25)); // 0.20 s
    // A jump over several frame times announces only the first frame still due.
    recorder->framesAtPull.clear();
    auto big = BDAudioBuffer::create(kMix, 4800);
    source->fillAudioBuffer(big.get(), 4800); // clock 0.2 -> 0.3
    queue.runSync([] {});
    EXPECT_EQ(recorder->framesAtPull.size(), 1u);
    // Frames at 0.20, 0.24 and 0.28 s were due in the jump and gave one notice; the next one
    // waiting is at 0.32 s.
    EXPECT_NEAR(source->videoFrameTime().seconds(), 0.32, 1e-9);
}

TEST(BDVideoFileSource, SeekLandsOnTheFirstAudioAtOrAfterTheTarget)
{
    auto source = BDVideoFileSource::create(MediaFixtures::shared().movie(), platform::kPixelFormat32BGRA, kMix);
    ASSERT_TRUE(source);
    source->setMediaPlaybackPosition(CMTime::make(5, 1));
    const CMTime position = source->mediaPlaybackPosition();
    // Audio lands at or slightly after the target, while the waiting video frame lies at or just
    // before it, so there is a picture for the new position.
    EXPECT_GE(position, CMTime::make(5, 1));
    EXPECT_LT(position.seconds(), 5.03);
    EXPECT_LE(source->videoFrameTime(), CMTime::make(5, 1));
    EXPECT_GT(source->videoFrameTime().seconds(), 4.9);
    EXPECT_TRUE(source->moreDataAvailableToPull());
}

TEST(BDVideoFileSource, SilentMovieAdvancesItsClockAndEndsOnce)
{
    auto source = BDVideoFileSource::create(MediaFixtures::shared().silentMovie(), platform::kPixelFormat32BGRA, kMix);
    ASSERT_TRUE(source);
    platform::SerialQueue queue("frames");
    auto recorder = std::make_shared<Recorder>();
    source->setDelegate(recorder, &queue);
    int availabilityNotices = 0;
    auto token = source->addObserver("moreDataAvailableToPull", {}, [&](auto&) { ++availabilityNotices; });
    int pulls = 0;
    // The cap keeps a source that never ends from hanging the test.
    while (source->moreDataAvailableToPull() && pulls < 500) {
        auto audio = pull(*source);
        EXPECT_EQ(sampleAt(audio, 100, 0), 0.0f);
        ++pulls;
    }
    queue.runSync([] {});
    // 25 frames, the last shown from 0.96 s: the clock must pass it before the data ends.
    EXPECT_NEAR(pulls, 97, 2);
    EXPECT_EQ(recorder->finished, 1);
    EXPECT_EQ(availabilityNotices, 1);
    // One fewer than the 25 frames, so one of them passes without a notice of its own.
    EXPECT_EQ(recorder->framesAtPull.size(), 24u);
    // Pulling past the end must not report the end again.
    pull(*source);
    EXPECT_EQ(recorder->finished, 1);

    source->setLooped(true);
    source->reset();
    recorder->framesAtPull.clear();
    // 120 pulls are 1.2 s and one pass takes about 0.97 s, so the clock is some 0.23 s into the
    // second pass, under the 0.3 s limit below.
    for (int i = 0; i < 120; ++i)
        pull(*source);
    EXPECT_TRUE(source->moreDataAvailableToPull()); // restarted at zero
    EXPECT_LT(source->mediaPlaybackPosition().seconds(), 0.3);
}

TEST(BDVideoFileSource, AudioOnlyMediaAndNullQueueNotices)
{
    // A file without video gives no source.
    EXPECT_FALSE(BDVideoFileSource::create(MediaFixtures::shared().toneWav(), platform::kPixelFormat32BGRA, kMix));

    auto main = std::make_shared<platform::SerialQueue>("test main");
    BDSetMainQueue(main);
    auto source = BDVideoFileSource::create(MediaFixtures::shared().movie(), platform::kPixelFormat32BGRA, kMix);
    auto recorder = std::make_shared<Recorder>();
    // With no queue given, notices go to the main queue set above.
    source->setDelegate(recorder, nullptr);
    pull(*source);
    std::thread::id mainThread;
    // Gets the queue's thread id and, being queued behind the frame notice, also waits until that
    // has run.
    main->runSync([&] { mainThread = std::this_thread::get_id(); });
    EXPECT_EQ(recorder->lastThread, mainThread);

    // A queue handed out before the host replaces it still runs what is posted to it.
    auto held = BDMainQueue();
    BDSetMainQueue(std::make_shared<platform::SerialQueue>("other main"));
    main.reset();
    // After the replacement and the reset, the handle in held is the one the test still has on the
    // old queue.
    std::promise<void> ran;
    held->post([&] { ran.set_value(); });
    // The time limit turns a block that never runs into a failure instead of a hang.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The main queue is global, so the replacement is undone before other tests run.
    BDSetMainQueue(nullptr);
}
