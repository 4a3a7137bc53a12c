// Every format pair of the pixel transfer session, both ways and in both ranges, against swscale
// set up as the reference: exact BT.601/BT.709 coefficients, the frames' ranges, full chroma
// interpolation and accurate rounding.
#include "OrbiskCorvex/core/pixel/ZVKPixelTransferSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using platform::PixelBuffer;
using platform::Ref;

struct FormatCase {
    std::uint32_t format;
    const char* name;
    AVPixelFormat av;
    bool fullRange;
};

const FormatCase kFormats[] = {
    { kZVKPixelFormat32BGRA, "BGRA", AV_PIX_FMT_BGRA, true },
    { kZVKPixelFormat32RGBA, "RGBA", AV_PIX_FMT_RGBA, true },
    { kZVKPixelFormat32ARGB, "ARGB", AV_PIX_FMT_ARGB, true },
    { kZVKPixelFormat32ABGR, "ABGR", AV_PIX_FMT_ABGR, true },
    { kZVKPixelFormat420BiPlanarVideoRange, "420v", AV_PIX_FMT_NV12, false },
    { kZVKPixelFormat420BiPlanarFullRange, "420f", AV_PIX_FMT_NV12, true },
    { kZVKPixelFormat420Planar, "y420", AV_PIX_FMT_YUV420P, false },
    { kZVKPixelFormat422, "2vuy", AV_PIX_FMT_UYVY422, false },
    { kZVKPixelFormatOneComponent8, "L008", AV_PIX_FMT_GRAY8, true },
};

const FormatCase& formatCase(std::uint32_t format)
{
    return *std::find_if(std::begin(kFormats), std::end(kFormats), [&](const auto& f) { return f.format == format; });
}

bool isRgb(std::uint32_t format)
{
    return platform::bytesPerPixel(format) == 4;
}

// swscale from one buffer into another of any size, with the formats' ranges and one matrix.
// The ranges are set before the context is initialised: its unscaled shortcuts are chosen
// then, and some of them ignore ranges set later.
void swsConvert(const PixelBuffer& source, PixelBuffer& destination, int colorspace = SWS_CS_ITU601)
{
    const auto& from = formatCase(source.pixelFormat());
    const auto& to = formatCase(destination.pixelFormat());
    SwsContext* context = sws_alloc_context();
    ASSERT_NE(context, nullptr);
    av_opt_set_int(context, "srcw", source.width(), 0);
    av_opt_set_int(context, "srch", source.height(), 0);
    av_opt_set_int(context, "src_format", from.av, 0);
    av_opt_set_int(context, "src_range", from.fullRange && !isRgb(from.format), 0);
    av_opt_set_int(context, "dstw", destination.width(), 0);
    av_opt_set_int(context, "dsth", destination.height(), 0);
    av_opt_set_int(context, "dst_format", to.av, 0);
    av_opt_set_int(context, "dst_range", to.fullRange && !isRgb(to.format), 0);
    av_opt_set_int(context, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
    ASSERT_GE(sws_init_context(context, nullptr, nullptr), 0);
    const int* coefficients = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(context, coefficients, from.fullRange && !isRgb(from.format), coefficients,
        to.fullRange && !isRgb(to.format), 0, 1 << 16, 1 << 16);
    const std::uint8_t* sourcePlanes[4] = {};
    int sourceStrides[4] = {};
    std::uint8_t* destinationPlanes[4] = {};
    int destinationStrides[4] = {};
    for (int i = 0; i < source.planeCount(); ++i) {
        sourcePlanes[i] = source.data(i);
        sourceStrides[i] = source.bytesPerRow(i);
    }
    for (int i = 0; i < destination.planeCount(); ++i) {
        destinationPlanes[i] = destination.data(i);
        destinationStrides[i] = destination.bytesPerRow(i);
    }
    sws_scale(context, sourcePlanes, sourceStrides, 0, source.height(), destinationPlanes, destinationStrides);
    sws_freeContext(context);
}

// A smooth picture with every component changing (and alpha, for the RGB orders), made in
// BGRA and turned into `format` by the reference.
Ref<PixelBuffer> picture(std::uint32_t format, int width, int height)
{
    auto bgra = PixelBuffer::create(width, height, kZVKPixelFormat32BGRA);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bgra->baseAddress() + y * bgra->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = std::uint8_t(40 + 150 * x / width);
            row[x * 4 + 1] = std::uint8_t(30 + 180 * y / height);
            row[x * 4 + 2] = std::uint8_t(220 - 160 * (x + y) / (width + height));
            row[x * 4 + 3] = std::uint8_t(90 + 160 * (width - x) / width);
        }
    }
    if (format == kZVKPixelFormat32BGRA)
        return bgra;
    auto converted = PixelBuffer::create(width, height, format);
    swsConvert(*bgra, *converted);
    return converted;
}

