/*
 * Tests the sources that hold, generate or convert audio in memory, with sample values that show
 * exactly which frames were kept, dropped or padded. Numbered ramps go into the ring source and
 * are pulled back out, which exposes overflow, underflow, trimming and the hand-over between two
 * threads. The converter tests place a converter over such a ring and watch both the delivered
 * samples and how much the ring has left. Each test builds its own sources and shares none with
 * the others.
 */
#include "BDBufferAudioSource.h"
#include "BDCallbackAudioSource.h"
#include "BDConverterAudioSource.h"
#include "BDPullAudioSource.h"
#include "BDTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace bdtest;

namespace {

// Sample k is from + k, and channel 1 adds 0.5 so swapped channels would show. Floats hold these
// values exactly, which allows exact comparison.
BDAudioBuffer::Ref ramp(uint64_t from, uint64_t count)
{
    return makeFloatBuffer(floatFormat(2), count, [=](uint64_t k, uint32_t c) { return float(from + k) + c * 0.5f; });
}

// Fills the buffer with 99 before the pull, so a source that leaves samples unwritten is caught.
// Bytes per frame / 4 is the number of floats per frame in one buffer: 1 when channels are
// separate, 2 for interleaved stereo.
BDAudioBuffer::Ref pull(BDPullAudioSource& source, uint64_t n, const AudioStreamBasicDescription& format)
{
    auto buffer = BDAudioBuffer::create(format, n);
    for (uint64_t i = 0; i < buffer->buffersCount(); ++i)
        std::fill_n(static_cast<float*>(buffer->bufferAtIndex(i)), n * (format.mBytesPerFrame / 4), 99.0f);
    source.fillAudioBuffer(buffer.get(), n);
    return buffer;
}

} // namespace

TEST(BDBufferAudioSource, OverflowKeepsTheNewestSamplesInOrder)
{
    auto ring = BDBufferAudioSource::create(floatFormat(2));
    // The default capacity is 0.5 s at 48 kHz.
    EXPECT_EQ(ring->capacity(), 24000u);
    ASSERT_TRUE(ring->pushBuffer(ramp(0, 30000).get()));
    EXPECT_EQ(ring->samplesAvailable(), 24000);
    // 30000 samples into 24000 places push out the oldest 6000, so the first one left is number
    // 6000.
    uint64_t expected = 6000;
    while (ring->moreDataAvailableToPull()) {
        auto out = pull(*ring, 7000, floatFormat(2));
        // Three pulls take 21000 and the fourth finds 3000. The second condition stops before the
        // padding of that last pull.
        for (uint64_t k = 0; k < 7000 && expected < 30000; ++k, ++expected) {
            ASSERT_EQ(sampleAt(out, k, 0), float(expected));
            ASSERT_EQ(sampleAt(out, k, 1), float(expected) + 0.5f);
        }
    }
    EXPECT_EQ(expected, 30000u);
}

TEST(BDBufferAudioSource, UnderflowPadsWithSilenceAndEmptiesTheRing)
{
    auto ring = BDBufferAudioSource::create(floatFormat(2));
    ring->pushBuffer(ramp(1, 100).get());
    // 100 frames are held and 480 asked for. Frame 99 carries the last value, 100, and silence
    // begins at frame 100.
    auto out = pull(*ring, 480, floatFormat(2));
    EXPECT_EQ(sampleAt(out, 99, 0), 100.0f);
    EXPECT_EQ(sampleAt(out, 100, 0), 0.0f);
    EXPECT_EQ(sampleAt(out, 479, 1), 0.0f);
    EXPECT_EQ(ring->samplesAvailable(), 0);
    // Running dry puts both pointers back at the start of the ring.
    EXPECT_EQ(ring->readPointer(), 0);
    EXPECT_EQ(ring->writePointer(), 0);

    ring->pushBuffer(ramp(1, 10).get());
    auto none = BDAudioBuffer::create(floatFormat(2), 10);
    plane(none)[0] = 99.0f;
    ring->fillAudioBuffer(none.get(), 0);
    EXPECT_EQ(sampleAt(none, 0, 0), 0.0f); // muted, nothing taken
    EXPECT_EQ(ring->samplesAvailable(), 10);

    // A mono buffer does not match the stereo ring, so it is refused and the contents stay as they
    // were.
    EXPECT_FALSE(ring->pushBuffer(BDAudioBuffer::create(floatFormat(1), 10).get()));
    EXPECT_EQ(ring->samplesAvailable(), 10);
}

