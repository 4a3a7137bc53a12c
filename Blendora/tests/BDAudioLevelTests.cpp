/*
 * Checks level values, the per-channel peaks measured on buffers, gain applied in place, and the
 * meter that follows levels over time. Levels are held in dB with a floor at -60, which stands for
 * silence and converts to a linear 0. Peak measurement borrows a scratch block from the shared
 * pool, so tests that read levels create a SharedPool first, while the gain tests run without one.
 */
#include "BDAudioBuffer.h"
#include "BDAudioLevelMeter.h"
#include "BDTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace bdtest;

namespace {
// Inverse of 20 * log10(x): -20 dB gives 0.1 and -6 dB about 0.501.
float amplitude(float dB)
{
    return std::pow(10.0f, dB / 20.0f);
}
} // namespace

TEST(BDAudioLevel, FloorAndConversions)
{
    EXPECT_EQ(BDAudioLevel::levelWithdB(-80).dB(), -60.0f);
    // The floor is exactly 0 in linear form, not the 0.001 that -60 dB would give by formula, so a
    // gain at the floor mutes completely.
    EXPECT_EQ(BDAudioLevel::levelWithdB(-80).linear(), 0.0f);
    EXPECT_EQ(BDAudioLevel::levelWithLinear(1.0f).dB(), 0.0f);
    EXPECT_NEAR(BDAudioLevel::levelWithLinear(0.5f).dB(), -6.0206f, 1e-4);
    EXPECT_EQ(BDAudioLevel::levelWithLinear(0.0f).dB(), -60.0f);
    EXPECT_EQ(BDAudioLevel().dB(), -60.0f);
}

TEST(BDAudioLevel, ChannelPeaksOfFloatAndInt16Buffers)
{
    SharedPool pool;
    // Only frame 17 is non-zero, so the expected levels hold for a peak measurement and would fail
    // for an average.
    auto stereo = makeFloatBuffer(floatFormat(2), 480,
        [](uint64_t k, uint32_t c) { return k == 17 ? (c ? amplitude(-6) : amplitude(-12)) : 0.0f; });
    EXPECT_NEAR(stereo->levelForChannelAtIndex(0).dB(), -12, 1e-3);
    EXPECT_NEAR(stereo->levelForChannelAtIndex(1).dB(), -6, 1e-3);

    auto silent = BDAudioBuffer::create(floatFormat(2), 480);
    EXPECT_EQ(silent->levelForChannelAtIndex(0).dB(), -60.0f);

    auto full = BDAudioBuffer::create(int16Format(1), 100);
    // A negative peak counts by its magnitude. The result must be exactly 0 dB; scaling by 32768
    // would give about -0.0003 and fail.
    static_cast<int16_t*>(full->bufferAtIndex(0))[50] = -32767;
    EXPECT_EQ(full->levelForChannelAtIndex(0).dB(), 0.0f);

    // Interleaved stereo: channel 1 reads the odd values among the first min(count, 8192) values.
    auto interleaved = BDAudioBuffer::create(floatFormat(2, true), 480);
    // Index is frame * 2 + channel, so 3 is frame 1 of channel 1, and 4 is frame 2 of channel 0.
    // The louder 0.9 must not leak into channel 1's level.
    plane(interleaved)[3] = 0.5f; // channel 1, frame 1
    plane(interleaved)[4] = 0.9f; // channel 0
    EXPECT_NEAR(interleaved->levelForChannelAtIndex(1).dB(), -6.0206f, 1e-3);
    EXPECT_EQ(interleaved->levelForChannelAtIndex(3).dB(), -60.0f); // no such channel
}

TEST(BDAudioLevel, LevelsNeedThePoolsScratchBlock)
{
    // No SharedPool exists in this test, so even a full-scale buffer reads as the floor.
    auto loud = makeFloatBuffer(floatFormat(1), 10, [](uint64_t, uint32_t) { return 1.0f; });
    EXPECT_EQ(loud->levelForChannelAtIndex(0).dB(), -60.0f);
}

TEST(BDAudioLevel, AmplifyScalesTheWholeCapacity)
{
    auto buffer = makeFloatBuffer(floatFormat(2, true), 10, [](uint64_t, uint32_t) { return 0.5f; });
    buffer->amplifyBy(BDAudioLevel::levelWithdB(0));
    EXPECT_EQ(sampleAt(buffer, 9, 1), 0.5f);
    buffer->amplifyBy(BDAudioLevel::levelWithLinear(0.5f));
    EXPECT_FLOAT_EQ(sampleAt(buffer, 9, 1), 0.25f);
    // The current count drops to 0, yet the next gain must still reach index 19, the last of the
    // 10 * 2 values. Zero there shows that amplifyBy works on the capacity and not on the current
    // count.
    buffer->reduceBySampleNumbers(10);
    buffer->amplifyBy(BDAudioLevel::levelWithdB(-60));
    ASSERT_TRUE(buffer->extendBySamplesNumber(0));
    EXPECT_EQ(plane(buffer)[19], 0.0f);

    auto ints = BDAudioBuffer::create(int16Format(1), 4);
    auto* s = static_cast<int16_t*>(ints->bufferAtIndex(0));
    s[0] = 1001;
    s[1] = -1001;
    // 1001 * 0.5 is 500.5, and -1001 * 0.5 is -500.5; rounding down would turn the second into
    // -501.
    ints->amplifyBy(BDAudioLevel::levelWithLinear(0.5f));
    EXPECT_EQ(s[0], 500); // truncated toward zero
    EXPECT_EQ(s[1], -500);
}

