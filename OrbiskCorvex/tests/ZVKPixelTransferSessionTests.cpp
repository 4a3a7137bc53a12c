#include "OrbiskCorvex/core/pixel/ZVKPixelTransferSession.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

platform::Ref<platform::PixelBuffer> solid(int width, int height, std::vector<uint8_t> pixel, uint32_t format)
{
    auto buffer = platform::PixelBuffer::create(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy(pixel.begin(), pixel.end(), buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4);
    return buffer;
}

std::vector<int> pixelAt(const platform::PixelBuffer& buffer, int x, int y)
{
    const uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
    return { p[0], p[1], p[2], p[3] };
}

TEST(ZVKFrameFormat, ValueSemantics)
{
    auto a = ZVKFrameFormat::newWithWidth(1280, 720, kZVKPixelFormat32BGRA);
    auto b = ZVKFrameFormat::newWithWidth(1280, 720, kZVKPixelFormat32BGRA);
    auto c = ZVKFrameFormat::newWithWidth(1280, 721, kZVKPixelFormat32BGRA);
    EXPECT_TRUE(a->isEqualToFormat(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqualToFormat(c.get()));
    EXPECT_FALSE(a->isEqualToFormat(nullptr));
    EXPECT_EQ(a->size(), (platform::Size { 1280, 720 }));
    EXPECT_EQ(a->description(), "<width : 1280, height : 720, pixelFormatType : BGRA>");
}

TEST(ZVKPixelTransferSession, ScalesConvertsAndLetterboxes)
{
    const uint32_t bgra = kZVKPixelFormat32BGRA;
    // 4:3 into 16:9 with letterbox: the picture is centred between two even black bars.
    auto letterbox = ZVKPixelTransferSession::newWithDestinationFormat(ZVKFrameFormat::newWithWidth(128, 72, bgra), 2);
    auto source = solid(64, 48, { 10, 200, 30, 255 }, bgra);
    auto boxed = letterbox->newPixelBufferWithPixelBuffer(source.get());
    ASSERT_TRUE(boxed);
    EXPECT_EQ(boxed->width(), 128);
    EXPECT_EQ(pixelAt(*boxed, 15, 36), (std::vector<int> { 0, 0, 0, 255 }));
    EXPECT_EQ(pixelAt(*boxed, 16, 36), (std::vector<int> { 10, 200, 30, 255 }));
    EXPECT_EQ(pixelAt(*boxed, 111, 36), (std::vector<int> { 10, 200, 30, 255 }));
    EXPECT_EQ(pixelAt(*boxed, 112, 36), (std::vector<int> { 0, 0, 0, 255 }));

    // Mode 7 behaves as normal: the whole frame is covered; BGRA bytes become RGBA bytes.
    auto stretch = ZVKPixelTransferSession::newWithDestinationFormat(
        ZVKFrameFormat::newWithWidth(128, 72, kZVKPixelFormat32RGBA), 7);
    EXPECT_EQ(stretch->scalingMode(), 0);
    auto converted = stretch->newPixelBufferWithPixelBuffer(source.get());
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->pixelFormat(), kZVKPixelFormat32RGBA);
    EXPECT_EQ(pixelAt(*converted, 0, 0), (std::vector<int> { 30, 200, 10, 255 }));

    struct Case {
        int width, height;
        uint32_t format;
        bool required;
    };
    for (const Case& c : { Case { 128, 72, bgra, false }, Case { 128, 73, bgra, true }, Case { 127, 72, bgra, true },
             Case { 128, 72, kZVKPixelFormat32RGBA, true } }) {
        auto buffer = platform::PixelBuffer::create(c.width, c.height, c.format);
        EXPECT_EQ(letterbox->isConversionRequiredForPixelBuffer(buffer.get()), c.required)
            << c.width << "x" << c.height;
    }
}

TEST(ZVKPixelTransferSession, UnallocatableFormatsReportCodeTwo)
{
    auto session = ZVKPixelTransferSession::newWithDestinationFormat(
        ZVKFrameFormat::newWithWidth(64, 64, 0x34323076 /* '420v' */), 0);
    auto source = solid(8, 8, { 0, 0, 0, 255 }, kZVKPixelFormat32BGRA);
    ZVKErrorRef error;
    EXPECT_FALSE(session->newPixelBufferWithPixelBuffer(source.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ZVKPixelTransferSessionErrorDomain");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "Message Port Receive Timeout (CoreVideo Error: -6680");
    EXPECT_FALSE(session->newPixelBufferWithPixelBuffer(source.get())); // no out argument: no error
}

} // namespace
