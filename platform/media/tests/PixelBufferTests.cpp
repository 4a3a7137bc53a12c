/*
 * Exercises pixel buffers from allocation to image files: row layout, wrapped memory, pools,
 * conversion between NV12 and BGRA, copying, cropping and rendering. The NV12 conversion runs on
 * seeded random planes from randomNv12 and is compared with expectedRgb, which repeats the
 * arithmetic in doubles; the other tests use flat colours or tiny images whose bytes can be worked
 * out by hand. Buffers are reference counted, and several tests rely on scopes ending to hand
 * memory back to a pool or to run a release callback before they check the outcome.
 */
#include "platform/core/PixelBuffer.h"
#include "platform/media/PixelBufferConversion.h"
#include "platform/media/PixelBufferErrors.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/PixelBufferUtilities.h"
#include "testing/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace platform;

// A code without a name comes back as text with its decimal value: 1 is a known format, 3 is not.
TEST(PixelFormatName, KnownCodesAndOthers)
{
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        { PixelFormat::nv12VideoRange, "kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange" },
        { PixelFormat::nv12FullRange, "kCVPixelFormatType_420YpCbCr8BiPlanarFullRange" },
        { PixelFormat::bgra32, "kCVPixelFormatType_32BGRA" },
        { 32, "kCVPixelFormatType_32ARGB" },
        { 1, "kCVPixelFormatType_1Monochrome" },
        { fourCharCode('y', 'u', 'v', 's'), "kCVPixelFormatType_422YpCbCr8_yuvs" },
        { 1234, "UNKNOWN: 1234" },
        { 3, "UNKNOWN: 3" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixelFormatName(c.code), c.name) << c.code;
}

// Fills whole rows, padding included, so a converter that steps by width instead of bytesPerRow
// reads noise. At width 37 a luma row is 64 bytes, 27 of them padding. The result of create is
// used unchecked, so the format must be one it has a layout for.
PixelBufferRef randomNv12(int width, int height, uint32_t format, unsigned seed)
{
    auto buffer = PixelBuffer::create(width, height, format);
    std::mt19937 random(seed);
    for (int p = 0; p < buffer->planeCount(); ++p) {
        const auto& plane = buffer->plane(p);
        for (int i = 0; i < plane.bytesPerRow * plane.height; ++i)
            plane.data[i] = uint8_t(random());
    }
    return buffer;
}

// Straight double arithmetic of the BT.709 matrix with each format's clamping bounds and no
// expansion of video-range luma.
void expectedRgb(uint32_t format, int Y, int Cb, int Cr, int rgb[3])
{
    const bool video = format == PixelFormat::nv12VideoRange;
    // Luma is clamped but not stretched: video white, 235, stays 235 and does not become 255.
    const double y = std::clamp(Y, video ? 16 : 0, video ? 235 : 255);
    // Full-range chroma starts at 1 so that it lies evenly about 128: 1 and 255 are 127 away on
    // either side, which the factor turns into 127.5.
    const double cb = (std::clamp(Cb, video ? 16 : 1, video ? 240 : 255) - 128) * 255.0 / 254.0;
    const double cr = (std::clamp(Cr, video ? 16 : 1, video ? 240 : 255) - 128) * 255.0 / 254.0;
    const double r = y + 1.5748 * cr;
    const double g = y - 0.187324 * cb - 0.468124 * cr;
    const double b = y + 1.8556 * cb;
    const double values[] = { r, g, b };
    // The matrix can leave the byte range: video Y 235 with Cr 240 gives a red of about 412, which
    // ends as 255.
    for (int i = 0; i < 3; ++i)
        rgb[i] = int(std::clamp(std::round(values[i]), 0.0, 255.0));
}

