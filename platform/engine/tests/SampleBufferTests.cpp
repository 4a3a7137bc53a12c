/*
 * Checks who owns the memory behind a sample buffer once it has been copied with a new time.
 * Samples are handed over with a release callback that counts its calls, then the buffers are
 * dropped one after another while the last copy is still read. A video buffer shows that a copy
 * keeps its duration and image.
 */
#include "platform/engine/SampleBuffer.h"

#include <gtest/gtest.h>

#include <vector>

using platform::MediaTime;
using platform::SampleBuffer;

namespace {

TEST(SampleBuffer, ARestampedCopySharesTheSamplesAndKeepsThemAlive)
{
    // Static so that the callback can count without a capture; it is set to 0 again for runs that
    // repeat the test.
    static int freed = 0;
    freed = 0;
    auto* samples = new std::vector<float>(480, 0.25f);
    const auto format = platform::makeLinearPcmFormat(48000, 1, platform::PcmSampleType::float32, true);
    auto original = SampleBuffer::createAudio(format,
        { { reinterpret_cast<const uint8_t*>(samples->data()), samples->size() * 4,
            [](void* refCon, void*, size_t) {
                delete static_cast<std::vector<float>*>(refCon);
                ++freed;
            },
            samples } },
        480, MediaTime::make(48000, 48000));
    // 480 samples at 48000 Hz last 1/100 s; the comparison is by value, across different
    // timescales.
    EXPECT_EQ(original->duration(), MediaTime::make(1, 100));

    auto copy = original->copyWithPresentationTimeStamp(MediaTime::make(5, 1));
    auto copyOfCopy = copy->copyWithPresentationTimeStamp(MediaTime::make(6, 1));
    EXPECT_EQ(copy->presentationTimeStamp(), MediaTime::make(5, 1));
    EXPECT_EQ(original->presentationTimeStamp(), MediaTime::make(1, 1));
    EXPECT_EQ(copy->duration(), original->duration());
    original = nullptr;
    copy = nullptr;
    EXPECT_EQ(freed, 0);
    float value = 0;
    // Byte 4 * 479 = 1916 is the last sample, read when only the copy of the copy is left.
    ASSERT_TRUE(copyOfCopy->copyDataBytes(4 * 479, 4, &value));
    EXPECT_EQ(value, 0.25f);
    copyOfCopy = nullptr;
    EXPECT_EQ(freed, 1) << "freed once, with the last buffer";

    const auto video = SampleBuffer::createVideo(
        platform::PixelBuffer::create(2, 2), MediaTime::make(1, 30), MediaTime::make(1, 30));
    EXPECT_EQ(video->copyWithPresentationTimeStamp(MediaTime::make(2, 30))->duration(), MediaTime::make(1, 30));
    EXPECT_EQ(video->copyWithPresentationTimeStamp(MediaTime::zero())->imageBuffer(), video->imageBuffer());
}

} // namespace
