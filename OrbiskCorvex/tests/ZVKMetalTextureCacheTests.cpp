// The texture cache uploads a buffer again only when its pixels changed.
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureCache.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"

#include <gtest/gtest.h>

using namespace gputest;

namespace {

// Steps by bytesPerRow but writes only width * 4 bytes, which leaves any row padding alone. It
// takes no lock; that is left to the caller.
void fill(platform::PixelBuffer& buffer, std::uint8_t value)
{
    for (int y = 0; y < buffer.height(); ++y)
        std::fill_n(buffer.baseAddress() + y * buffer.bytesPerRow(), buffer.width() * 4, value);
}

// The first texel's blue byte of what the cache hands out for the buffer.
int uploadedValue(const ZVKMetalTextureCacheRef& cache, platform::PixelBuffer* buffer)
{
    // Failure gives -1, which no byte value can equal.
    ZVKMetalTextureRef texture;
    if (cache->createTextureFromImage(
            buffer, ZVKPixelFormatBGRA8Unorm, std::size_t(buffer->width()), std::size_t(buffer->height()), 0, &texture)
        != kZVKReturnSuccess)
        return -1;
    // Read back from the texture, not from the buffer, so a stale texture shows its old value.
    // fill() gives the four bytes of a pixel the same value, so channel order does not matter.
    const QImage image = ZVKTextureLoader::imageFromTexture(ZVKMetalTextureGetTexture(texture));
    return image.isNull() ? -1 : image.constBits()[0];
}

// gtest builds a new fixture for each test, so each starts with its own cache and an upload count
// of zero.
struct ZVKMetalTextureCacheTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        ASSERT_EQ(ZVKMetalTextureCacheCreate(&cache), kZVKReturnSuccess);
    }
    ZVKMetalTextureCacheRef cache;
};

} // namespace

TEST_F(ZVKMetalTextureCacheTest, UnchangedBufferUploadsOnceARewrittenOneAgain)
{
    auto buffer = platform::PixelBuffer::create(16, 8);
    fill(*buffer, 10);
    EXPECT_EQ(uploadedValue(cache, buffer.get()), 10);
    EXPECT_EQ(uploadedValue(cache, buffer.get()), 10);
    EXPECT_EQ(cache->uploadsCount(), 1u);

    // The lock without ReadOnly is what tells the cache of a rewrite: the count goes from 1 to 2
    // here and stays there after the read-only lock below.
    buffer->lockBaseAddress();
    fill(*buffer, 200);
    buffer->unlockBaseAddress();
    EXPECT_EQ(uploadedValue(cache, buffer.get()), 200);
    EXPECT_EQ(cache->uploadsCount(), 2u);

    // Reading does not count as a change.
    buffer->lockBaseAddress(platform::PixelBuffer::LockFlags::ReadOnly);
    buffer->unlockBaseAddress(platform::PixelBuffer::LockFlags::ReadOnly);
    EXPECT_EQ(uploadedValue(cache, buffer.get()), 200);
    EXPECT_EQ(cache->uploadsCount(), 2u);
}

TEST_F(ZVKMetalTextureCacheTest, PoolBufferHandedOutAgainUploadsItsNewPixels)
{
    auto pool = ZVKPixelBufferPool::newDefaultWithWidth(16, 8);
    platform::PixelBuffer* address = nullptr;
    {
        auto first = pool->requestPixelBuffer();
        fill(*first, 30);
        address = first.get();
        EXPECT_EQ(uploadedValue(cache, first.get()), 30);
    }
    // Same address and size as the buffer released above. A cache that went by the pointer alone
    // would return the texture holding 30.
    auto again = pool->requestPixelBuffer();
    ASSERT_EQ(again.get(), address) << "the pool reuses its buffer";
    fill(*again, 90);
    EXPECT_EQ(uploadedValue(cache, again.get()), 90);
    EXPECT_EQ(cache->uploadsCount(), 2u);
}

TEST_F(ZVKMetalTextureCacheTest, PassReadBackIntoItsBufferMarksItChanged)
{
    auto renderer = pixelBufferRenderer(16, 8);
    onVideo([&] {
        ASSERT_TRUE(renderer->startRendering());
        renderer->renderBackgroundColor();
        // Retained so that the buffer can still be asked after the pass ends. Its generation is
        // read while the pass is open, before the readback writes the pixels.
        PixelBufferRef output = PixelBufferRef::retain(renderer->outputPixelBuffer());
        const std::uint64_t generation = output->generation();
        renderer->completeRenderingWithHandler(nullptr, true);
        EXPECT_NE(output->generation(), generation);
    });
}