// Bytes of each row of plane `index` that hold samples. swscale leaves the half pair at the end
// of an odd packed 4:2:2 row unwritten: that pair is not compared.
int rowBytes(const PixelBuffer& buffer, int index)
{
    if (buffer.pixelFormat() == kZVKPixelFormat422)
        return buffer.width() / 2 * 4;
    if (buffer.planeCount() == 1)
        return platform::minimumBytesPerRow(buffer.pixelFormat(), buffer.width());
    return buffer.plane(index).width * (buffer.pixelFormat() == kZVKPixelFormat420Planar ? 1 : (index ? 2 : 1));
}

struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference compare(const PixelBuffer& actual, const PixelBuffer& expected)
{
    Difference difference;
    long total = 0, count = 0;
    for (int plane = 0; plane < actual.planeCount(); ++plane) {
        for (int y = 0; y < actual.plane(plane).height; ++y) {
            const std::uint8_t* a = actual.data(plane) + y * actual.bytesPerRow(plane);
            const std::uint8_t* e = expected.data(plane) + y * expected.bytesPerRow(plane);
            for (int i = 0; i < rowBytes(actual, plane); ++i) {
                const int d = std::abs(int(a[i]) - int(e[i]));
                difference.largest = std::max(difference.largest, d);
                total += d;
                ++count;
            }
        }
    }
    difference.mean = count ? double(total) / double(count) : 0;
    return difference;
}

TEST(ZVKPixelTransferSessionConversion, EveryPairBothWaysMatchesSwscale)
{
    const int width = 96, height = 64;
    // swscale puts 4:2:0 chroma on the odd rows rather than midway between two rows: on this
    // picture that alone makes up to 4 levels. Scaled pictures differ a little more, their
    // filters not being the same. A wrong range, matrix, order or plane is tens of levels off.
    struct Size {
        int width, height;
        int largest;
    };
    const Size sizes[] = { { width, height, 4 }, { 57, 37, 6 }, { 150, 100, 4 } };
    for (const auto& from : kFormats) {
        auto source = picture(from.format, width, height);
        for (const auto& to : kFormats) {
            for (const Size& size : sizes) {
                SCOPED_TRACE(std::string(from.name) + " -> " + to.name + " at " + std::to_string(size.width) + "x"
                    + std::to_string(size.height));
                auto session = ZVKPixelTransferSession::newWithDestinationFormat(
                    ZVKFrameFormat::newWithWidth(size.width, size.height, to.format), 0);
                ZVKErrorRef error;
                auto converted = session->newPixelBufferWithPixelBuffer(source.get(), &error);
                ASSERT_TRUE(converted) << (error ? error->localizedDescription().value_or("") : "");
                EXPECT_EQ(converted->pixelFormat(), to.format);
                ASSERT_EQ(converted->width(), size.width);
                ASSERT_EQ(converted->height(), size.height);
                // A frame of the format and size is copied as it is.
                auto expected = source;
                if (from.format != to.format || size.width != width || size.height != height) {
                    expected = PixelBuffer::create(size.width, size.height, to.format);
                    // swscale's unscaled copy of grey into '420f' writes the luma alone: the
                    // chroma it leaves is made neutral beforehand.
                    for (int plane = 1; from.format == kZVKPixelFormatOneComponent8 && plane < expected->planeCount();
                         ++plane) {
                        const auto& chroma = expected->plane(plane);
                        std::fill_n(chroma.data, chroma.bytesPerRow * chroma.height, std::uint8_t(128));
                    }
                    swsConvert(*source, *expected);
                }
                const Difference difference = compare(*converted, *expected);
                EXPECT_LE(difference.largest, size.largest);
                EXPECT_LT(difference.mean, 1.25);
            }
        }
    }
}

} // namespace