TEST(PixelBuffer, EveryPlaneRowIsAlignedWhetherFreshOrRecycled)
{
    // GL uploads and SIMD loops rely on 64-byte rows, also over storage a pool hands back.
    for (const uint32_t format : { PixelFormat::bgra32, PixelFormat::argb32, PixelFormat::rgba32, PixelFormat::abgr32,
             PixelFormat::oneComponent8, PixelFormat::uyvy422, PixelFormat::nv12VideoRange, PixelFormat::nv12FullRange,
             PixelFormat::i420 }) {
        SCOPED_TRACE(pixelFormatName(format));
        // An odd, small size, so that alignment cannot come about by chance: seven BGRA pixels are
        // 28 bytes.
        PixelBufferPool pool({ 7, 5, format, {} });
        // The buffer of the first round is released at the end of the loop body, which lets the
        // second round get its storage. Keeping it alive would force a second allocation.
        for (int round = 0; round < 2; ++round) {
            auto made = pool.makePixelBuffer();
            ASSERT_TRUE(made);
            const auto& buffer = made.value();
            for (int p = 0; p < buffer->planeCount(); ++p) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data(p)) % 64, 0u) << "plane " << p;
                EXPECT_EQ(buffer->bytesPerRow(p) % 64, 0) << "plane " << p;
            }
            // The last row of the last plane is writable to its end.
            const auto& last = buffer->plane(buffer->planeCount() - 1);
            // For BGRA the last row starts at 4 x 64 = 256 and is written up to byte 320, padding
            // included, so the storage must cover full rows and not just pixels.
            std::fill_n(last.data + (last.height - 1) * last.bytesPerRow, last.bytesPerRow, uint8_t(0xAB));
        }
        EXPECT_EQ(pool.allocationCount(), 1) << "the second buffer reuses the first one's storage";
    }
    EXPECT_FALSE(PixelBuffer::create(4, 4, fourCharCode('y', 'u', 'v', 's'))) << "no layout for it yet";
}

TEST(PixelBuffer, PackedRowsHoldTheBytesOfTheirFormat)
{
    // A 4:2:2 frame or a mask laid out as four bytes a pixel reads past its rows or wastes them.
    struct Case {
        uint32_t format;
        int width;
        int rowBytes; // the fewest a row needs
    };
    const Case cases[] = {
        { PixelFormat::bgra32, 7, 28 },
        { PixelFormat::uyvy422, 8, 16 },
        { PixelFormat::uyvy422, 7, 16 }, // the last pixel takes a whole pair
        { PixelFormat::oneComponent8, 7, 7 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pixelFormatName(c.format) + " x " + std::to_string(c.width));
        EXPECT_EQ(minimumBytesPerRow(c.format, c.width), c.rowBytes);
        auto made = PixelBuffer::create(c.width, 3, c.format);
        ASSERT_TRUE(made);
        // Rows that create lays out itself round up to a multiple of 64: 28 gives (28 + 63) / 64 x
        // 64 = 64.
        EXPECT_EQ(made->bytesPerRow(), (c.rowBytes + 63) / 64 * 64);

        // Wrapped memory keeps the caller's row length with no rounding, so three rows of the
        // minimum size are enough.
        std::vector<uint8_t> memory(size_t(c.rowBytes) * 3);
        int released = 0;
        {
            // The callback tells the owner that the memory is no longer in use. The inner scope
            // drops the buffer so that the count can be checked after it.
            auto wrapped = PixelBuffer::wrap(c.width, 3, c.format, memory.data(), c.rowBytes, [&] { ++released; });
            ASSERT_TRUE(wrapped);
            EXPECT_EQ(wrapped->data(), memory.data());
            // One byte less than the pixels need is refused.
            EXPECT_FALSE(PixelBuffer::wrap(c.width, 3, c.format, memory.data(), c.rowBytes - 1, [] {}));
        }
        EXPECT_EQ(released, 1);
    }
}

