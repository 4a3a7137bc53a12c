/*
 * Tests the pixel buffer helpers from attributes up to a texture. Attributes act as a value with a
 * content hash, and the manager serves equal sets from one shared pool. A pool hands out a bounded
 * number of buffers and reuses those that were released. Several checks count references or
 * compare addresses, because ownership decides when a buffer is free again.
 */
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {

TEST(ZVKPixelBufferAttributes, DefaultsAndContentHash)
{
    auto attributes = ZVKPixelBuffer::defaultAttributesWithWidth(640, 360);
    EXPECT_EQ(attributes.pixelFormat, platform::kPixelFormat32BGRA);
    EXPECT_TRUE(attributes.ioSurfaceProperties && *attributes.metalCompatibility);
    EXPECT_EQ(attributes.cvPixelBufferWidth(), 640u);
    EXPECT_EQ(ZVKPixelBufferAttributes {}.cvPixelBufferHeight(), 0u);

    EXPECT_EQ(ZVKPixelBufferAttributes {}.hash(), 0u);
    ZVKPixelBufferAttributes one;
    one.width = 7;
    // The hash of an empty set is 0, and a set field adds its key hash and value hash by XOR. With
    // just the width set, the result is that one pair.
    EXPECT_EQ(one.hash(), std::hash<std::string_view>()("Width") ^ std::hash<std::uint64_t>()(7));
    EXPECT_EQ(ZVKPixelBuffer::defaultAttributesWithWidth(640, 360), attributes);
    EXPECT_EQ(ZVKPixelBuffer::defaultAttributesWithWidth(640, 360).hash(), attributes.hash());
}

TEST(ZVKPixelBufferPool, AnExhaustedPoolDropsAndCountsInsteadOfGrowing)
{
    auto pool = ZVKPixelBufferPool::newWithPixelBufferAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(16, 8), 3);
    ASSERT_NE(pool, nullptr);
    std::vector<PixelBufferRef> held;
    // Three requests use up the limit of 3 passed above, so the next two return null and each adds
    // one to the dropped count.
    for (int i = 0; i < 3; ++i)
        held.push_back(pool->requestPixelBuffer());
    for (const auto& buffer : held) {
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), 16);
        EXPECT_EQ(buffer->pixelFormat(), platform::kPixelFormat32BGRA);
    }
    EXPECT_FALSE(pool->requestPixelBuffer());
    EXPECT_FALSE(pool->requestPixelBuffer());
    EXPECT_EQ(pool->droppedRequestsCount(), 2u);
    EXPECT_EQ(pool->allocatedBuffersCount(), 3u);

    // A buffer the caller let go is served again; nothing new is made.
    platform::PixelBuffer* released = held[1].get();
    // This was the last reference, so the buffer becomes idle and the next request returns the
    // same address.
    held[1] = nullptr;
    auto again = pool->requestPixelBuffer();
    EXPECT_EQ(again.get(), released);
    EXPECT_EQ(pool->allocatedBuffersCount(), 3u);

    // Flushing frees idle buffers only: held ones stay valid and counted.
    held.clear();
    // Clearing the list released two buffers while "again" keeps the third, so the flush takes the
    // count from 3 to 1.
    pool->flush(true);
    EXPECT_EQ(pool->allocatedBuffersCount(), 1u);
    EXPECT_EQ(again->width(), 16);
    EXPECT_EQ(ZVKPixelBufferPool::newDefaultWithWidth(0, 10), nullptr);
}

TEST(ZVKPixelBufferPoolManager, EqualAttributeSetsShareOnePool)
{
    ZVKPixelBufferPoolManager manager;
    auto a = manager.createPixelBufferWithAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(32, 16));
    auto b = manager.createPixelBufferWithAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(32, 16));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(manager.poolsCount(), 1u);
    // Swapping width and height makes a different attribute set, and so a second pool.
    manager.createPixelBufferWithAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(16, 32));
    EXPECT_EQ(manager.poolsCount(), 2u);

    // An empty set, a missing format and a zero width each give no buffer, and none of them leaves
    // a pool behind: the count stays at 2.
    ZVKPixelBufferAttributes noFormat;
    noFormat.setPixelBufferWidth(8, 8);
    auto zeroWidth = ZVKPixelBuffer::defaultAttributesWithWidth(0, 8);
    EXPECT_FALSE(manager.createPixelBufferWithAttributes({}));
    EXPECT_FALSE(manager.createPixelBufferWithAttributes(noFormat));
    EXPECT_FALSE(manager.createPixelBufferWithAttributes(zeroWidth));
    EXPECT_EQ(manager.poolsCount(), 2u);

    // Copies of masks and 4:2:2 frames come out in their own layout.
    for (const std::uint32_t format : { platform::PixelFormat::oneComponent8, platform::PixelFormat::uyvy422 }) {
        // Six pixels need 6 bytes in the one-component format and 12 in 4:2:2, yet both rows take
        // 64 bytes. Rows are padded, so code that walks them must step by bytesPerRow.
        auto attributes = ZVKPixelBuffer::defaultAttributesWithWidth(6, 2);
        attributes.pixelFormat = format;
        auto buffer = manager.createPixelBufferWithAttributes(attributes);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->pixelFormat(), format);
        EXPECT_EQ(buffer->bytesPerRow(), 64);
    }
    auto unknown = ZVKPixelBuffer::defaultAttributesWithWidth(6, 2);
    unknown.pixelFormat = platform::fourCharCode('y', 'u', 'v', 's');
    EXPECT_FALSE(manager.createPixelBufferWithAttributes(unknown));
}

