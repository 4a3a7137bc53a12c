/*
 * Tests audio tapping from the sample arithmetic up to whole playback. The first tests call the
 * tap processor directly on small hand-made buffer lists; the next ones start and stop processing
 * through a player and watch the helper's numbered state; the last ones play generated media and
 * check looping, track choice and frame lookup. Handlers and observers run on threads other than
 * the test's, so what they write is guarded by a mutex or atomic, and results are polled with a
 * time limit. Objects those threads write into are declared before the player, so that they are
 * destroyed after it.
 */
#include "Blendora/tests/MediaFixtures.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioTapProcessorHelper.h"
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayer.h"
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "platform/core/SerialQueue.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Interleaved stereo puts both channels in one buffer with 8 bytes a frame; otherwise there is one
// buffer for each channel.
AudioStreamBasicDescription stereo(bool interleaved)
{
    return platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, interleaved);
}

TEST(ZVKAudioTapProcessorTest, GainCoversEverySampleOfAnInterleavedBuffer)
{
    struct Case {
        float gain;
        std::vector<float> expected;
    };
    const std::vector<float> samples { 1, -2, 3, -4, 5, -6, 7, -8 }; // four stereo frames
    // The results are compared exactly. A gain of 0, a negative gain and the tiny 1e-8 must give
    // true zeros, so plain multiplication would fail: -1 would flip the signs and 1e-8 would leave
    // small remainders. Halving is exact in binary floating point. The values reach up to the
    // eighth sample, so a loop that counted four frames as four samples would be caught.
    const Case cases[] = {
        { 1.0f, samples },
        { 0.0f, std::vector<float>(8, 0.0f) },
        { -1.0f, std::vector<float>(8, 0.0f) },
        { 1e-8f, std::vector<float>(8, 0.0f) },
        { 0.5f, { 0.5f, -1, 1.5f, -2, 2.5f, -3, 3.5f, -4 } },
    };
    const auto format = stereo(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        // The gain is applied in place, so the cases work on separate copies.
        auto data = samples;
        // One buffer of two channels and 8 x 4 = 32 bytes.
        AudioBufferList list { 1, { { 2, std::uint32_t(data.size() * sizeof(float)), data.data() } } };
        ZVKAudioTapProcessor::applyGain(c.gain, &list, &format);
        EXPECT_EQ(data, c.expected);
    }
    // Planar channels, one buffer each.
    std::vector<float> left { 2, 4 }, right { -6, 8 };
    // This list has two buffers, so it is allocated at that size and released with std::free
    // below.
    auto* planar = platform::allocateAudioBufferList(2);
    // One channel and 8 bytes, which is two float samples.
    planar->mBuffers[0] = { 1, 8, left.data() };
    planar->mBuffers[1] = { 1, 8, right.data() };
    const auto planarFormat = stereo(false);
    ZVKAudioTapProcessor::applyGain(0.5f, planar, &planarFormat);
    EXPECT_EQ(left, (std::vector<float> { 1, 2 }));
    EXPECT_EQ(right, (std::vector<float> { -3, 4 }));
    std::free(planar);
    // No frame size: nothing is touched.
    auto unknown = format;
    // The byte size cannot be turned into a frame count when a frame has 0 bytes, so even a gain
    // of 0.5 must leave the samples as they were.
    unknown.mBytesPerFrame = 0;
    auto data = samples;
    AudioBufferList list { 1, { { 2, std::uint32_t(data.size() * sizeof(float)), data.data() } } };
    ZVKAudioTapProcessor::applyGain(0.5f, &list, &unknown);
    EXPECT_EQ(data, samples);
}

