/*
 * Checks the pixel transfer session on small pictures whose results can be worked out by hand. A
 * session is made from a destination format and a scaling mode, then converts a source buffer into
 * a new one or reports an error. The modes used are 0 to stretch, 1 to cut to the clean aperture,
 * 2 to letterbox and 3 to trim. YCbCr results are read from their planes or converted back to
 * BGRA, since the pixel reader assumes 4 bytes a pixel.
 */
#include "OrbiskCorvex/core/pixel/ZVKPixelTransferSession.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The pixel must hold four values and the format must use 4 bytes a pixel, as the step is fixed at
// x * 4. The bytes are stored in the order given, whatever the format.
platform::Ref<platform::PixelBuffer> solid(int width, int height, std::vector<uint8_t> pixel, uint32_t format)
{
    auto buffer = platform::PixelBuffer::create(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy(pixel.begin(), pixel.end(), buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4);
    return buffer;
}

// Returns the bytes in memory order, so red is index 2 in BGRA and index 0 in RGBA. As ints, they
// print as numbers when a comparison fails.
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
    // The scale is the smaller of 128 / 64 and 72 / 48, so 1.5, which makes the picture 96 x 72.
    // The other 32 columns split into two bars of 16, so the picture covers x 16 to 111. The four
    // reads below sit on both sides of each edge.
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
    // Blue, green, red 10, 200, 30 come out as red, green, blue 30, 200, 10. This corner would be
    // black if bars had been added.
    EXPECT_EQ(pixelAt(*converted, 0, 0), (std::vector<int> { 30, 200, 10, 255 }));

    struct Case {
        int width, height;
        uint32_t format;
        bool required;
    };
    // A buffer needs no conversion when width, height and format all match; the other three cases
    // change one of them each.
    for (const Case& c : { Case { 128, 72, bgra, false }, Case { 128, 73, bgra, true }, Case { 127, 72, bgra, true },
             Case { 128, 72, kZVKPixelFormat32RGBA, true } }) {
        auto buffer = platform::PixelBuffer::create(c.width, c.height, c.format);
        EXPECT_EQ(letterbox->isConversionRequiredForPixelBuffer(buffer.get()), c.required)
            << c.width << "x" << c.height;
    }
}

