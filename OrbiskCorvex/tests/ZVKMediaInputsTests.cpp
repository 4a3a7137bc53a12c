/*
 * Tests the inputs that supply sound, stills, movies and silence. Audio leaves an input in one of
 * two ways: the test pulls blocks from its audioSource, as a mixer would, or the input pushes
 * buffers to listeners on its own timing. Pull tests can check most results as soon as the call
 * returns, while pushed data and main queue notices need a wait. Factories answer null for
 * unusable arguments, so each result is checked before use.
 */
#include "Blendora/tests/MediaFixtures.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCustomAudio.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputSound.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputStillImage.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputVideo.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraSilenceInput.h"
#include "OrbiskCorvex/core/inputs/ZVKBlendoraSilenceInput2.h"
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/tests/ZVKInputsTestSupport.h"
#include "OrbiskCorvex/tests/ZVKMixerTestSupport.h"
#include "platform/core/ManualClock.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace inputtest;
using mixertest::floatFormat;

namespace {

std::string fileURL(const std::string& path)
{
    return "file://" + path;
}

class FinishCounter : public ZVKBlendoraInputSoundDelegate {
public:
    void blendoraInputSoundDidFinishPlaying(ZVKBlendoraInputSound*) override { ++finished; }
    // Atomic, so the count can be read whichever thread the callback arrives on.
    std::atomic<int> finished { 0 };
};

// Pulls the source as the mixer does, 10 ms at a time.
void pull(BDPullAudioSource& source, int times)
{
    for (int i = 0; i < times; ++i) {
        // 480 samples are 10 ms at 48 kHz. Each round uses a fresh, muted buffer, so nothing
        // carries over from the block before.
        auto buffer = BDAudioBuffer::create(source.audioFormat(), 480);
        buffer->mute();
        source.fillAudioBuffer(buffer.get(), 480);
    }
}

TEST(ZVKBlendoraInputSoundTest, OnlyLocalFilesThatDecodeMakeASound)
{
    const auto tone = bdtest::MediaFixtures::shared().toneWav();
    EXPECT_EQ(ZVKBlendoraInputSound::initWithSoundURL("http://127.0.0.1/tone.wav", floatFormat()), nullptr);
    EXPECT_EQ(ZVKBlendoraInputSound::initWithSoundURL("ipod-library://item/item.m4a?id=1", floatFormat()), nullptr);
    EXPECT_EQ(ZVKBlendoraInputSound::initWithSoundURL(tone, floatFormat()), nullptr); // a path is no URL
    EXPECT_EQ(ZVKBlendoraInputSound::initWithSoundURL("file:///no/such/tone.wav", floatFormat()), nullptr);
    auto sound = ZVKBlendoraInputSound::initWithSoundURL(fileURL(tone), floatFormat());
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->state(), 2u);
    EXPECT_EQ(sound->name(), "Audio");
    EXPECT_TRUE(sound->containsAudio());
    // Has audio but does not push it: the sound is only reached by pulling from audioSource.
    EXPECT_FALSE(sound->canPushAudio());
    EXPECT_NEAR(sound->mediaDuration().seconds(), 1.0, 0.01);
}

// The end is told once; a looped restart of a finished sound brings data back without telling
// of another end.
TEST(ZVKBlendoraInputSoundTest, DidFinishPlayingIsToldOnlyWhenTheDataRunsOut)
{
    auto sound
        = ZVKBlendoraInputSound::initWithSoundURL(fileURL(bdtest::MediaFixtures::shared().toneWav()), floatFormat());
    ASSERT_NE(sound, nullptr);
    auto counter = std::make_shared<FinishCounter>();
    sound->setSoundInputDelegate(counter);
    auto source = sound->audioSource();
    // The tone lasts one second, about 100 pulls of 10 ms. The cap of 200 ends the loop if the
    // source never runs dry, and the assertion after it then fails instead of the test hanging.
    for (int i = 0; i < 200 && source->moreDataAvailableToPull(); ++i)
        pull(*source, 1);
    ASSERT_FALSE(source->moreDataAvailableToPull());
    // Checked without a wait, so the delegate has to be told from within the pull that meets the
    // end.
    EXPECT_EQ(counter->finished, 1);
    pull(*source, 3); // pulls past the end change nothing
    EXPECT_EQ(counter->finished, 1);
    sound->setLooped(true);
    // Setting the loop flag is followed by one pull because it is the pull that restarts the
    // finished sound.
    pull(*source, 1);
    EXPECT_TRUE(source->moreDataAvailableToPull());
    EXPECT_EQ(counter->finished, 1);
}

