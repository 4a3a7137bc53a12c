#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"
#include "OrbiskGreenscreen/MSAACIFIlter.h"
#include "OrbiskGreenscreen/ThresholdCIFilter.h"
#include "OrbiskGreenscreen/tests/MaskReference.h"

#include <gtest/gtest.h>

using namespace gputest;

namespace {

// Reads a texture's pixels (video-processing queue).
PixelBufferRef read(const ZVKTextureRef& texture)
{
    auto buffer = platform::PixelBuffer::create(texture->width(), texture->height());
    driver().readTexture(*texture, buffer->baseAddress(), size_t(buffer->bytesPerRow()));
    return buffer;
}

// A grey mask with a soft diagonal edge and an alpha that varies across it.
cpuref::Image diagonalMask(int width, int height)
{
    cpuref::Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float v = std::clamp((x - 0.6f * y - 6.0f) / 3.0f, 0.0f, 1.0f);
            image.at(x, y) = { v, v, v, float(x) / float(width - 1) };
        }
    return cpuref::quantized(image);
}

} // namespace

TEST(ThresholdCIFilterTest, ChannelsAtOrAboveTheThresholdBecomeOneAndTheRestZero)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    // 8-bit values around one half: 127/255 lies below it, 128/255 above.
    const struct {
        int value;
        float threshold;
        int expected;
    } cases[] = { { 0, 0.5f, 0 }, { 127, 0.5f, 0 }, { 128, 0.5f, 255 }, { 255, 0.5f, 255 }, { 200, 0.9f, 0 },
        { 230, 0.9f, 255 }, { 0, 0.0f, 255 } };
    ThresholdCIFilter filter;
    EXPECT_EQ(filter.inputThreshold(), 0.5f);
    auto cache = ZVKMetalTextureCache::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " against " << c.threshold);
        const float v = float(c.value) / 255.0f;
        PixelBufferRef out;
        onVideo([&] {
            auto texture = textureFromImage(cache, cpuref::Image(4, 3, { v, v, v, v }));
            filter.setInputImage(ZVKMetalTextureGetTexture(texture));
            filter.setInputThreshold(c.threshold);
            if (auto image = filter.outputImage())
                out = read(image);
        });
        ASSERT_TRUE(out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out->baseAddress()[i], c.expected) << "channel " << i;
    }
}

TEST(ThresholdCIFilterTest, GivesNothingWithoutAnImageOrAThreshold)
{
    ThresholdCIFilter filter;
    auto cache = ZVKMetalTextureCache::create();
    onVideo([&] {
        EXPECT_EQ(filter.outputImage(), nullptr) << "no image";
        filter.setInputImage(ZVKMetalTextureGetTexture(textureFromImage(cache, cpuref::Image(2, 2))));
        filter.setInputThreshold(std::nullopt);
        EXPECT_EQ(filter.outputImage(), nullptr) << "no threshold";
        filter.setDefaults();
        EXPECT_EQ(filter.inputImage(), nullptr);
        EXPECT_EQ(filter.inputThreshold(), 0.5f);
    });
}

TEST(MSAACIFIlterTest, SmoothsAMaskEdgeAsTheReferenceDoesAndKeepsEveryAlpha)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    const auto mask = diagonalMask(48, 40);
    const auto hard = cpuref::quantized(maskref::threshold(mask, 0.5f));
    MSAACIFIlter filter;
    auto cache = ZVKMetalTextureCache::create();
    PixelBufferRef out;
    onVideo([&] {
        EXPECT_EQ(filter.outputImage(), nullptr) << "no image";
        filter.setInputImage(ZVKMetalTextureGetTexture(textureFromImage(cache, hard)));
        if (auto image = filter.outputImage())
            out = read(image);
    });
    ASSERT_TRUE(out);
    const auto reference = maskref::fxaa(hard);
    int x = 0, y = 0;
    // Bilinear weights on the GPU have 8 fractional bits.
    EXPECT_LE(cpuref::maxDifference(*out, reference, &x, &y), 3) << "at " << x << "," << y;
    int changed = 0;
    for (int row = 0; row < out->height(); ++row)
        for (int column = 0; column < out->width(); ++column) {
            const uint8_t* p = out->baseAddress() + row * out->bytesPerRow() + column * 4;
            EXPECT_EQ(p[3], int(std::lround(hard.at(column, row)[3] * 255))) << column << "," << row;
            changed += p[0] != int(std::lround(hard.at(column, row)[2] * 255));
        }
    EXPECT_GT(changed, 0) << "the edge was not smoothed";
}