TEST(PixelBufferConversion, Nv12ToBgraMatchesPerPixelFormulaInBothRanges)
{
    for (const uint32_t format : { PixelFormat::nv12VideoRange, PixelFormat::nv12FullRange }) {
        SCOPED_TRACE(pixelFormatName(format));
        // The format code doubles as the seed, so the two ranges run on different data.
        const auto source = randomNv12(37, 22, format, format);
        auto converted = convertToBGRA(source);
        ASSERT_TRUE(converted);
        const auto& bgra = converted.value();
        ASSERT_EQ(bgra->pixelFormat(), PixelFormat::bgra32);
        ASSERT_EQ(bgra->width(), 37);
        ASSERT_EQ(bgra->height(), 22);
        int worst = 0;
        for (int y = 0; y < 22; ++y) {
            for (int x = 0; x < 37; ++x) {
                // Cb and Cr lie side by side, one pair for two by two pixels. Column 36 reads
                // bytes 36 and 37 of its chroma row.
                const uint8_t* chroma = source->data(1) + (y / 2) * source->bytesPerRow(1) + (x / 2) * 2;
                int rgb[3];
                expectedRgb(format, source->data(0)[y * source->bytesPerRow(0) + x], chroma[0], chroma[1], rgb);
                const uint8_t* out = bgra->data() + y * bgra->bytesPerRow() + x * 4;
                // The output is in B, G, R order and rgb in R, G, B, hence the crossed indices.
                // Only the largest error is kept, and it is checked once after the loops.
                worst = std::max(
                    { worst, std::abs(out[2] - rgb[0]), std::abs(out[1] - rgb[1]), std::abs(out[0] - rgb[2]) });
                ASSERT_EQ(out[3], 255);
            }
        }
        EXPECT_LE(worst, 1);

        // The packed RGB bytes follow the same conversion.
        auto rgb = makeRGBData(*source);
        ASSERT_TRUE(rgb);
        ASSERT_EQ(rgb.value().size(), 37 * 22 * 3);
        const auto* bytes = reinterpret_cast<const uint8_t*>(rgb.value().constData());
        // Both pointers address the last pixel, column 36 of row 21. In the packed bytes that is
        // offset 813 x 3 = 2439, the final three of 2442, so row padding left in the output would
        // shift it.
        const uint8_t* firstOut = bgra->data() + 21 * bgra->bytesPerRow() + 36 * 4;
        const uint8_t* firstRgb = bytes + (21 * 37 + 36) * 3;
        EXPECT_EQ(firstRgb[0], firstOut[2]);
        EXPECT_EQ(firstRgb[1], firstOut[1]);
        EXPECT_EQ(firstRgb[2], firstOut[0]);
    }
}

TEST(PixelBufferConversion, BgraIsReturnedItselfAndOtherFormatsAreRefused)
{
    auto bgra = PixelBuffer::create(4, 4, PixelFormat::bgra32);
    auto same = convertToBGRA(bgra);
    ASSERT_TRUE(same);
    // The very same buffer comes back, not a copy, so writing to the result changes the source
    // too.
    EXPECT_EQ(same.value(), bgra);

    auto argb = PixelBuffer::create(4, 4, PixelFormat::argb32);
    auto refused = convertToBGRA(argb);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isFailure(refused.error(), CVBufferFailure::unsupportedPixelFormat));
    // The message carries the refused format's code, 32 for ARGB.
    EXPECT_EQ(refused.error().message, QStringLiteral("unsupportedPixelFormat(32)"));

    // A destination smaller than the source is refused, not overrun.
    auto small = PixelBuffer::create(2, 2, PixelFormat::bgra32);
    EXPECT_FALSE(convertToBGRA(randomNv12(4, 4, PixelFormat::nv12FullRange, 1), small));

    auto tiny = randomNv12(2, 2, PixelFormat::nv12FullRange, 2);
    auto data = makeRGBData(*tiny);
    ASSERT_TRUE(data);
    // Two by two pixels of three bytes, with no row padding.
    EXPECT_EQ(data.value().size(), 12);
    EXPECT_FALSE(makeRGBData(*bgra));
}