TEST(ZVKBlendoraInputSoundTest, PausingToTheCurrentValueAnnouncesNothing)
{
    auto sound
        = ZVKBlendoraInputSound::initWithSoundURL(fileURL(bdtest::MediaFixtures::shared().toneWav()), floatFormat());
    ASSERT_NE(sound, nullptr);
    std::atomic<int> sourceNotices { 0 }, inputNotices { 0 };
    auto sourceToken = sound->audioSource()->addObserver("paused", {}, [&](const auto&) { ++sourceNotices; });
    auto inputToken = sound->addObserver("paused", {}, [&](const auto&) { ++inputNotices; });
    // A new sound is not paused, so this sets the value it already has.
    sound->setPaused(false);
    EXPECT_EQ(sourceNotices, 0);
    sound->setPaused(true);
    EXPECT_TRUE(sound->paused());
    // The source tells its observers during setPaused itself; the input's own observers hear of it
    // later, hence the wait below.
    EXPECT_EQ(sourceNotices, 1);
    // Repeated for the input's own observers on the main queue.
    ASSERT_EQ_SOON(inputNotices.load(), 1);
}

TEST(ZVKBlendoraInputStillImageTest, TransparentStillIsThirtyTwoSquareZerosPushedAtItsRate)
{
    // A frame rate of zero is refused with null.
    EXPECT_EQ(ZVKBlendoraInputStillImage::initWithTransparentImage(true, 0), nullptr);
    auto still = ZVKBlendoraInputStillImage::initWithTransparentImage();
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->name(), "Still Image");
    EXPECT_FALSE(still->canPushVideo());
    auto frame = still->retainedVideoFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 32);
    EXPECT_EQ(frame->height(), 32);
    EXPECT_TRUE(isSolid(*frame, 0, 0, 0, 0));
    EXPECT_EQ(still->videoFrameTime(), platform::MediaTime::zero());

    auto recorder = std::make_shared<FrameRecorder>();
    // Read before the listener is added, so it cannot be later than the start of pushing. Frame 5,
    // for example, may come no sooner than 166.7 ms after it, less 1 ms of slack.
    const auto started = std::chrono::steady_clock::now();
    still->addVideoListener(recorder);
    ASSERT_TRUE_SOON(recorder->count() >= 6);
    // Pushing to the recorder stops before the two lists are copied; otherwise a frame arriving
    // between the copies would leave them with different lengths.
    still->removeVideoListener(recorder);
    const auto frames = recorder->frames();
    const auto times = recorder->times();
    for (const auto& pushed : frames)
        EXPECT_EQ(pushed, frame); // the one static frame
    // Deadlines are absolute from the start: frame k comes no sooner than k / 30 s after it
    // (a late frame may be followed closely by the next one).
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_GE(std::chrono::duration<double>(times[k] - started).count(), double(k) / 30.0 - 0.001) << k;
    EXPECT_GT(still->videoFrameTime(), platform::MediaTime::zero());
}

TEST(ZVKBlendoraInputStillImageTest, ImageFrameHoldsTheImagesPixels)
{
    QImage image(4, 2, QImage::Format_ARGB32_Premultiplied);
    // The colour is opaque, so premultiplying leaves it unchanged; red 200, green 100, blue 50 is
    // then found in memory as 50, 100, 200, 255.
    image.fill(QColor(200, 100, 50));
    auto still = ZVKBlendoraInputStillImage::initWithImage(image, true);
    ASSERT_NE(still, nullptr);
    EXPECT_TRUE(still->canPushVideo());
    auto frame = still->retainedVideoFrame();
    ASSERT_EQ(frame->width(), 4);
    EXPECT_TRUE(isSolid(*frame, 50, 100, 200, 255));
    auto recorder = std::make_shared<FrameRecorder>();
    still->addVideoListener(recorder);
    ASSERT_TRUE_SOON(recorder->count() >= 1);
}

TEST(ZVKBlendoraInputVideoTest, TheEndOfTheMovieIsAnnouncedOnceWithTheInput)
{
    EXPECT_EQ(ZVKBlendoraInputVideo::initWithVideoSource(nullptr), nullptr);
    auto movie = ZVKBlendoraInputVideo::initWithVideoURL(
        fileURL(bdtest::MediaFixtures::shared().make("short-movie.mp4",
            "-f lavfi -i testsrc=size=32x24:rate=25:duration=0.4 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000:duration=0.4 -ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "
            "-shortest")),
        floatFormat(2));
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->state(), 2u);
    EXPECT_EQ(movie->name(), "Video");
    std::atomic<int> finishes { 0 };
    const void* sender = nullptr;
    // The observer is registered for this movie alone, and the sender it sees must be the input
    // itself, not the file source inside it.
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKBlendoraInputVideoDidFinishReadingNotification, movie.get(), nullptr, [&](const ZVKNotification& n) {
            sender = n.sender;
            ++finishes;
        });
    auto recorder = std::make_shared<FrameRecorder>();
    // Added before the first pull, because pulling the audio is what moves the video along; a
    // later listener would miss frames.
    movie->addVideoListener(recorder);
    auto source = movie->audioSource();
    // 0.4 seconds of audio is about 40 pulls, so 200 is only a guard against an endless loop.
    for (int i = 0; i < 200 && source->moreDataAvailableToPull(); ++i)
        pull(*source, 1);
    // Five pulls past the end must not repeat the notice. Count and sender are read straight
    // afterwards, so the notice has to arrive while pulling and not through a queue.
    pull(*source, 5);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(sender, movie.get());
    EXPECT_STREQ(ZVKBlendoraInputVideoDidFinishReadingNotification, "BDVideoFileSourceDidFinishReadingNotification");
    // Frames that followed the audio reach the listeners on the main queue.
    ASSERT_TRUE_SOON(recorder->count() >= 5);
}

