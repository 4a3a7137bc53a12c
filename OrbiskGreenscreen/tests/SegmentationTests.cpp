/*
 * Feeds generated BGRA frames to the segmentation wrapper and compares its masks with block means
 * worked out on the CPU. A colour function fills the frame, and the same frame then gives the
 * expected value of a mask pixel. Tests that run a model load their own wrapper, so no state
 * passes between them. The others check reported sizes, refused models and refused frames.
 */
#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

const std::filesystem::path kModels = KALVO_GREENSCREEN_TEST_MODELS;

// A BGRA frame whose pixel (x, y) is colour(x, y) = {b, g, r}.
PixelBufferRef frame(int width, int height, const std::function<std::array<int, 3>(int, int)>& colour)
{
    auto buffer = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are stepped by bytesPerRow, which may be larger than 4 * width.
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
            const auto c = colour(x, y);
            p[0] = uint8_t(c[0]);
            p[1] = uint8_t(c[1]);
            p[2] = uint8_t(c[2]);
            p[3] = 255;
        }
    return buffer;
}

// x and y have different factors, so a shifted or transposed mask shows up as a difference. Values
// wrap into a byte: (7, 0) gives b = 259 % 256 = 3, g = 35, r = 49.
std::array<int, 3> pattern(int x, int y)
{
    return { (x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * x + 3 * y) % 256 };
}

// What the tiny model computes, as numpy would: the channel mean / 255 over `block` x `block` pixels.
int expectedMask(const platform::PixelBuffer& frame, int maskX, int maskY, int block)
{
    double sum = 0;
    for (int y = maskY * block; y < (maskY + 1) * block; ++y)
        for (int x = maskX * block; x < (maskX + 1) * block; ++x) {
            const uint8_t* p = frame.baseAddress() + y * frame.bytesPerRow() + 4 * x;
            sum += (p[0] + p[1] + p[2]) / 3.0;
        }
    // The model's division by 255 and the mask's byte scale cancel out, so the mean itself is the
    // expected byte: pixel means 10, 11, 12 and 14 give 11.75, rounded to 12.
    return int(std::lround(sum / (block * block)));
}

} // namespace

TEST(SegmentationTest, SizesComeFromTheModel)
{
    auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(kModels / "OrbiskGreenscreen.onnx");
    ASSERT_TRUE(segmentation);
    EXPECT_EQ(segmentation->recommendedInputBufferSize(), (platform::Size { 64, 64 }));
    EXPECT_EQ(segmentation->outputBufferSize(), (platform::Size { 32, 32 }));
    EXPECT_EQ(segmentation->outputBufferFormat(), platform::PixelFormat::oneComponent8);
}

TEST(SegmentationTest, TheMaskIsTheModelsOutputWithinOneStep)
{
    auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(kModels / "OrbiskGreenscreen.onnx");
    ASSERT_TRUE(segmentation);
    // At the model's size the frame goes in as it is; larger ones are shrunk by area first, at
    // 1.5 times across pixel boundaries (a mask pixel is then the mean of 3 x 3 frame pixels).
    for (int size : { 64, 96, 128 }) {
        SCOPED_TRACE(size);
        const auto input = frame(size, size, pattern);
        ZVKErrorRef error;
        const auto mask = segmentation->runWithPixelBuffer(input.get(), &error);
        ASSERT_TRUE(mask);
        EXPECT_FALSE(error);
        ASSERT_EQ(mask->pixelFormat(), platform::PixelFormat::oneComponent8);
        ASSERT_EQ(mask->width(), 32);
        ASSERT_EQ(mask->height(), 32);
        // Keeping the largest difference gives one failure per size instead of up to 1024.
        int worst = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                worst = std::max(worst,
                    std::abs(
                        int(mask->baseAddress()[y * mask->bytesPerRow() + x]) - expectedMask(*input, x, y, size / 32)));
        EXPECT_LE(worst, 1);
    }
}

TEST(SegmentationTest, ModelsThatCannotServeGiveNoWrapper)
{
    // A file that is there but does not fit and a file that is absent both end in a null wrapper.
    EXPECT_FALSE(ZVKOrbiskGreenScreenSegmentation::initWithModelURL(kModels / "NoImageInput.onnx"));
    EXPECT_FALSE(ZVKOrbiskGreenScreenSegmentation::initWithModelURL(kModels / "Missing.onnx"));
}

TEST(SegmentationTest, AFrameItCannotScaleGivesNothingAndNoError)
{
    auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(kModels / "OrbiskGreenscreen.onnx");
    ASSERT_TRUE(segmentation);
    auto grey = platform::PixelBuffer::create(64, 64, platform::PixelFormat::oneComponent8);
    ZVKErrorRef error;
    // One error reference serves both calls, so the last check covers the one-channel frame and
    // the null frame.
    EXPECT_FALSE(segmentation->runWithPixelBuffer(grey.get(), &error));
    EXPECT_FALSE(segmentation->runWithPixelBuffer(nullptr, &error));
    EXPECT_FALSE(error);
}