TEST(BDBufferAudioSource, TrimmingKeepsTheNewestAudioAcrossTheWrap)
{
    auto ring = BDBufferAudioSource::create(floatFormat(2));
    ring->pushBuffer(ramp(0, 20000).get());
    // Leaves 5000 of the 20000 frames. The next 5000 run 1000 past the end of the 24000 places and
    // continue at the start.
    pull(*ring, 15000, floatFormat(2));
    ring->pushBuffer(ramp(20000, 5000).get()); // wraps: 10000 held
    ASSERT_EQ(ring->samplesAvailable(), 10000);
    // 0.1 s is 4800 frames, so the older 5200 of the 10000 go and the next frame out is 25000 -
    // 4800 = 20200.
    ring->dropPrebufferedSamplesToDuration(0.1f);
    EXPECT_EQ(ring->samplesAvailable(), 4800);
    auto out = pull(*ring, 4800, floatFormat(2));
    EXPECT_EQ(sampleAt(out, 0, 0), float(25000 - 4800));
    EXPECT_EQ(sampleAt(out, 4799, 0), 24999.0f);

    ring->pushBuffer(ramp(0, 100).get());
    ring->dropPrebufferedSamplesToDuration(0);
    EXPECT_EQ(ring->samplesAvailable(), 0);

    // Durations beyond any frame count keep everything; below zero drops everything.
    ring->pushBuffer(ramp(0, 100).get());
    // None of these can be converted to an integer frame count with a defined result, so they must
    // be handled before any cast.
    for (float seconds : { std::nanf(""), HUGE_VALF, 1e30f })
        ring->dropPrebufferedSamplesToDuration(seconds);
    EXPECT_EQ(ring->samplesAvailable(), 100);
    ring->dropPrebufferedSamplesToDuration(-HUGE_VALF);
    EXPECT_EQ(ring->samplesAvailable(), 0);
}

TEST(BDBufferAudioSource, ConcurrentPushAndPullLoseNothing)
{
    // Every pushed sample comes out exactly once and in order while the pull empties the ring.
    auto ring = BDBufferAudioSource::create(floatFormat(2), 4800);
    // 240000 frames. The highest value stays far below 2^24, up to which a float holds every whole
    // number exactly.
    constexpr uint64_t total = 480 * 500;
    std::thread producer([&] {
        for (uint64_t at = 0; at < total; at += 480) {
            // Waits for room for a whole buffer, since pushing into a full ring discards the
            // oldest samples. With a single producer, the room found here cannot shrink before the
            // push.
            while (ring->samplesAvailable() > 4800 - 480)
                std::this_thread::yield();
            // Values start at 1, because the reader takes 0 to mean padding.
            ring->pushBuffer(ramp(at + 1, 480).get());
        }
    });
    uint64_t next = 1;
    while (next <= total) {
        // 333 does not divide 480, so pulls run across the edges of the pushed buffers.
        auto out = pull(*ring, 333, floatFormat(2));
        for (uint64_t k = 0; k < 333; ++k) {
            const float v = sampleAt(out, k, 0);
            // A zero marks where the ring ran dry. The rest of this pull is padding, and the next
            // pull carries on with the same expected value.
            if (v == 0.0f)
                break;
            ASSERT_EQ(v, float(next));
            ++next;
        }
    }
    producer.join();
}

TEST(BDSources, SilenceAndBaseAndCallbackSources)
{
    auto silence = BDSilenceAudioSource::create(floatFormat(2));
    EXPECT_TRUE(silence->moreDataAvailableToPull());
    EXPECT_EQ(sampleAt(pull(*silence, 480, floatFormat(2)), 479, 1), 0.0f);

    auto base = BDPullAudioSource::create(floatFormat(2));
    EXPECT_FALSE(base->moreDataAvailableToPull());
    EXPECT_FALSE(base->mediaDuration().isValid());
    int pausedNotices = 0;
    auto token = base->addObserver("paused", {}, [&](auto&) { ++pausedNotices; });
    base->setPaused(true);
    // Setting the value it already has sends no second notice.
    base->setPaused(true);
    EXPECT_EQ(pausedNotices, 1);
    base->takeInAccountEstimatedPlaybackLatency(0.2);
    EXPECT_EQ(base->estimatedPlaybackLatency(), 0.2);

    // Counts its fills and writes 0.25 to the first buffer, which is channel 0 in this
    // non-interleaved format and the channel the checks read.
    struct Delegate : BDCallbackAudioSourceDelegate {
        bool more = true;
        int fills = 0;
        std::optional<bool> callbackAudioSourceMoreDataAvailableToPull(BDCallbackAudioSource*) override { return more; }
        bool callbackAudioSourceFillAudioBuffer(BDCallbackAudioSource*, BDAudioBuffer* b, uint64_t n) override
        {
            ++fills;
            std::fill_n(static_cast<float*>(b->bufferAtIndex(0)), n, 0.25f);
            return true;
        }
    };
    auto callback = BDCallbackAudioSource::create(floatFormat(2));
    // Without a delegate the source has no data, and a pull gives silence.
    EXPECT_FALSE(callback->moreDataAvailableToPull());
    EXPECT_EQ(sampleAt(pull(*callback, 10, floatFormat(2)), 0, 0), 0.0f);
    auto delegate = std::make_shared<Delegate>();
    callback->setDelegate(delegate);
    EXPECT_EQ(sampleAt(pull(*callback, 10, floatFormat(2)), 9, 0), 0.25f);
    callback->setPaused(true);
    EXPECT_EQ(sampleAt(pull(*callback, 10, floatFormat(2)), 9, 0), 0.0f);
    // Of the three pulls one reached the delegate: the first came before it was set and the last
    // while paused.
    EXPECT_EQ(delegate->fills, 1);
    delegate.reset(); // weak: a gone delegate means silence
    callback->setPaused(false);
    EXPECT_FALSE(callback->moreDataAvailableToPull());
}