TEST(PixelBufferConversion, BgraToNv12RoundTripsWithinVideoRangePrecision)
{
    auto bgra = PixelBuffer::create(16, 8, PixelFormat::bgra32);
    // The view shares the buffer's memory, so setting it fills the buffer.
    cv::Mat view = matView(*bgra);
    view.setTo(cv::Scalar(40, 160, 220, 255)); // flat colour: chroma subsampling loses nothing
    auto nv12 = convertToNV12(*bgra);
    ASSERT_TRUE(nv12);
    // The range is named because the default conversion leaves video luma unstretched, as
    // expectedRgb shows. Without it the colours would not return to their full-range values.
    auto back = convertToBGRA(nv12, nullptr, YpCbCrConversionInfo::standardVideoRange());
    ASSERT_TRUE(back);
    // Column 5 of row 3, with its bytes in B, G, R order. The tolerance covers 8-bit rounding on
    // the way there and back.
    const uint8_t* p = back.value()->data() + 3 * back.value()->bytesPerRow() + 5 * 4;
    EXPECT_NEAR(p[0], 40, 2);
    EXPECT_NEAR(p[1], 160, 2);
    EXPECT_NEAR(p[2], 220, 2);
}

TEST(ManagedPixelBufferPool, RecreatesOnlyWhenGeometryChanges)
{
    ManagedPixelBufferPool managed({}, { 64, 32, PixelFormat::bgra32, {} });
    const auto first = managed.pool();
    // Same size and format as the pool has, with one more attribute that must not count as a
    // change.
    PixelBufferAttributes same { 64, 32, PixelFormat::bgra32, { { "metal", true } } };
    {
        // The scope returns the buffer to the pool before the next request. Held longer, it would
        // make the allocation count 2.
        auto buffer = managed.makePixelBuffer(same);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer.value()->width(), 64);
    }
    auto again = managed.makePixelBuffer(same);
    ASSERT_TRUE(again);
    EXPECT_EQ(managed.pool(), first) << "other attributes never re-create the pool";
    EXPECT_EQ(first->allocationCount(), 1) << "a released buffer's memory is reused";

    // Each entry differs from the one before in a single property: width from 64 to 65, then
    // height from 32 to 33, then the format. A comparison that misses one of them keeps the old
    // pool and fails here.
    const PixelBufferAttributes changes[] = {
        { 65, 32, PixelFormat::bgra32, {} },
        { 65, 33, PixelFormat::bgra32, {} },
        { 65, 33, PixelFormat::nv12FullRange, {} },
    };
    for (const auto& change : changes) {
        const auto before = managed.pool();
        auto buffer = managed.makePixelBuffer(change);
        ASSERT_TRUE(buffer);
        EXPECT_NE(managed.pool(), before);
        EXPECT_EQ(buffer.value()->pixelFormat(), *change.pixelFormat);
    }

    // No attributes against a sized pool: a new pool without geometry, which cannot make buffers.
    const auto before = managed.pool();
    // Asking without attributes still replaces the pool, even though the request itself then
    // fails.
    auto none = managed.makePixelBuffer(std::nullopt);
    EXPECT_NE(managed.pool(), before);
    ASSERT_FALSE(none);
    EXPECT_TRUE(isFailure(none.error(), CVBufferFailure::unableToCreatePixelBuffer));
}

TEST(PixelBufferUtilities, DuplicateCopiesEveryPlaneAndPutsAttributesOverAttachments)
{
    auto source = randomNv12(10, 6, PixelFormat::nv12VideoRange, 7);
    source->attachments() = { { "ColorPrimaries", "ITU_R_709_2" }, { "Field", 1 } };
    // The source's attachments are carried over first and the given attributes win on the same
    // key: Field goes from 1 to 2 while ColorPrimaries stays.
    auto copy = duplicate(*source, { { "Field", 2 } });
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->pixelFormat(), source->pixelFormat());
    EXPECT_EQ(copy->attachments().at("ColorPrimaries"), platform::PixelBufferAttachment("ITU_R_709_2"));
    EXPECT_EQ(copy->attachments().at("Field"), platform::PixelBufferAttachment(2));
    // Compared row by row with each buffer's own stride, because the two need not agree and
    // padding is not part of the picture.
    for (int p = 0; p < 2; ++p) {
        for (int row = 0; row < source->plane(p).height; ++row)
            ASSERT_EQ(0,
                std::memcmp(copy->data(p) + row * copy->bytesPerRow(p), source->data(p) + row * source->bytesPerRow(p),
                    source->plane(p).width))
                << "plane " << p;
    }
    EXPECT_NE(copy->data(0), source->data(0));
}