TEST(ZVKAudioTapProcessorTest, MuteClearsTheWholeBufferAndTheCopyStaysInItsCapacity)
{
    // A null list is accepted; the check is that this call returns.
    ZVKAudioTapProcessor::muteAudioBufferList(nullptr);
    std::vector<float> data { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 }; // eight stereo frames
    AudioBufferList list { 1, { { 2, std::uint32_t(data.size() * sizeof(float)), data.data() } } };

    // The list holds eight frames but the copy has room for four, so copying must stop after 4 x 2
    // = 8 floats, half of the source. Taking the list's byte size instead would write past the
    // copy's end.
    auto copy = ZVKAudioTapProcessor::audioPCMBufferWithFormat(stereo(true), 4, &list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->currentSamplesCount(), 4u);
    const auto* copied = static_cast<const float*>(copy->bufferAtIndex(0));
    EXPECT_EQ(std::vector<float>(copied, copied + 8), std::vector<float>(data.begin(), data.begin() + 8));

    // A list with more buffers than the format has channels: the extra ones are left out.
    std::vector<float> a { 1, 2 }, b { 3, 4 }, c { 5, 6 };
    auto* three = platform::allocateAudioBufferList(3);
    three->mBuffers[0] = { 1, 8, a.data() };
    three->mBuffers[1] = { 1, 8, b.data() };
    three->mBuffers[2] = { 1, 8, c.data() };
    // The number of buffers follows the format, not the list: planar stereo has two, so the
    // samples of c are dropped and the second buffer ends with b's 4.
    auto planar = ZVKAudioTapProcessor::audioPCMBufferWithFormat(stereo(false), 2, three);
    ASSERT_EQ(planar->buffersCount(), 2u);
    EXPECT_EQ(static_cast<const float*>(planar->bufferAtIndex(1))[1], 4.0f);
    std::free(three);

    // Muting comes last because the comparison above still needs the original samples.
    ZVKAudioTapProcessor::muteAudioBufferList(&list);
    EXPECT_EQ(data, std::vector<float>(16, 0.0f));
}

TEST(ZVKAudioTapProcessorTest, OnlyAudioTracksGetATapAndTheCycleEndsWithTheTap)
{
    // A video track still yields a processor, but one without mix parameters.
    auto video = ZVKAudioTapProcessor::newWithAudioAssetTrack(
        std::make_shared<ZVKAssetTrack>(ZVKAssetTrack { "/movie.mp4", 2, ZVKMediaTypeVideo }), nullptr, nullptr,
        nullptr);
    EXPECT_EQ(video->audioMixInputParameters(), nullptr);

    std::vector<std::string> order;
    // The three handlers run in the order given here: the first may change the block before it is
    // copied, the second gets the copy, and the third changes what is played after the copy was
    // taken.
    auto processor = ZVKAudioTapProcessor::newWithAudioAssetTrack(
        std::make_shared<ZVKAssetTrack>(ZVKAssetTrack { "/movie.mp4", 1, ZVKMediaTypeAudio }),
        [&](AudioBufferList* list, const platform::MediaTimeRange&, const AudioStreamBasicDescription*) {
            order.push_back("pre");
            static_cast<float*>(list->mBuffers[0].mData)[0] = 0.25f; // seen by the copy and the output
        },
        [&](BDAudioBuffer* buffer, const platform::MediaTimeRange&, std::uint32_t) {
            order.push_back("copy " + std::to_string(static_cast<const float*>(buffer->bufferAtIndex(0))[0]));
        },
        [&](AudioBufferList* list, const platform::MediaTimeRange&, const AudioStreamBasicDescription*) {
            order.push_back("post");
            static_cast<float*>(list->mBuffers[0].mData)[1] = 0.75f; // the output only
        });
    auto parameters = processor->audioMixInputParameters();
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(parameters->trackID, 1);
    std::vector<float> block(4, 0.0f);
    // Two stereo frames of float samples take 16 bytes.
    AudioBufferList list { 1, { { 2, 16, block.data() } } };
    // The format and the largest block, two frames, are handed over before the first block is
    // processed.
    parameters->audioTapProcessor->prepare(stereo(true), 2);
    // The last argument stands in for fetching the source audio. It reports success and leaves the
    // block at zero, so the non-zero values checked below come from the handlers.
    parameters->audioTapProcessor->process(2, 0, &list, {}, [](AudioBufferList*, std::uint32_t) { return true; });
    EXPECT_EQ(order, (std::vector<std::string> { "pre", "copy 0.250000", "post" }));
    EXPECT_EQ(block, (std::vector<float> { 0.25f, 0.75f, 0, 0 }));
    // A block whose source audio cannot be fetched reaches no block.
    parameters->audioTapProcessor->process(2, 0, &list, {}, [](AudioBufferList*, std::uint32_t) { return false; });
    // The count stays at three, so a failed fetch called none of the handlers.
    EXPECT_EQ(order.size(), 3u);

    // The processor holds its mix parameters and their tap holds the processor, so neither would
    // go by itself. Breaking the cycle drops the processor's side; the object then lives until the
    // parameters are released too, which the weak pointer makes visible.
    std::weak_ptr<ZVKAudioTapProcessor> weak = processor;
    processor->breakRetainCircleWithAudioMixInputParameters();
    EXPECT_TRUE(processor->isPreparedForDeletion());
    EXPECT_EQ(processor->audioMixInputParameters(), nullptr);
    processor.reset();
    EXPECT_FALSE(weak.expired()); // the tap still holds it
    parameters.reset();
    EXPECT_TRUE(weak.expired());
}