TEST(ZVKPixelBuffer, ImagesBecomeBgraBuffers)
{
    // Premultiplied ARGB32 rows are copied byte for byte.
    QImage argb(5, 2, QImage::Format_ARGB32_Premultiplied);
    // qRgba takes red, green, blue, alpha. On a little-endian machine the pixel lies in memory as
    // blue, green, red, alpha, which gives the 10 20 40 80 (hex) expected below.
    argb.fill(qRgba(0x40, 0x20, 0x10, 0x80));
    auto copied = ZVKPixelBuffer::createPixelBufferFromCGImage(argb, nullptr, ZVKPixelBuffer::defaultAttributes(), 0);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->width(), 5);
    EXPECT_EQ(copied->height(), 2);
    // The last pixel of the second row: one row down and four pixels of 4 bytes in, so a wrong row
    // step would show.
    const uint8_t* last = copied->baseAddress() + copied->bytesPerRow() + 4 * 4;
    EXPECT_EQ((std::vector<int> { last[0], last[1], last[2], last[3] }), (std::vector<int> { 0x10, 0x20, 0x40, 0x80 }));

    // Other formats are drawn, through a pool when one is given.
    QImage rgb(4, 4, QImage::Format_RGB888);
    rgb.fill(QColor(200, 100, 50));
    ZVKPixelBufferPoolManager manager;
    auto drawn = ZVKPixelBuffer::createPixelBufferFromCGImage(rgb, &manager, ZVKPixelBuffer::defaultAttributes(), 3);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(manager.poolsCount(), 1u);
    // Pixel (2, 2), two rows down and 8 bytes in. RGB888 has no alpha, so the result must be
    // opaque.
    const uint8_t* px = drawn->baseAddress() + 2 * drawn->bytesPerRow() + 8;
    EXPECT_EQ((std::vector<int> { px[0], px[1], px[2], px[3] }), (std::vector<int> { 50, 100, 200, 255 }));
    EXPECT_FALSE(ZVKPixelBuffer::createPixelBufferFromCGImage(QImage(), nullptr, {}, 0));

    const long references = drawn->referenceCount();
    // The holder takes its own reference, hence the count rises by exactly one.
    auto holder = ZVKPixelBuffer::newWithCVPixelBuffer(drawn.get());
    EXPECT_EQ(holder->cvPixelBufferRef(), drawn.get());
    EXPECT_EQ(drawn->referenceCount(), references + 1);
    EXPECT_EQ(ZVKPixelBuffer::newWithCVPixelBuffer(nullptr), nullptr);
}

TEST(ZVKPixelBufferMetalLoader, LoadsOnlyBgraBuffers)
{
    auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(nullptr);
    ASSERT_NE(loader, nullptr);
    auto argb = platform::PixelBuffer::create(4, 4, 0x20);
    // A refused buffer leaves the loader empty, with neither a buffer nor a texture.
    EXPECT_FALSE(loader->loadPixelBuffer(argb.get()));
    EXPECT_EQ(loader->pixelBuffer(), nullptr);
    EXPECT_EQ(loader->texture(), nullptr);

    auto bgra = ZVKPixelBuffer::createDefaultPixelBufferWithWidth(4, 4);
    ASSERT_TRUE(loader->loadPixelBuffer(bgra.get()));
    EXPECT_EQ(loader->pixelBuffer(), bgra.get());
    ASSERT_NE(loader->texture(), nullptr);
    EXPECT_EQ(loader->texture()->width(), 4);
    EXPECT_EQ(bgra->referenceCount(), 3); // ours, the loader's, the texture wrapper's
    // Unloading drops both the loader's reference and the texture wrapper's, leaving the test's
    // own.
    loader->unloadPixelBuffer();
    EXPECT_EQ(loader->texture(), nullptr);
    EXPECT_EQ(bgra->referenceCount(), 1);
}

} // namespace