class ImageFiles : public testing_support::TempDirTest { };

TEST_F(ImageFiles, LoadingFailuresNameTheFile)
{
    // Plain text under an image name: the file opens, but no image is found in it.
    QFile text(path("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image at all");
    text.close();
    cv::Mat image(20, 30, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    ASSERT_TRUE(cv::imwrite(path("good.png").toStdString(), image));
    QFile good(path("good.png"));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray bytes = good.readAll();
    QFile cut(path("cut.png"));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    // The first half keeps the PNG signature, so the file is still recognised as an image and
    // fails only when its pixels are decoded.
    cut.write(bytes.left(bytes.size() / 2));
    // Closing flushes the bytes to disk; loadImage opens the file by its path and must find them
    // there.
    cut.close();

    const struct {
        const char* name;
        CGImageFailure failure;
    } cases[] = {
        { "missing.png", CGImageFailure::unableToCreateImageSource },
        { "notes.png", CGImageFailure::emptyImageSource },
        { "cut.png", CGImageFailure::unableToCreateImage },
    };
    for (const auto& c : cases) {
        auto loaded = loadImage(path(c.name));
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_TRUE(isFailure(loaded.error(), c.failure)) << c.name << ": " << loaded.error().message.toStdString();
        EXPECT_TRUE(loaded.error().message.contains(path(c.name)));
    }
    auto loaded = loadImage(path("good.png"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded.value().cols, 30);
    // The pixel is compared as four channels, so the alpha channel must survive loading.
    EXPECT_EQ(loaded.value().at<cv::Vec4b>(5, 5), cv::Vec4b(1, 2, 3, 255));
}

TEST(PixelBufferUtilities, RenderStretchesAndCropScalesTheRightRegion)
{
    // 100 x 50: left half red, right half blue (BGRA).
    cv::Mat image(50, 100, CV_8UC4, cv::Scalar(0, 0, 255, 255));
    image(cv::Rect(50, 0, 50, 50)).setTo(cv::Scalar(255, 0, 0, 255));
    // The aspect ratio is not kept: 100 x 50 becomes 64 x 64, and the edge between the colours
    // moves from column 50 to column 32. Column 10 is therefore red and column 60 blue. The
    // accessor takes the row first.
    auto square = renderToPixelBuffer(image, 64, 64);
    ASSERT_TRUE(square);
    const cv::Mat view = matView(*square);
    EXPECT_EQ(view.at<cv::Vec4b>(63, 10), cv::Vec4b(0, 0, 255, 255)) << "the image fills the whole height";
    EXPECT_EQ(view.at<cv::Vec4b>(0, 60), cv::Vec4b(255, 0, 0, 255));

    auto argb = renderToPixelBuffer(image, 0, 0, PixelFormat::argb32);
    ASSERT_TRUE(argb);
    EXPECT_EQ(matView(*argb).at<cv::Vec4b>(0, 0), cv::Vec4b(255, 255, 0, 0)) << "A, R, G, B byte order";

    auto source = renderToPixelBuffer(image);
    source->attachments().insert_or_assign("Field", 1);
    // Columns 60 to 79 and rows 10 to 29 lie wholly in the blue half, so the centre is pure blue
    // after scaling. Swapping x and y would start at column 10 and give red.
    auto crop = cropAndScalePixelBuffer(*source, 60, 10, 20, 20, 96, 96);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->attachments().at("Field"), platform::PixelBufferAttachment(1));
    EXPECT_EQ(matView(*crop).at<cv::Vec4b>(48, 48), cv::Vec4b(255, 0, 0, 255));

    // The region would end at column 110 of 100 and row 60 of 50.
    auto outside = cropAndScalePixelBufferChecked(*source, 90, 40, 20, 20, 96, 96);
    ASSERT_FALSE(outside) << "a region past the source is an error, not a read past the buffer";
}

TEST(PixelBufferUtilities, OwnedMemoryHasExactRowsAndIsFreedWithTheBuffer)
{
    // Unlike create, which would pad these rows to 64 bytes, this gives 7 x 4 = 28, as code that
    // expects tightly packed pixels needs.
    auto owned = makePixelBufferOwningMemory(7, 3);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->bytesPerRow(), 28) << "rows exactly width x 4 bytes apart";
    EXPECT_FALSE(makePixelBufferOwningMemory(7, 3, PixelFormat::oneComponent8)) << "4 bytes per pixel only";

    int released = 0;
    std::vector<uint8_t> memory(7 * 4 * 3);
    {
        auto wrapped = PixelBuffer::wrap(7, 3, PixelFormat::bgra32, memory.data(), 28, [&] { ++released; });
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->data(), memory.data());
        // This callback raises the same counter, so the final count of 1 also shows that a refused
        // wrap does not release the memory: it stays with the caller.
        EXPECT_FALSE(PixelBuffer::wrap(7, 3, PixelFormat::bgra32, memory.data(), 27, [&] { ++released; }))
            << "rows shorter than the pixels";
    }
    EXPECT_EQ(released, 1);
}