TEST(BDConverterAudioSource, ConvertsAcrossRatesWithoutGaps)
{
    SharedPool pool;
    auto ring = BDBufferAudioSource::create(int16Format(1, true, 44100), 44100);
    auto tone = BDAudioBuffer::create(int16Format(1, true, 44100), 44100);
    // 16384 / 32768 = 0.5, the level expected after conversion to float.
    for (int i = 0; i < 44100; ++i)
        static_cast<int16_t*>(tone->bufferAtIndex(0))[i] = 16384;
    ring->pushBuffer(tone.get());
    auto source = BDConverterAudioSource::create(ring, floatFormat(2));
    const auto out48 = floatFormat(2);
    EXPECT_EQ(source->audioFormat().mSampleRate, 48000);
    // The converter shares the meter of the source it wraps instead of having its own.
    EXPECT_EQ(source->audioLevelMeter(), ring->audioLevelMeter());
    // After the resampler's start-up every 10 ms pull is full: no zero samples inside.
    for (int step = 0; step < 50; ++step) {
        auto out = pull(*source, 480, out48);
        if (step < 2)
            continue;
        for (uint64_t k = 0; k < 480; ++k)
            ASSERT_NEAR(sampleAt(out, k, 1), 0.5f, 0.01f) << step << " " << k;
    }
    source->setPaused(true);
    // Pausing the converter is passed on to the wrapped source.
    EXPECT_TRUE(ring->paused());
}

TEST(BDConverterAudioSource, ACountPastTheBufferDeliversWhatTheBufferHolds)
{
    // The source's own buffer was sized by the count asked for, not by what the buffer holds.
    SharedPool pool;
    auto ring = BDBufferAudioSource::create(int16Format(1), 4800);
    auto tone = BDAudioBuffer::create(int16Format(1), 4800);
    std::fill_n(static_cast<int16_t*>(tone->bufferAtIndex(0)), 4800, int16_t(16384));
    ring->pushBuffer(tone.get());
    auto source = BDConverterAudioSource::create(ring, floatFormat(1));
    auto out = BDAudioBuffer::create(floatFormat(1), 480);
    // Any byte size worked out from this count would overflow. The buffer's 480 frames are the
    // limit, and with equal rates exactly 480 leave the ring.
    source->fillAudioBuffer(out.get(), UINT64_MAX);
    EXPECT_EQ(sampleAt(out, 479, 0), 0.5f);
    EXPECT_EQ(ring->samplesAvailable(), 4800 - 480);
}

TEST(BDConverterAudioSource, RatesTooFarApartPullNothing)
{
    // 768 kHz to 1 kHz would pull 768 source samples for every one delivered.
    SharedPool pool;
    auto ring = BDBufferAudioSource::create(floatFormat(1, false, 768000), 10000);
    ring->pushBuffer(BDAudioBuffer::create(floatFormat(1, false, 768000), 10000).get());
    auto source = BDConverterAudioSource::create(ring, floatFormat(1, false, 1000));
    auto out = BDAudioBuffer::create(floatFormat(1, false, 1000), 10);
    // Ten frames would need 7680 source frames and 10000 are held, so an untouched ring means
    // refusal, not shortage.
    source->fillAudioBuffer(out.get(), 10);
    EXPECT_EQ(ring->samplesAvailable(), 10000);
}
