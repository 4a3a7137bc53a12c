/*
 * Measures how loud the resampler's output is when it changes the channel count under its mixing
 * modes. A helper feeds the same sine to the input channels and returns the peak per output
 * channel, and a table gives the level expected for the mode and channel counts. Both formats run
 * at 48000 Hz, so the peaks depend on the mixing and not on a rate change. A resampler is
 * measured, reset and measured again, which shows a mixing setup lost in the reset.
 */
#include "platform/engine/AudioResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using platform::AudioResampler;

namespace {

platform::AudioStreamBasicDescription float48k(uint32_t channels)
{
    return platform::makeLinearPcmFormat(48000, channels, platform::PcmSampleType::float32, true);
}

// Each output channel's peak after a quarter second of a 440 Hz sine at 0.5 on every input channel.
std::vector<float> channelPeaks(AudioResampler& resampler, uint32_t inChannels, uint32_t outChannels)
{
    const int frames = 12000;
    std::vector<float> input(size_t(frames) * inChannels);
    for (int i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < inChannels; ++c)
            input[size_t(i) * inChannels + c] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    // The estimate both sizes the output buffer and is passed as its capacity, so the two cannot
    // disagree.
    const int64_t capacity = resampler.estimateOutputFrames(frames);
    std::vector<float> output(size_t(capacity) * outChannels);
    const uint8_t* in[] = { reinterpret_cast<const uint8_t*>(input.data()) };
    uint8_t* out[] = { reinterpret_cast<uint8_t*>(output.data()) };
    const int64_t produced = resampler.convert(in, frames, out, capacity);
    // Starting from 0 makes a conversion that produces nothing fail the level check instead of
    // passing it.
    std::vector<float> peaks(outChannels, 0.f);
    for (int64_t i = 0; i < produced; ++i)
        for (uint32_t c = 0; c < outChannels; ++c)
            peaks[c] = std::max(peaks[c], std::fabs(output[size_t(i) * outChannels + c]));
    return peaks;
}

} // namespace

TEST(AudioResampler, ChannelMixingSpreadsAndFoldsAtTheChosenLevelAlsoAfterAReset)
{
    using Mixing = AudioResampler::ChannelMixing;
    struct Case {
        Mixing mixing;
        uint32_t from, to;
        float level;
    };
    // The inputs carry identical sines, so averaging two channels gives 0.5 again where a plain
    // sum would give 1.0. Constant power expects 0.5 / 1.414, about 0.354.
    const Case cases[] = {
        { Mixing::equalLevel, 1, 2, 0.5f }, // mono on each side at full level
        { Mixing::equalLevel, 2, 1, 0.5f }, // the average of the channels
        { Mixing::equalLevel, 2, 2, 0.5f },
        { Mixing::constantPower, 1, 2, float(0.5 / std::numbers::sqrt2) }, // -3 dB on each side
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mixing) << ": " << c.from << " to " << c.to << " channels");
        auto resampler = AudioResampler::create(float48k(c.from), float48k(c.to), c.mixing);
        ASSERT_TRUE(resampler);
        for (int round = 0; round < 2; ++round) {
            for (float peak : channelPeaks(*resampler, c.from, c.to))
                EXPECT_NEAR(peak, c.level, 0.01f) << "round " << round;
            resampler->reset();
        }
    }
}