// Completions and handlers land on a queue the test owns; it is declared last, so it has ended
// before what its work writes into goes.
struct Answers {
    std::mutex lock;
    std::vector<std::int64_t> codes; // 0 for success
    // The returned function keeps a pointer to this object, so the object must outlive the starts
    // it is given to. The lock is needed because the queue appends while the test reads.
    std::function<void(ZVKErrorRef)> completion()
    {
        return [this](ZVKErrorRef error) {
            std::lock_guard guard(lock);
            codes.push_back(error ? error->code() : 0);
        };
    }
    // Returns a copy, so that the polling checks compare without holding the lock.
    std::vector<std::int64_t> snapshot()
    {
        std::lock_guard guard(lock);
        return codes;
    }
    platform::SerialQueue queue { "tap.answers" };
};

TEST(ZVKAudioTapProcessorHelperTest, ASecondStartAnswersBothCallersAndLeavesTheHelperFailed)
{
    Answers answers; // outlives the player, whose last pending start is answered as it goes
    auto player = ZVKMediaPlayer::create(); // no item: the first start waits
    // State numbers as they appear in these tests: 0 before a start or after a stop, 1 while a
    // start waits, 2 while processing, 5 after a failure.
    EXPECT_EQ(player->audioTapProcessingState(), 0u);
    player->startAudioProcessingWithAudioBufferHandler(nullptr, &answers.queue, answers.completion());
    EXPECT_EQ(player->audioTapProcessingState(), 1u);
    player->pauseAudioProcessing(); // only a processing helper pauses
    player->resumeAudioProcessing();
    EXPECT_EQ(player->audioTapProcessingState(), 1u);
    // Starting again while the first start still waits is an error that ends both: two answers
    // arrive and the state goes from 1 to 5.
    player->startAudioProcessingWithAudioBufferHandler(nullptr, &answers.queue, answers.completion());
    EXPECT_EQ(player->audioTapProcessingState(), 5u);
    ASSERT_EQ_SOON(answers.snapshot().size(), 2u);
    // The codes are compared in order of arrival: 5 first, then 2, which is also the code the
    // helper keeps as its error.
    EXPECT_EQ(answers.snapshot(), (std::vector<std::int64_t> { 5, 2 }));
    const auto error = player->audioProcessHelper()->error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), "ZVKAudioTapProcessorHelperErrorDomain");
    EXPECT_EQ(error->code(), 2);
    // A failed helper cannot start again; stopping detaches it and the next start makes a new one.
    player->startAudioProcessingWithAudioBufferHandler(nullptr, &answers.queue, answers.completion());
    EXPECT_EQ(player->audioTapProcessingState(), 5u);
    player->stopAudioProcessing();
    EXPECT_EQ(player->audioTapProcessingState(), 0u);
    player->startAudioProcessingWithAudioBufferHandler(nullptr, &answers.queue, answers.completion());
    EXPECT_EQ(player->audioTapProcessingState(), 1u);
    // Without a player there is nothing to tap, so the helper is failed from the beginning.
    EXPECT_EQ(ZVKAudioTapProcessorHelper::newWithPlayer(nullptr)->state(), 5u);
}