TEST(PixelBufferUtilities, AlphaInfoDecidesTheAlphaAndColourBytes)
{
    // One half-transparent pixel: B 200, G 100, R 50, A 128.
    const cv::Mat image(1, 1, CV_8UC4, cv::Scalar(200, 100, 50, 128));
    struct Case {
        uint32_t format;
        AlphaInfo alpha;
        cv::Vec4b bytes;
    };
    // The skip kinds write alpha as 255 and leave the colours alone. The premultiplied kinds scale
    // colours by 128 / 255, so 200, 100 and 50 become 100, 50 and 25 with alpha kept. Plain last
    // changes nothing. The ARGB rows hold the same values in A, R, G, B order.
    const Case cases[] = {
        { PixelFormat::bgra32, AlphaInfo::noneSkipLast, { 200, 100, 50, 255 } },
        { PixelFormat::argb32, AlphaInfo::noneSkipFirst, { 255, 50, 100, 200 } },
        { PixelFormat::bgra32, AlphaInfo::premultipliedLast, { 100, 50, 25, 128 } },
        { PixelFormat::argb32, AlphaInfo::premultipliedFirst, { 128, 25, 50, 100 } },
        { PixelFormat::bgra32, AlphaInfo::last, { 200, 100, 50, 128 } },
    };
    for (const auto& c : cases) {
        // One pixel to one pixel, so no scaling blends the values.
        auto buffer = renderToPixelBuffer(image, 1, 1, c.format, ColorSpace::deviceRGB, c.alpha);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(matView(*buffer).at<cv::Vec4b>(0, 0), c.bytes) << int(c.alpha);
    }
    auto gray = renderToPixelBuffer(image, 2, 2, PixelFormat::oneComponent8, ColorSpace::deviceGray, AlphaInfo::none);
    ASSERT_TRUE(gray);
    EXPECT_EQ(gray->width(), 2);
    EXPECT_FALSE(renderToPixelBuffer(image, 1, 1, PixelFormat::bgra32, ColorSpace::deviceGray, AlphaInfo::none))
        << "gray draws into the one-component format only";
    // The pairing holds the other way round too: the one-component format does not take an RGB
    // colour space.
    EXPECT_FALSE(renderToPixelBuffer(image, 1, 1, PixelFormat::oneComponent8, ColorSpace::deviceRGB, AlphaInfo::last));
}

} // namespace