// Rows of a BGRA frame coloured by band: each band is (first row, bgra).
platform::Ref<platform::PixelBuffer> banded(
    int width, int height, const std::vector<std::pair<int, std::vector<uint8_t>>>& bands)
{
    // The first band's colour fills the frame, then each band paints from its first row to the
    // bottom, over the earlier ones. Bands must therefore be sorted by first row, and the list
    // must not be empty because front() is read.
    auto buffer = solid(width, height, bands.front().second, kZVKPixelFormat32BGRA);
    for (const auto& [first, colour] : bands)
        for (int y = first; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::copy(colour.begin(), colour.end(), buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4);
    return buffer;
}

bool allPixels(const platform::PixelBuffer& buffer, std::vector<int> bgra)
{
    for (int y = 0; y < buffer.height(); ++y)
        for (int x = 0; x < buffer.width(); ++x)
            if (pixelAt(buffer, x, y) != bgra)
                return false;
    return true;
}

TEST(ZVKPixelTransferSession, TrimAndCleanApertureCutTheSource)
{
    const std::vector<uint8_t> red { 0, 0, 255, 255 }, green { 0, 255, 0, 255 }, blue { 255, 0, 0, 255 };
    // 4:3 with red and blue bands that a 16:9 destination trims away.
    auto bands = banded(64, 48, { { 0, red }, { 6, green }, { 42, blue } });
    // A 16:9 cut of a 64 pixel wide source is 36 rows high, so 6 rows go at the top and 6 at the
    // bottom. Rows 6 to 41 remain, exactly the green band.
    auto trim = ZVKPixelTransferSession::newWithDestinationFormat(
        ZVKFrameFormat::newWithWidth(128, 72, kZVKPixelFormat32BGRA), 3);
    EXPECT_EQ(trim->scalingMode(), 3);
    auto trimmed = trim->newPixelBufferWithPixelBuffer(bands.get());
    ASSERT_TRUE(trimmed);
    EXPECT_TRUE(allPixels(*trimmed, { 0, 255, 0, 255 }));
    auto stretched = ZVKPixelTransferSession::newWithDestinationFormat(
        ZVKFrameFormat::newWithWidth(128, 72, kZVKPixelFormat32BGRA), 0)
                         ->newPixelBufferWithPixelBuffer(bands.get());
    // Mode 0 keeps the whole source, so the red band still shows at the top.
    EXPECT_EQ(pixelAt(*stretched, 64, 0), (std::vector<int> { 0, 0, 255, 255 }));

    // A green 32 x 24 clean aperture, 4 pixels right of the centre, in a red frame.
    auto framed = solid(64, 48, red, kZVKPixelFormat32BGRA);
    // A centred aperture would start at x = (64 - 32) / 2 = 16. The offset of 4 moves it to 20, so
    // it spans x 20 to 51 and y 12 to 35.
    for (int y = 12; y < 36; ++y)
        for (int x = 20; x < 52; ++x)
            std::copy(green.begin(), green.end(), framed->baseAddress() + y * framed->bytesPerRow() + x * 4);
    // The values are a mix of integer and double, and the vertical offset is left out: the session
    // has to accept both number types and take the missing offset as zero.
    framed->attachments() = { { kPixelBufferCleanApertureWidthKey, std::int64_t(32) },
        { kPixelBufferCleanApertureHeightKey, 24.0 }, { kPixelBufferCleanApertureHorizontalOffsetKey, 4.0 } };
    const auto framedAs = [&](uint32_t format) {
        auto buffer = ZVKPixelTransferSession::newWithDestinationFormat(ZVKFrameFormat::newWithWidth(64, 48, format), 0)
                          ->newPixelBufferWithPixelBuffer(framed.get());
        // Set explicitly, so the aperture is present whatever the conversion does with
        // attachments.
        buffer->attachments() = framed->attachments();
        return buffer;
    };
    for (const uint32_t sourceFormat : { kZVKPixelFormat32BGRA, kZVKPixelFormat420BiPlanarVideoRange }) {
        auto source = framedAs(sourceFormat);
        SCOPED_TRACE(ZVKFrameFormat(0, 0, sourceFormat).description());
        // The 32 x 24 aperture fills 64 x 48 at a scale of 2, so output (6, 6) comes from about
        // source (23, 15). With the offset ignored it would come from about x 19, which is red.
        auto crop = ZVKPixelTransferSession::newWithDestinationFormat(
            ZVKFrameFormat::newWithWidth(64, 48, kZVKPixelFormat32BGRA), 1);
        auto cropped = crop->newPixelBufferWithPixelBuffer(source.get());
        ASSERT_TRUE(cropped);
        // Away from the edges, where 4:2:0 chroma of the source's own red edge spreads: an
        // aperture 4 pixels off would show red there.
        for (const auto& [x, y] : { std::pair { 6, 6 }, { 57, 41 }, { 32, 24 }, { 6, 41 } }) {
            const auto p = pixelAt(*cropped, x, y);
            EXPECT_LE(p[2], 3) << x << "," << y; // no red from outside the aperture
            EXPECT_GE(p[1], 250) << x << "," << y;
        }
        // The whole frame in mode 0: the red border shows.
        EXPECT_GE(pixelAt(*ZVKPixelTransferSession::newWithDestinationFormat(
                              ZVKFrameFormat::newWithWidth(64, 48, kZVKPixelFormat32BGRA), 0)
                               ->newPixelBufferWithPixelBuffer(source.get()),
                      0, 0)[2],
            250);
    }
}

TEST(ZVKPixelTransferSession, LetterboxBarsAreBlackInEveryRange)
{
    auto source = solid(64, 48, { 255, 255, 255, 255 }, kZVKPixelFormat32BGRA);
    struct Case {
        uint32_t format;
        int black;
    };
    // Black luma is 16 in video range and 0 in full range. The stored byte is checked as well as
    // the BGRA result, because a luma of 0 in a video range frame would also be clamped to black
    // on the way back.
    for (const Case c : { Case { kZVKPixelFormat420BiPlanarVideoRange, 16 },
             Case { kZVKPixelFormat420BiPlanarFullRange, 0 }, Case { kZVKPixelFormat420Planar, 16 },
             Case { kZVKPixelFormat422, 16 }, Case { kZVKPixelFormatOneComponent8, 0 } }) {
        SCOPED_TRACE(ZVKFrameFormat(0, 0, c.format).description());
        auto session
            = ZVKPixelTransferSession::newWithDestinationFormat(ZVKFrameFormat::newWithWidth(128, 72, c.format), 2);
        auto boxed = session->newPixelBufferWithPixelBuffer(source.get());
        ASSERT_TRUE(boxed);
        // Back to BGRA to read it: bars black, the picture white from x 16 to 111.
        auto bgra = ZVKPixelTransferSession::newWithDestinationFormat(
            ZVKFrameFormat::newWithWidth(128, 72, kZVKPixelFormat32BGRA), 0)
                        ->newPixelBufferWithPixelBuffer(boxed.get());
        for (const int x : { 0, 14 })
            EXPECT_EQ(pixelAt(*bgra, x, 36), (std::vector<int> { 0, 0, 0, 255 })) << x;
        for (const int x : { 17, 64, 110 })
            EXPECT_EQ(pixelAt(*bgra, x, 36), (std::vector<int> { 255, 255, 255, 255 })) << x;
        // This 4:2:2 layout stores chroma first, so the first luma is byte 1; in the other formats
        // it is byte 0 of the first plane.
        const uint8_t* luma = c.format == kZVKPixelFormat422 ? boxed->baseAddress() + 1 : boxed->baseAddress();
        EXPECT_EQ(luma[0], c.black);
    }
}

// Hand values of BT.601 and BT.709 in both ranges: the reference table in the conversion
// tests is swscale, this is the arithmetic.
TEST(ZVKPixelTransferSession, YCbCrValuesFollowRangeAndMatrix)
{
    struct Case {
        std::vector<uint8_t> bgra;
        uint32_t format;
        const char* matrix;
        int y, cb, cr;
    };
    // Red in BT.601 video range: Y = 16 + 219 x 0.299 = 81.5, just under the half, so 81; Cb = 128
    // - 224 x 0.1687 = 90; Cr = 128 + 224 x 0.5 = 240. BT.709 weighs red at 0.2126, which gives Y
    // = 62.6, so 63.
    const Case cases[] = {
        { { 0, 0, 0, 255 }, kZVKPixelFormat420BiPlanarVideoRange, nullptr, 16, 128, 128 },
        { { 255, 255, 255, 255 }, kZVKPixelFormat420BiPlanarVideoRange, nullptr, 235, 128, 128 },
        { { 0, 0, 0, 255 }, kZVKPixelFormat420BiPlanarFullRange, nullptr, 0, 128, 128 },
        { { 255, 255, 255, 255 }, kZVKPixelFormat420BiPlanarFullRange, nullptr, 255, 128, 128 },
        { { 0, 0, 255, 255 }, kZVKPixelFormat420BiPlanarVideoRange, nullptr, 81, 90, 240 },
        { { 0, 0, 255, 255 }, kZVKPixelFormat420BiPlanarFullRange, nullptr, 76, 85, 255 },
        { { 0, 0, 255, 255 }, kZVKPixelFormat420BiPlanarVideoRange, "ITU_R_709_2", 63, 102, 240 },
        { { 255, 0, 0, 255 }, kZVKPixelFormat420Planar, nullptr, 41, 240, 110 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZVKFrameFormat(0, 0, c.format).description() + (c.matrix ? c.matrix : ""));
        auto source = solid(4, 4, c.bgra, kZVKPixelFormat32BGRA);
        // Without this attachment the source counts as BT.601 and the result is tagged
        // ITU_R_601_4. With it, the named matrix is used and carried over to the result.
        if (c.matrix)
            source->attachments()[kPixelBufferYCbCrMatrixKey] = std::string(c.matrix);
        auto session
            = ZVKPixelTransferSession::newWithDestinationFormat(ZVKFrameFormat::newWithWidth(4, 4, c.format), 0);
        auto converted = session->newPixelBufferWithPixelBuffer(source.get());
        ASSERT_TRUE(converted);
        EXPECT_EQ(converted->data(0)[0], c.y);
        // The planar format keeps Cb and Cr in planes 1 and 2; the biplanar ones interleave them
        // in plane 1, Cb first.
        const bool planar = c.format == kZVKPixelFormat420Planar;
        EXPECT_EQ(converted->data(1)[0], c.cb);
        EXPECT_EQ(planar ? converted->data(2)[0] : converted->data(1)[1], c.cr);
        EXPECT_EQ(converted->attachments().at(kPixelBufferYCbCrMatrixKey),
            platform::PixelBufferAttachment(std::string(c.matrix ? c.matrix : "ITU_R_601_4")));
        // And back, with the matrix the frame carries.
        auto back = ZVKPixelTransferSession::newWithDestinationFormat(
            ZVKFrameFormat::newWithWidth(4, 4, kZVKPixelFormat32BGRA), 0)
                        ->newPixelBufferWithPixelBuffer(converted.get());
        const auto p = pixelAt(*back, 1, 1);
        // Rounding to 8 bits on both passes loses a little, so 2 levels are allowed. Alpha is left
        // out, as these YCbCr formats do not store it.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], c.bgra[i], 2) << i;
    }
}

TEST(ZVKPixelTransferSession, FailuresReportTheirCodeAndStatus)
{
    auto bgraSource = solid(8, 8, { 0, 0, 0, 255 }, kZVKPixelFormat32BGRA);
    struct Case {
        uint32_t format;
        uint16_t width;
        // A raw pointer: bgraSource above keeps the buffer alive while the table is in use.
        platform::PixelBuffer* source;
        std::int64_t code;
        const char* description;
    };
    // Code 2 is expected when the destination cannot be made, for an unsupported format or a zero
    // width, and code 1 when the source is null.
    const Case cases[] = {
        // 'v210': 10-bit 4:2:2, no buffer holds it.
        { 0x76323130, 64, bgraSource.get(), 2, "Message Port Receive Timeout (CoreVideo Error: -6680" },
        { kZVKPixelFormat420BiPlanarVideoRange, 0, bgraSource.get(), 2,
            "Message Port Receive Timeout (CoreVideo Error: -6681" },
        { kZVKPixelFormat420BiPlanarVideoRange, 64, nullptr, 1, "Message Port Send Timeout (CoreVideo Error: -6661" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto session
            = ZVKPixelTransferSession::newWithDestinationFormat(ZVKFrameFormat::newWithWidth(c.width, 64, c.format), 0);
        ZVKErrorRef error;
        EXPECT_FALSE(session->newPixelBufferWithPixelBuffer(c.source, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "ZVKPixelTransferSessionErrorDomain");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.description);
        EXPECT_FALSE(session->newPixelBufferWithPixelBuffer(c.source)); // no out argument: no error
    }
}

} // namespace