TEST(ZVKAudioTapProcessorHelperTest, MutedProcessingHandsOverTheSamplesWhileThePlayerPlaysSilence)
{
    // Both channels carry the same sine with a peak of 0.5, stored as float. At 48000 Hz, 0.6 s
    // gives the 28800 frames expected below.
    const auto tone = bdtest::MediaFixtures::shared().make("tap-tone-stereo.wav",
        "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=0.6' -c:a pcm_f32le");
    auto item = ZVKMediaPlayerItem::initWithURL("file://" + tone);
    // What the player's threads write into outlives the player.
    Answers answers;
    std::mutex lock;
    float handledPeak = 0, playedPeak = 0;
    std::uint64_t handledFrames = 0, playedFrames = 0;
    auto player = ZVKMediaPlayer::create(item);
    // Sees the samples as they are played. They are interleaved stereo, hence frames * 2 values.
    player->setOutputAudioObserver([&](const float* samples, std::uint32_t frames) {
        std::lock_guard guard(lock);
        for (std::uint32_t i = 0; i < frames * 2; ++i)
            playedPeak = std::max(playedPeak, std::abs(samples[i]));
        playedFrames += frames;
    });
    player->setIsMuteProcessedBuffers(true);
    player->startAudioProcessingWithAudioBufferHandler(
        [&](BDAudioBuffer* buffer, const platform::MediaTimeRange&, std::uint32_t) {
            const auto* samples = static_cast<const float*>(buffer->bufferAtIndex(0));
            std::lock_guard guard(lock);
            for (std::uint64_t i = 0; i < buffer->currentSamplesCount() * 2; ++i)
                handledPeak = std::max(handledPeak, std::abs(samples[i]));
            handledFrames += buffer->currentSamplesCount();
        },
        &answers.queue, answers.completion());
    // Playback begins after the start has been answered, so that the tap is in place for the first
    // block; otherwise the handled and played counts could differ.
    ASSERT_EQ_SOON(answers.snapshot(), (std::vector<std::int64_t> { 0 }));
    EXPECT_EQ(player->audioTapProcessingState(), 2u);

    std::atomic<int> ends { 0 };
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKMediaPlayerItemDidPlayToEndTimeNotification, item.get(), nullptr, [&](const ZVKNotification&) { ++ends; });
    player->play();
    ASSERT_EQ_WITHIN(ends.load(), 1, 10000);
    // The end notice can arrive before both counters have taken in the last block, so their
    // agreement is polled. The lambda gives the lock back between polls.
    ASSERT_TRUE_SOON([&] {
        std::lock_guard guard(lock);
        return handledFrames == playedFrames;
    }());
    std::lock_guard guard(lock);
    EXPECT_EQ(playedFrames, 28800u);
    EXPECT_NEAR(handledPeak, 0.5f, 0.01f);
    EXPECT_EQ(playedPeak, 0.0f);
    EXPECT_EQ(player->rate(), 0.0f);
}

TEST(ZVKMediaPlayerTest, APauseAtTheLoopPointWinsOverTheRestart)
{
    const auto movie = bdtest::MediaFixtures::shared().silentMovie(); // 1 s
    auto item = ZVKMediaPlayerItem::initWithURL("file://" + movie);
    // An item loads in the background, so its status is awaited before seeking or reading frames.
    ASSERT_EQ_SOON(item->status(), ZVKMediaPlayerItem::statusReadyToPlay);
    auto player = ZVKMediaPlayer::create(item);
    // Loops as the movie view does, from the end notice: back to zero, then play. Each time the
    // pause lands between the two.
    std::mutex lock;
    std::condition_variable changed;
    int ends = 0, restarts = 0;
    bool paused = false;
    // The handler and the test thread take turns through the condition variable. The handler seeks
    // to zero, raises ends and waits; the test pauses the player and sets paused; the handler then
    // calls play and raises restarts. This forces the pause to fall between seek and play in each
    // round.
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKMediaPlayerItemDidPlayToEndTimeNotification, item.get(), nullptr, [&](const ZVKNotification&) {
            player->seekToTime(platform::MediaTime::zero());
            std::unique_lock guard(lock);
            ++ends;
            changed.notify_all();
            changed.wait(guard, [&] { return paused; });
            paused = false;
            // The player is called without the lock, so the test thread is not kept waiting on it
            // while play runs.
            guard.unlock();
            player->play();
            guard.lock();
            ++restarts;
            changed.notify_all();
        });
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Starting at 0.8 s leaves 0.2 s of the movie to play before the end notice.
        player->seekToTime(platform::MediaTime::fromSeconds(0.8, 600));
        player->play();
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return ends == round; }));
        }
        // The pause has returned before the handler is released, so its play call surely comes
        // later.
        player->pause();
        std::unique_lock guard(lock);
        paused = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return restarts == round; }));
        // The seek has taken effect but the play has not: the position is zero and the rate stays
        // 0.
        EXPECT_EQ(player->rate(), 0.0f);
        EXPECT_EQ(player->currentTime().seconds(), 0.0);
    }
    // The pause does not stick: asked again, the player plays.
    player->play();
    EXPECT_EQ(player->rate(), 1.0f);
    player->pause();
    // Ends the observation while the player, lock and counters its handler uses still exist.
    token = {};
}

