/*
 * Checks the audio sources that read media files by pulling 480-frame buffers from them and
 * looking at peaks, positions, availability and notices. A source is created for a fixture file
 * and the common mix format, pulled until its data ends, then sought, paused or reset, so the
 * order of calls within a test matters. The format test reaches wider and expects the in-memory
 * and converting sources to refuse the same bad formats.
 */
#include "BDAudioFileSource.h"
#include "BDBufferAudioSource.h"
#include "BDCallbackAudioSource.h"
#include "BDConverterAudioSource.h"
#include "BDTestSupport.h"
#include "BDVideoFileSource.h"
#include "BDiPodLibraryAudioSource.h"
#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace bdtest;

namespace {

// Non-interleaved stereo float at 48 kHz, so a pull of 480 frames is 10 ms. The position checks
// below depend on that.
const AudioStreamBasicDescription kMix = floatFormat(2);

BDAudioBuffer::Ref pull(BDPullAudioSource& source, uint64_t n = 480)
{
    auto buffer = BDAudioBuffer::create(kMix, n);
    source.fillAudioBuffer(buffer.get(), n);
    return buffer;
}

// Scans the samples the buffer reports as current, not its capacity. An empty buffer also gives 0,
// so a zero peak means either silence or nothing delivered.
float peak(const BDAudioBuffer::Ref& b, uint32_t channel)
{
    float p = 0;
    for (uint64_t k = 0; k < b->currentSamplesCount(); ++k)
        p = std::max(p, std::fabs(sampleAt(b, k, channel)));
    return p;
}

} // namespace

TEST(BDAudioFileSource, MissingFileGivesASilentSourceWithoutData)
{
    auto source = BDAudioFileSource::create("/nonexistent/file.wav", kMix);
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->moreDataAvailableToPull());
    EXPECT_EQ(peak(pull(*source), 0), 0.0f);
}

TEST(BDAudioFileSource, PlaysConvertedToTheSourceFormatAndEndsOnce)
{
    SharedPool pool;
    auto source = BDAudioFileSource::create("file://" + MediaFixtures::shared().toneWav(), kMix);
    // The duration is counted at the file's own rate: 44100 frames at 44100 Hz is 1 s, although
    // pulls come out at 48 kHz.
    EXPECT_EQ(source->mediaDuration(), CMTime::make(44100, 44100));
    int availabilityNotices = 0;
    auto token = source->addObserver("moreDataAvailableToPull", {}, [&](auto&) { ++availabilityNotices; });
    uint64_t pulls = 0;
    float loudest = 0;
    // The cap of 200 ends the loop if the source never reports its end, so the test fails instead
    // of hanging.
    while (source->moreDataAvailableToPull() && pulls < 200) {
        auto buffer = pull(*source);
        loudest = std::max({ loudest, peak(buffer, 0), peak(buffer, 1) });
        ++pulls;
    }
    // 1 s at 48 kHz is 100 pulls of 480, plus the pull that finds the end.
    EXPECT_NEAR(double(pulls), 101, 1);
    EXPECT_NEAR(loudest, 0.5f, 0.02f); // mono spread to both channels at full level
    EXPECT_EQ(availabilityNotices, 1);
    // A peak of 0.5 is 20 * log10(0.5) = -6.02 dB.
    EXPECT_NEAR(source->audioLevelMeter()->maxMeteredLevel().dB(), -6.02, 0.3);

    // Seeking back after the end makes data available again. Half a second at 48 kHz is frame
    // 24000.
    source->setMediaPlaybackPosition(CMTime::make(1, 2));
    EXPECT_TRUE(source->moreDataAvailableToPull());
    EXPECT_EQ(source->mediaPlaybackPosition(), CMTime::make(24000, 48000));
    // A time past any file never wraps around to its start.
    source->setMediaPlaybackPosition(CMTime::make(INT64_MAX / 4, 1));
    // INT64_MAX / 4 seconds times 48000 frames does not fit in 64 bits, so an unchecked conversion
    // could land on an early or negative frame.
    EXPECT_GE(source->mediaPlaybackPosition().seconds(), 0.5);
}