TEST(ZVKBlendoraSilenceInputTest, PushThreadStampsEachBufferWithTheTimeItCovers)
{
    EXPECT_EQ(ZVKBlendoraSilenceInput::initWithAudioFormat(floatFormat(), true, 0), nullptr);
    auto quiet = ZVKBlendoraSilenceInput::initWithAudioFormat(floatFormat());
    ASSERT_NE(quiet, nullptr);
    EXPECT_FALSE(quiet->canPushAudio());
    EXPECT_NE(quiet->audioSource(), nullptr);
    // Repeated calls answer the same source object, so a caller may compare or remember it.
    EXPECT_EQ(quiet->audioSource(), quiet->audioSource());
    EXPECT_EQ(quiet->name(), "Silence Input");

    auto silence = ZVKBlendoraSilenceInput::initWithAudioFormat(floatFormat(), false, 100);
    auto recorder = std::make_shared<AudioRecorder>();
    // The listener is added while pushing is still off, so the very first buffer is recorded too.
    silence->addAudioListener(recorder);
    silence->setPushAudio(true);
    ASSERT_TRUE_SOON(recorder->count() >= 5);
    silence->setPushAudio(false);
    const auto entries = recorder->entries();
    // The first buffer only marks the start: it covers no time yet and so holds no samples.
    EXPECT_EQ(entries[0].samples, 0u);
    EXPECT_EQ(entries[0].time, platform::MediaTime::zero());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(entries[i].silent);
        // A buffer holds the samples of the time it adds to the running time: whole samples, and
        // the time kept in microseconds (half a microsecond is 0.024 samples at 48 kHz).
        const double added = (entries[i].time - entries[i - 1].time).seconds();
        EXPECT_NEAR(double(entries[i].samples), added * 48000, 1.0 + 0.024);
    }
}

// 40 ms owed at 48 kHz are 1920 samples: three blocks now, 384 carried to the next tick.
TEST(ZVKBlendoraSilenceInput2Test, BlocksOfOneTickAre512SamplesApart)
{
    auto clock = std::make_shared<platform::ManualClock>();
    auto silence = ZVKBlendoraSilenceInput2::initWithAudioFormat(floatFormat(2), clock);
    ASSERT_NE(silence, nullptr);
    EXPECT_TRUE(silence->canPushAudio());
    auto recorder = std::make_shared<AudioRecorder>();
    silence->addAudioListener(recorder);
    clock->advance(std::chrono::milliseconds(40));
    // Exactly three: the 384 samples left over are held back, not pushed as a short block.
    ASSERT_EQ_SOON(recorder->count(), 3u);
    // 2667 microseconds are 128.016 samples, which with the 384 carried over just reach 512; 2666
    // would give 127.97 and fall short.
    clock->advance(std::chrono::microseconds(2667)); // 128 more samples make a fourth block
    ASSERT_EQ_SOON(recorder->count(), 4u);
    silence->removeAudioListener(recorder);
    const auto entries = recorder->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].samples, 512u);
        EXPECT_TRUE(entries[i].silent);
        // A block is stamped with its end, not its start: 512 for the first and 2048 for the
        // fourth. The count runs on across ticks, so stamps stay evenly spaced even when several
        // blocks come at once.
        EXPECT_EQ(entries[i].time, platform::MediaTime::make(std::int64_t(512 * (i + 1)), 48000));
    }
}

TEST(ZVKBlendoraInputCustomAudioTest, HandsItsSourceToTheMixerOnly)
{
    auto source = BDSilenceAudioSource::create(floatFormat());
    auto custom = ZVKBlendoraInputCustomAudio::initWithPullSource(source);
    // The very same source object comes back, without a wrapper. Having a source does not make
    // containsAudio true here, unlike the sound input above, so do not use that flag to decide
    // whether there is something to pull.
    EXPECT_EQ(custom->audioSource(), source);
    EXPECT_FALSE(custom->containsAudio());
    EXPECT_FALSE(custom->canPushAudio());
    EXPECT_EQ(custom->state(), 2u);
}

} // namespace
