/*
 * Tests recorded gains from the outside, by running sample blocks through the audio taps the
 * controller hands out. A test records gains with setGain(), takes the mix parameters, prepares
 * each tap and then compares a block's samples with the gain expected at its time.
 */
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionGainController.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::MediaTime;
using platform::MediaTimeRange;

MediaTimeRange seconds(double start, double duration)
{
    return { MediaTime::fromSeconds(start, 600), MediaTime::fromSeconds(duration, 600) };
}

// Each call makes a new object. The controller matches tracks by address, so a test must keep the
// track to record on it twice.
std::shared_ptr<ZVKAssetTrack> audioTrack(std::int32_t id)
{
    return std::make_shared<ZVKAssetTrack>(ZVKAssetTrack { "/composition", id, ZVKMediaTypeAudio });
}

// One block of four stereo frames through a track's tap, as the renderer runs it.
std::vector<float> renderBlock(const std::shared_ptr<ZVKAudioMixInputParameters>& parameters, double atSeconds)
{
    std::vector<float> samples { 1, -1, 0.5f, -0.5f, 0.25f, -0.25f, 1, 1 };
    // One interleaved buffer of two channels that points into samples, so the tap's changes end up
    // in the returned vector.
    AudioBufferList list { 1, { { 2, std::uint32_t(samples.size() * sizeof(float)), samples.data() } } };
    // The callback stands for the sound's source: it leaves the samples as they are and reports
    // success.
    parameters->audioTapProcessor->process(
        4, 0, &list, seconds(atSeconds, 4.0 / 48000.0), [](AudioBufferList*, std::uint32_t) { return true; });
    return samples;
}

TEST(CompositionGain, AnswersTheRecordedGainOfEachStretch)
{
    const auto controller = _ZVKVideoCompositionGainController::create();
    const auto track = audioTrack(1);
    controller->setGain(0.5f, track, "clip1", seconds(0, 5));
    controller->setGain(2.0f, track, "clip2", seconds(5, 5));
    // A known key only changes its gain: 10-12 s is not covered.
    controller->setGain(0.25f, track, "clip1", seconds(10, 2));
    // Refused recordings.
    controller->setGain(-1.0f, track, "bad", seconds(12, 5));
    controller->setGain(3.0f, track, "", seconds(12, 5));
    controller->setGain(3.0f, track, "zero", seconds(12, 0));
    controller->setGain(3.0f, track, "invalid", { MediaTime::invalid(), MediaTime::fromSeconds(5, 600) });
    controller->setGain(3.0f, nullptr, "no track", seconds(12, 5));

    const auto parameters = controller->audioMixInputParameters();
    ASSERT_EQ(parameters.size(), 1u);
    parameters[0]->audioTapProcessor->prepare(
        platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, true), 4);
    struct Case {
        double at;
        float gain;
    };
    // At 5 s clip1's stretch is over and clip2's has begun. 11 s lies only in the second stretch
    // given for clip1, which was not kept. At 13 s a gain of -1 or 3 would show that a refused
    // entry had been taken.
    for (const Case& c :
        { Case { 0, 0.25f }, Case { 4.99, 0.25f }, Case { 5, 2.0f }, Case { 11, 1.0f }, Case { 13, 1.0f } }) {
        const auto block = renderBlock(parameters[0], c.at);
        // The first sample goes in as 1, so it comes out as the gain itself; the fourth is the
        // second frame's right channel.
        EXPECT_FLOAT_EQ(block[0], c.gain) << c.at;
        EXPECT_FLOAT_EQ(block[3], -0.5f * c.gain) << c.at;
    }
}

TEST(CompositionGain, ChangesByKeyReachEveryTrackFromTheNextBlock)
{
    const auto controller = _ZVKVideoCompositionGainController::create();
    controller->setGain(1.0f, audioTrack(1), "clip", seconds(0, 10));
    const auto second = audioTrack(2);
    controller->setGain(1.0f, second, "clip", seconds(0, 10));
    // Covers the same ten seconds as "clip" but was recorded later, so "clip" keeps answering for
    // this track.
    controller->setGain(1.0f, second, "music", seconds(0, 10));
    const auto parameters = controller->audioMixInputParameters();
    ASSERT_EQ(parameters.size(), 2u);
    for (const auto& one : parameters)
        one->audioTapProcessor->prepare(
            platform::makeLinearPcmFormat(48000, 2, platform::PcmSampleType::float32, true), 4);

    EXPECT_EQ(renderBlock(parameters[0], 1)[0], 1.0f);
    controller->updateGain(0.5f, "clip");
    EXPECT_EQ(renderBlock(parameters[0], 1)[0], 0.5f);
    EXPECT_EQ(renderBlock(parameters[1], 1)[0], 0.5f);
    // Below 2^-23 the samples are silent.
    controller->updateGain(1e-8f, "clip");
    // 1e-8 is under 2^-23, about 1.2e-7. The comparison is exact: merely multiplying would leave
    // 1e-8 where a zero is expected.
    EXPECT_EQ(renderBlock(parameters[1], 2), std::vector<float>(8, 0.0f));
}

} // namespace