// Of a movie's alternative sound tracks (languages) the one its file marks to play sounds.
TEST(ZVKMediaPlayerTest, PlaysTheSoundTrackItsFileMarksToPlay)
{
    // The first track is a tone marked as not default, the second is silence marked as default, so
    // picking the first track by position would be audible.
    const auto movie = bdtest::MediaFixtures::shared().make("player-languages.mp4",
        "-f lavfi -i sine=frequency=440:duration=1 -f lavfi -i anullsrc=r=48000:cl=stereo -t 1 -map 0 -map 1 "
        "-c:a aac -disposition:a:0 0 -disposition:a:1 default");
    auto item = ZVKMediaPlayerItem::initWithURL("file://" + movie);
    std::mutex lock;
    float peak = 0;
    std::uint64_t played = 0;
    auto player = ZVKMediaPlayer::create(item);
    player->setOutputAudioObserver([&](const float* samples, std::uint32_t frames) {
        std::lock_guard guard(lock);
        for (std::uint32_t i = 0; i < frames * 2; ++i)
            peak = std::max(peak, std::abs(samples[i]));
        played += frames;
    });
    std::atomic<int> ends { 0 };
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKMediaPlayerItemDidPlayToEndTimeNotification, item.get(), nullptr, [&](const ZVKNotification&) { ++ends; });
    player->play();
    ASSERT_EQ_WITHIN(ends.load(), 1, 10000);
    std::lock_guard guard(lock);
    // One second is about 48000 frames. The lower bound shows that sound was really played, since
    // a low peak alone would also hold if nothing had been.
    EXPECT_GT(played, 40000u);
    EXPECT_LT(peak, 1e-3f) << "the silent track marked to play, not the tone beside it";
}

TEST(ZVKMediaPlayerItemTest, FramesByItemTimeAndStillsAtATime)
{
    const auto movie = bdtest::MediaFixtures::shared().silentMovie(); // 1 s at 25 fps
    auto item = ZVKMediaPlayerItem::initWithURL("file://" + movie);
    ASSERT_EQ_SOON(item->status(), ZVKMediaPlayerItem::statusReadyToPlay);
    EXPECT_FALSE(item->containsAudio());
    EXPECT_NEAR(item->duration().seconds(), 1.0, 0.05);
    // At 25 fps frames start 0.04 s apart, and the frame shown is the one that covers the time
    // asked for: 0.5 / 0.04 = 12.5, so frame 12, which starts at 0.48.
    struct Case {
        double asked, shown;
    };
    // Forward, then back (a seek), then forward again.
    for (const Case c : { Case { 0.5, 0.48 }, Case { 0.9, 0.88 }, Case { 0.1, 0.08 }, Case { 0.0, 0.0 } }) {
        SCOPED_TRACE(c.asked);
        platform::MediaTime actual;
        auto frame = item->copyPixelBufferForItemTime(platform::MediaTime::fromSeconds(c.asked, 600), &actual);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width(), 64);
        EXPECT_NEAR(actual.seconds(), c.shown, 1e-6);
    }
    platform::MediaTime actual;
    EXPECT_NE(item->copyImageAtTime(platform::MediaTime::fromSeconds(0.3, 600), &actual), nullptr);
    // 0.3 / 0.04 = 7.5, so the still is frame 7 at 0.28 s.
    EXPECT_NEAR(actual.seconds(), 0.28, 1e-6);

    // Creating an item for a missing file succeeds; the failure shows later in its status.
    auto missing = ZVKMediaPlayerItem::initWithURL("file:///no/such/movie.mp4");
    ASSERT_EQ_SOON(missing->status(), ZVKMediaPlayerItem::statusFailed);
}

} // namespace
