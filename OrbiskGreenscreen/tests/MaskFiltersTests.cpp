/*
 * Checks the GPU threshold and edge-smoothing filters against expected values and a CPU reference,
 * then checks MaskHardEdges against the two filters chained. Synthetic masks are built as float
 * images, uploaded through a texture cache and brought back by read() as byte buffers. The filters
 * produce their images inside onVideo, whose blocks capture the tests' locals by reference, so the
 * tests count on a block having finished when onVideo returns. Pixels are compared after that,
 * once an output buffer is known to exist.
 */
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"
#include "OrbiskGreenscreen/MSAACIFIlter.h"
#include "OrbiskGreenscreen/MaskHardEdges.h"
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
            // The ramp is 3 pixels wide and moves 0.6 of a column per row. At y = 10 it is 0 up to
            // x = 12, 1/3 at 13, 2/3 at 14 and 1 from 15 on, so a threshold of 0.5 cuts between 13
            // and 14.
            const float v = std::clamp((x - 0.6f * y - 6.0f) / 3.0f, 0.0f, 1.0f);
            // Alpha follows the column and not the edge, so a filter that wrote colour into alpha
            // would be noticed. The width must be above 1 because of the divisor.
            image.at(x, y) = { v, v, v, float(x) / float(width - 1) };
        }
    return cpuref::quantized(image);
}

// A person-like mask as the upscaling leaves it (BGRA, four equal channels): a head and shoulders
// with soft outlines, running into the bottom and right borders, a thin arm and a one-pixel hole.
cpuref::Image figureMask(int width, int height)
{
    cpuref::Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Each shape is a rough signed distance in pixels, positive inside. At 160 by 120 the
            // head is centred on (88, 42) and reaches 18 pixels sideways but 15 up and down, as
            // the vertical distance is stretched by 1.2.
            const float head = 18.0f - std::hypot(x - 0.55f * width, (y - 0.35f * height) * 1.2f);
            const float body = std::min(float(y) - 0.6f * height, 40.0f - std::abs(x - 0.6f * width) * 0.5f);
            const float arm = 1.5f - std::abs(float(y) - 0.3f * float(x) - 10.0f);
            // The largest distance wins, which joins the shapes. The ramp runs from 0 at 2 pixels
            // outside to 1 at 2 pixels inside. The arm's distance peaks at 1.5, so its value stays
            // at or below 0.875, just over the highest threshold tested (0.8).
            float v = std::clamp(std::max({ head, body, arm }) / 4.0f + 0.5f, 0.0f, 1.0f);
            if (x == width / 2 && y == height - 10)
                v = 0;
            image.at(x, y) = { v, v, v, v };
        }
    return cpuref::quantized(image);
}

PixelBufferRef bufferOf(const cpuref::Image& image)
{
    auto buffer = platform::PixelBuffer::create(image.width, image.height);
    // Channels are copied in the image's own order, without swapping red and blue. That suits
    // figureMask, whose four channels are equal; a coloured image would need the swap.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 4; ++c)
                buffer->baseAddress()[y * buffer->bytesPerRow() + 4 * x + c]
                    = uint8_t(std::lround(image.at(x, y)[size_t(c)] * 255));
    return buffer;
}

} // namespace

TEST(ThresholdCIFilterTest, ChannelsAtOrAboveTheThresholdBecomeOneAndTheRestZero)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    // 8-bit values around one half: 127/255 lies below it, 128/255 above.
    const struct {
        // Compared as value / 255: 200 gives 0.784 and 230 gives 0.902, on either side of 0.9. The
        // last case, 0 against 0, pins equality to the "one" side.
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
        // Declared anew for each case, so a filter that gives no image leaves it null and the test
        // stops, instead of checking the previous case's pixels.
        PixelBufferRef out;
        onVideo([&] {
            auto texture = textureFromImage(cache, cpuref::Image(4, 3, { v, v, v, v }));
            filter.setInputImage(ZVKMetalTextureGetTexture(texture));
            filter.setInputThreshold(c.threshold);
            if (auto image = filter.outputImage())
                out = read(image);
        });
        ASSERT_TRUE(out);
        // The input is uniform, so the first pixel's four channels are checked for the whole
        // image.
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
        // The image stays set here, so a null result can be put down to the missing threshold.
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
    // Closeness to the reference alone would also pass if neither side smoothed anything, so
    // changed pixels are counted too.
    int changed = 0;
    for (int row = 0; row < out->height(); ++row)
        for (int column = 0; column < out->width(); ++column) {
            const uint8_t* p = out->baseAddress() + row * out->bytesPerRow() + column * 4;
            EXPECT_EQ(p[3], int(std::lround(hard.at(column, row)[3] * 255))) << column << "," << row;
            // Byte 0 of the buffer is blue, which is channel 2 of the reference image.
            changed += p[0] != int(std::lround(hard.at(column, row)[2] * 255));
        }
    EXPECT_GT(changed, 0) << "the edge was not smoothed";
}

// The hard edges the processor now makes on the CPU against the GPU filters it used before, on the
// same mask: every alpha equal, every colour within 3 steps (the GPU's bilinear weights have 8
// fractional bits), the outline actually smoothed.
TEST(MaskHardEdgesTest, GivesTheGpuFiltersMaskOnAFigure)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    const auto mask = figureMask(160, 120);
    const auto input = bufferOf(mask);
    auto cache = ZVKMetalTextureCache::create();
    // With the mask's 4-pixel ramp, 0.3 moves the outline 0.8 pixels outwards from where 0.5 puts
    // it, and 0.8 moves it 1.2 pixels inwards, leaving little of the thin arm.
    for (float threshold : { 0.5f, 0.3f, 0.8f }) {
        SCOPED_TRACE(threshold);
        ThresholdCIFilter thresholdFilter;
        MSAACIFIlter smoothing;
        thresholdFilter.setInputThreshold(threshold);
        PixelBufferRef gpu;
        onVideo([&] {
            thresholdFilter.setInputImage(ZVKMetalTextureGetTexture(textureFromImage(cache, mask)));
            smoothing.setInputImage(thresholdFilter.outputImage());
            if (auto image = smoothing.outputImage())
                gpu = read(image);
        });
        ASSERT_TRUE(gpu);
        auto cpu = platform::PixelBuffer::create(160, 120);
        MaskHardEdges edges;
        edges.apply(*input, threshold, *cpu);
        int worst = 0, smoothed = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                const uint8_t* g = gpu->baseAddress() + y * gpu->bytesPerRow() + 4 * x;
                const uint8_t* c = cpu->baseAddress() + y * cpu->bytesPerRow() + 4 * x;
                // Smoothing leaves alpha as the threshold made it, so no tolerance is needed here,
                // unlike for the colours.
                ASSERT_EQ(c[3], g[3]) << x << "," << y;
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(c[k]) - int(g[k])));
                // Thresholding leaves just 0 and 255, so a value in between can come from the
                // smoothing alone.
                smoothed += c[0] != 0 && c[0] != 255;
            }
        EXPECT_LE(worst, 3);
        EXPECT_GT(smoothed, 50) << "the outline was not smoothed";
    }
}