TEST(BDAudioLevel, GainsAndTonesBeyondNumbersNeverMakeValuesNoSampleHolds)
{
    auto ints = BDAudioBuffer::create(int16Format(1), 3);
    auto* s = static_cast<int16_t*>(ints->bufferAtIndex(0));
    s[0] = 1001;
    s[2] = -1001;
    // A NaN gain leaves the samples as they were.
    ints->amplifyBy(BDAudioLevel::levelWithdB(std::nanf("")));
    EXPECT_EQ(std::vector<int16_t>(s, s + 3), (std::vector<int16_t> { 1001, 0, -1001 }));
    // An infinite gain saturates at the int16 limits. The middle sample matters: 0 times infinity
    // is NaN in floating point, and it has to stay 0.
    ints->amplifyBy(BDAudioLevel::levelWithdB(HUGE_VALF));
    EXPECT_EQ(std::vector<int16_t>(s, s + 3), (std::vector<int16_t> { 32767, 0, -32768 }));

    auto floats = makeFloatBuffer(floatFormat(1), 2, [](uint64_t, uint32_t) { return 0.5f; });
    floats->amplifyBy(BDAudioLevel::levelWithdB(std::nanf("")));
    EXPECT_EQ(plane(floats)[1], 0.5f);

    // A frequency past what the phase can hold is silence; the phase wraps.
    int32_t phase = 0;
    ints->fillWithSineOfFrequency(1e38f, &phase);
    EXPECT_EQ(std::vector<int16_t>(s, s + 3), (std::vector<int16_t> { 0, 0, 0 }));
    // Three frames advance the phase by three: INT32_MAX goes to INT32_MIN, then +1, then +2. A
    // plain signed increment past INT32_MAX would be undefined in C++.
    phase = INT32_MAX;
    ints->fillWithSineOfFrequency(1000.0f, &phase);
    EXPECT_EQ(phase, INT32_MIN + 2);
}

TEST(BDAudioLevelMeter, FollowsLastMaxAndHealingNoise)
{
    SharedPool pool;
    BDAudioLevelMeter meter;
    meter.updateLevelWithAudioBuffer(BDAudioBuffer::create(floatFormat(1), 480).get());
    EXPECT_EQ(meter.lastMeteredLevel().dB(), -60);
    EXPECT_EQ(meter.environmentNoiseMeteredLevel().dB(), -60);

    // One loud sample at frame 0 sets the peak, so it lies within the values scanned even in the
    // 576000-frame buffer used below.
    auto tone = [](float dB, uint64_t frames) {
        return makeFloatBuffer(
            floatFormat(2), frames, [=](uint64_t k, uint32_t) { return k == 0 ? amplitude(dB) : 0; });
    };
    meter.updateLevelWithAudioBuffer(tone(-20, 480).get());
    EXPECT_NEAR(meter.lastMeteredLevel().dB(), -20, 1e-3);
    EXPECT_NEAR(meter.maxMeteredLevel().dB(), -20, 1e-3);
    // Noise rises slowly: 480 frames at -20 dB lift it by only 0.04 of the 40 dB gap.
    EXPECT_NEAR(meter.environmentNoiseMeteredLevel().dB(), -59.96, 1e-3);

    // A quieter buffer brings the noise level down at once, while the maximum stays at -20 until
    // reset.
    meter.updateLevelWithAudioBuffer(tone(-70, 480).get());
    EXPECT_EQ(meter.lastMeteredLevel().dB(), -60);
    EXPECT_EQ(meter.environmentNoiseMeteredLevel().dB(), -60);
    EXPECT_NEAR(meter.maxMeteredLevel().dB(), -20, 1e-3);

    // Twelve seconds in one buffer are enough for the noise level to reach -30, and it must stop
    // there without overshooting.
    meter.updateLevelWithAudioBuffer(tone(-30, 48000 * 12).get());
    EXPECT_NEAR(meter.environmentNoiseMeteredLevel().dB(), -30, 1e-3);
    meter.reset();
    EXPECT_EQ(meter.maxMeteredLevel().dB(), -60);
}
