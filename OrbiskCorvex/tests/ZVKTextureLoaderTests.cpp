/*
 * Sends known images through GPU textures, pixel buffers and texture copies and requires the same
 * pixels back. Mipmaps are checked by their expected number, by reading the smallest level through
 * OpenGL, and by extending a texture made with a single level. The tests' own OpenGL call runs on
 * the driver's video processing queue.
 */
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <gtest/gtest.h>

#include <cstring>

#include <epoxy/gl.h>

namespace {

// Each channel follows a different rule, so swapped axes or channels show up: pixel (2, 3) is red
// 14, green 39, blue 5. Full alpha keeps premultiplication from changing the values.
QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba((x * 7) % 256, (y * 13) % 256, (x + y) % 256, 255));
    return image;
}

TEST(ZVKTextureLoader, ImagesRoundTripThroughTextures)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    const QImage image = pattern(33, 17);
    auto texture = ZVKTextureLoader::textureFromImage(image);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->mipmapLevelCount(), 1);
    EXPECT_EQ(ZVKTextureLoader::imageFromTexture(texture), image);

    auto buffer = ZVKTextureLoader::createPixelBufferFromTexture(texture);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->pixelFormat(), platform::kPixelFormat32BGRA);
    // Compares 33 * 4 = 132 bytes row by row, because bytesPerRow() may include padding that the
    // image does not have.
    for (int y = 0; y < 17; ++y)
        EXPECT_EQ(0, memcmp(buffer->baseAddress() + y * buffer->bytesPerRow(), image.constScanLine(y), 33 * 4));

    auto copy = ZVKTextureLoader::copiedTextureFromTexture(texture);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->name(), texture->name());
    EXPECT_EQ(ZVKTextureLoader::imageFromTexture(copy), image);

    // Too large for the device, or not BGRA: nothing.
    const int max = int(ZVKMetalDriver::sharedDriver()->maxSupportedTextureSize().width);
    EXPECT_EQ(ZVKTextureLoader::textureFromImage(QImage(max + 1, 1, QImage::Format_ARGB32)), nullptr);
    EXPECT_TRUE(ZVKTextureLoader::imageFromTexture(ZVKTexture::create(4, 4, 1, 1, ZVKPixelFormatRGBA8Unorm)).isNull());
    EXPECT_EQ(ZVKTextureLoader::copiedTextureFromTexture(nullptr), nullptr);
}

TEST(ZVKTextureLoader, Mipmaps)
{
    struct Case {
        int width, height, levels;
    };
    // The longer side decides. For 512 the chain ends at 2 x 2, since 512 / 2^8 = 2, which makes 9
    // levels with the base; a 1 x 1 image still has its base level.
    for (const Case& c : { Case { 512, 512, 9 }, Case { 1024, 512, 10 }, Case { 1, 1, 1 }, Case { 3, 1, 2 } })
        EXPECT_EQ(ZVKTextureLoader::mipmapLevelCountForSize(c.width, c.height), c.levels) << c.width << "x" << c.height;

    // A flat grey image keeps its value on every generated level.
    QImage grey(512, 512, QImage::Format_ARGB32_Premultiplied);
    grey.fill(qRgba(100, 100, 100, 255));
    auto texture = ZVKTextureLoader::textureFromImage(grey, true);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->mipmapLevelCount(), 9);
    std::vector<uint8_t> smallest(16); // level 8 is 2 x 2
    // The call is synchronous, so the captured locals outlive it and the bytes are there when it
    // returns. 16 is the buffer size in bytes: 2 x 2 pixels of 4 bytes.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
        [&] { glGetTextureImage(texture->name(), 8, GL_RGBA, GL_UNSIGNED_BYTE, 16, smallest.data()); });
    for (int i = 0; i < 16; i += 4)
        EXPECT_EQ(std::vector<uint8_t>(smallest.begin() + i, smallest.begin() + i + 4),
            (std::vector<uint8_t> { 100, 100, 100, 255 }));
    EXPECT_TRUE(ZVKTextureLoader::makeMipmapLevelsForTexture(texture));
    // A texture that already has its levels is returned as it is, not copied.
    EXPECT_EQ(ZVKTextureLoader::mipmappedTextureFromTexture(texture), texture);

    auto single = ZVKTextureLoader::textureFromImage(grey);
    // Levels cannot be added in place to a single-level texture, so a new one with 9 levels is
    // made and its base image stays the same.
    EXPECT_FALSE(ZVKTextureLoader::makeMipmapLevelsForTexture(single));
    auto mipmapped = ZVKTextureLoader::mipmappedTextureFromTexture(single);
    ASSERT_NE(mipmapped, nullptr);
    EXPECT_EQ(mipmapped->mipmapLevelCount(), 9);
    EXPECT_EQ(ZVKTextureLoader::imageFromTexture(mipmapped), grey);
}

} // namespace