TEST(BDMediaSources, UnsupportedFormatsGiveNoSource)
{
    // The decoder would write frames of the format as given.
    auto packetBelowFrame = kMix;
    // A float sample takes 4 bytes, so a packet of 1 byte cannot hold even one frame.
    packetBelowFrame.mBytesPerPacket = 1;
    auto frameBelowItsChannels = floatFormat(2, true);
    // Two interleaved float channels need 8 bytes per frame; 4 leaves room for one.
    frameBelowItsChannels.mBytesPerFrame = frameBelowItsChannels.mBytesPerPacket = 4;
    auto& media = MediaFixtures::shared();
    for (const auto& format : { packetBelowFrame, frameBelowItsChannels }) {
        EXPECT_FALSE(BDAudioFileSource::create(media.toneWav(), format));
        EXPECT_FALSE(BDiPodLibraryAudioSource::create(media.toneWav(), format));
        EXPECT_FALSE(BDVideoFileSource::create(media.movie(), platform::kPixelFormat32BGRA, format));
        EXPECT_FALSE(BDPullAudioSource::create(format));
        EXPECT_FALSE(BDSilenceAudioSource::create(format));
        EXPECT_FALSE(BDCallbackAudioSource::create(format));
        EXPECT_FALSE(BDBufferAudioSource::create(format));
        // The inner source has the valid mix format, so the refusal must come from the converter's
        // output format.
        EXPECT_FALSE(BDConverterAudioSource::create(BDSilenceAudioSource::create(kMix), format));
    }
}

TEST(BDAudioFileSource, LoopRewindsAfterTheSilentEndPullWithoutNotice)
{
    auto source = BDAudioFileSource::create(MediaFixtures::shared().shortWav(), kMix);
    source->setLooped(true);
    int availabilityNotices = 0;
    auto token = source->addObserver("moreDataAvailableToPull", {}, [&](auto&) { ++availabilityNotices; });
    auto first = pull(*source);
    // With the pull above this makes ten, or 4800 frames, which use up the short file.
    for (int i = 1; i < 10; ++i)
        pull(*source);
    auto endPull = pull(*source); // the read that finds no frames
    EXPECT_EQ(peak(endPull, 0), 0.0f);
    // Looping turns the end into a rewind inside the same pull, so availability stays true and
    // observers hear nothing.
    EXPECT_TRUE(source->moreDataAvailableToPull());
    auto again = pull(*source);
    // Compared exactly, since the second pass must begin on the very first frame.
    for (uint64_t k = 0; k < 480; ++k)
        ASSERT_EQ(sampleAt(again, k, 1), sampleAt(first, k, 1));
    EXPECT_EQ(availabilityNotices, 0);

    source->setPaused(true);
    EXPECT_EQ(peak(pull(*source), 0), 0.0f);
}

TEST(BDiPodLibraryAudioSource, MediaLibraryUrlsAndUnreadableFilesGiveNoSource)
{
    // Creation itself fails here, unlike BDAudioFileSource, which gives a silent source for a
    // missing file.
    EXPECT_FALSE(BDiPodLibraryAudioSource::create("ipod-library://item/item.m4a?id=42", kMix));
    EXPECT_FALSE(BDiPodLibraryAudioSource::create("/nonexistent.m4a", kMix));
    EXPECT_FALSE(BDiPodLibraryAudioSource::create("https://example.invalid/a.m4a", kMix));
}

TEST(BDiPodLibraryAudioSource, PositionFollowsPullsPausesAndClampedSeeks)
{
    auto source = BDiPodLibraryAudioSource::create(MediaFixtures::shared().toneWav(), kMix);
    ASSERT_TRUE(source);
    int positionNotices = 0;
    auto token = source->addObserver("mediaPlaybackPosition", {}, [&](auto&) { ++positionNotices; });
    EXPECT_NEAR(peak(pull(*source), 1), 0.5f, 0.02f);
    // 480 / 48000 s is 10 ms, or 10000000 ns.
    EXPECT_EQ(source->mediaPlaybackPosition(), CMTime::make(10000000, 1000000000));
    EXPECT_EQ(positionNotices, 1);

    source->setPaused(true);
    EXPECT_EQ(peak(pull(*source), 0), 0.0f);
    // A paused pull leaves the position alone. This is the same 10 ms at another timescale, as
    // CMTime equality compares times, not raw values.
    EXPECT_EQ(source->mediaPlaybackPosition(), CMTime::make(10, 1000));
    source->setPaused(false);

    source->setMediaPlaybackPosition(CMTime::make(5, 1)); // past the end
    // The file lasts 1 s and a seek is held to 50 ms before its end.
    EXPECT_NEAR(source->mediaPlaybackPosition().seconds(), 0.95, 0.001);
    // The last 50 ms: a pull delivers part of 480 and still moves the position by 10 ms.
    for (int i = 0; i < 6; ++i)
        pull(*source);
    EXPECT_FALSE(source->moreDataAvailableToPull());
    // Six pulls add 60 ms to 0.95 s, so pulling can carry the position past the duration; the
    // clamp applies to seeks.
    EXPECT_NEAR(source->mediaPlaybackPosition().seconds(), 1.01, 0.001);

    source->reset();
    EXPECT_EQ(source->mediaPlaybackPosition(), CMTime::zero());
    EXPECT_TRUE(source->moreDataAvailableToPull());
}
