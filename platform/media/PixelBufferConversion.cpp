/*
 * Converts pixel buffers between 4:2:0 YCbCr and RGB with the BT.709 matrix in floating point. On
 * the way to RGB, a YpCbCrConversionInfo is reduced to two scale factors, forEachPixel pairs each
 * luma sample with its shared chroma, and apply writes the three channels through pointers, which
 * lets one routine serve both the BGRA and the packed RGB layouts. convertToNV12 goes the other
 * way in two passes, luma per pixel and then chroma per 2x2 block.
 */
#include "PixelBufferConversion.h"

#include "PixelBufferErrors.h"
#include "PixelBufferUtilities.h"
#include "platform/core/Logger.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
// Derived so that the three weights sum to one; equal R, G and B then give a luma of that same
// value and neutral chroma.
constexpr double kg = 1.0 - kr - kb;

// Per-pixel coefficients derived once per conversion.
struct Coefficients {
    YpCbCrConversionInfo::PixelRange range;
    double lumaScale;
    double chromaScale;
    void apply(int Y, int Cb, int Cr, uint8_t* r, uint8_t* g, uint8_t* b) const
    {
        // Clamping to the allowed range comes before the bias is removed, so stray codes outside
        // it can't stretch the result.
        const double y = (std::clamp(Y, range.ypMin, range.ypMax) - range.ypBias) * lumaScale;
        const double cb = (std::clamp(Cb, range.cbCrMin, range.cbCrMax) - range.cbCrBias) * chromaScale;
        const double cr = (std::clamp(Cr, range.cbCrMin, range.cbCrMax) - range.cbCrBias) * chromaScale;
        // Rounds and clamps as a long before narrowing, since saturated colours can land below 0
        // or above 255.
        auto toByte = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
        *r = toByte(y + 2 * (1 - kr) * cr);
        *g = toByte(y - 2 * kb * (1 - kb) / kg * cb - 2 * kr * (1 - kr) / kg * cr);
        *b = toByte(y + 2 * (1 - kb) * cb);
    }
};

Coefficients coefficients(const YpCbCrConversionInfo& info)
{
    const auto& r = info.range;
    // Luma is scaled to 0...255 and chroma to about -127.5...127.5. The standard video range gives
    // 255 / (235 - 16) = 1.164 for luma, while a range maximum of 255 with bias 0 gives 1, leaving
    // Y 16 at 16.
    return { r, 255.0 / double(r.ypRangeMax - r.ypBias), 255.0 / (2.0 * double(r.cbCrRangeMax - r.cbCrBias)) };
}

bool isBiPlanar(uint32_t format)
{
    return format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange;
}

// Calls `pixel(x, y, Y, Cb, Cr)` for every pixel of a 4:2:0 buffer.
template <class Pixel> void forEachPixel(const PixelBuffer& source, Pixel&& pixel)
{
    // The plane layout is chosen from the pixel format: bi-planar formats read plane 1, anything
    // else is read as three planes. Callers must pass a 4:2:0 buffer.
    const auto& luma = source.plane(0);
    const bool biPlanar = isBiPlanar(source.pixelFormat());
    for (int y = 0; y < source.height(); ++y) {
        const uint8_t* lumaRow = luma.data + size_t(y) * luma.bytesPerRow;
        const uint8_t* cbRow;
        const uint8_t* crRow;
        int step;
        if (biPlanar) {
            const auto& chroma = source.plane(1);
            cbRow = chroma.data + size_t(y / 2) * chroma.bytesPerRow;
            // Cb and Cr alternate in one plane, so Cr starts one byte later and both advance by 2.
            crRow = cbRow + 1;
            step = 2;
        } else {
            cbRow = source.plane(1).data + size_t(y / 2) * source.plane(1).bytesPerRow;
            crRow = source.plane(2).data + size_t(y / 2) * source.plane(2).bytesPerRow;
            step = 1;
        }
        // Halving x and y makes each 2x2 block share one chroma sample: columns 4 and 5 both read
        // chroma column 2.
        for (int x = 0; x < source.width(); ++x)
            pixel(x, y, lumaRow[x], cbRow[(x / 2) * step], crRow[(x / 2) * step]);
    }
}

const Logger& logger()
{
    static const Logger instance("PixelBuffer");
    return instance;
}

} // namespace

std::optional<YpCbCrConversionInfo> YpCbCrConversionInfo::forPixelFormat(uint32_t format)
{
    // The values are positional in PixelRange: luma bias 0, chroma bias 128, both range maxima
    // 255, then the clamping limits as max before min.
    if (format == PixelFormat::nv12FullRange)
        return YpCbCrConversionInfo { { 0, 128, 255, 255, 255, 0, 255, 1 } };
    if (format == PixelFormat::nv12VideoRange)
        return YpCbCrConversionInfo { { 0, 128, 255, 255, 235, 16, 240, 16 } };
    if (format == PixelFormat::i420)
        return standardVideoRange();
    return std::nullopt;
}

YpCbCrConversionInfo YpCbCrConversionInfo::standardVideoRange()
{
    // Unlike the NV12 video entry above, the luma bias is 16 and the range maximum 235, so Y 16
    // maps to 0 and Y 235 to 255.
    return { { 16, 128, 235, 240, 235, 16, 240, 16 } };
}

Result<PixelBufferRef> convertToBGRA(const PixelBufferRef& source, const PixelBufferRef& destination,
    const std::optional<YpCbCrConversionInfo>& conversionInfo, ManagedPixelBufferPool* pool)
{
    if (!source)
        return makeError(CVBufferFailure::unableToGetBaseAddress);
    // A given destination is left unwritten in this case, so callers must use the returned buffer,
    // not assume their own was filled.
    if (source->pixelFormat() == PixelFormat::bgra32) {
        logger().logError(QStringLiteral("Pixel buffer is already BGRA. No copy will be returned."));
        return source;
    }
    // Ranges passed by the caller take precedence over those implied by the pixel format.
    const auto info = conversionInfo ? conversionInfo : YpCbCrConversionInfo::forPixelFormat(source->pixelFormat());
    if (!info)
        return makeError(CVBufferFailure::unsupportedPixelFormat, source->pixelFormat());
    PixelBufferRef target = destination;
    if (!target && pool) {
        auto made = pool->makePixelBuffer(
            PixelBufferAttributes { source->width(), source->height(), PixelFormat::bgra32, {} });
        // A pool failure is reported as it is; there is no fallback to a fresh allocation.
        if (!made)
            return made.error();
        target = made.value();
    }
    if (!target)
        target = PixelBuffer::create(source->width(), source->height(), PixelFormat::bgra32);
    if (!target)
        return makeError(CVBufferFailure::unableToCreatePixelBuffer, CVReturn::allocationFailed);
    // A destination too small would be written past its end.
    if (target->pixelFormat() != PixelFormat::bgra32 || target->width() < source->width()
        || target->height() < source->height())
        return makeError(CVBufferFailure::unableToCreatePixelBuffer, CVReturn::invalidSize);
    const Coefficients c = coefficients(*info);
    uint8_t* base = target->data();
    const int stride = target->bytesPerRow();
    // Writes the source's area at the top left; in a larger destination the remaining pixels keep
    // their old content.
    forEachPixel(*source, [&](int x, int y, int Y, int Cb, int Cr) {
        uint8_t* out = base + size_t(y) * stride + size_t(x) * 4;
        // BGRA stores blue first, so red goes to byte 2 and blue to byte 0.
        c.apply(Y, Cb, Cr, &out[2], &out[1], &out[0]);
        out[3] = 255;
    });
    return target;
}

Result<PixelBufferRef> convertToBGRA(const PixelBuffer& source)
{
    // Every buffer is counted: the lent one gets a reference of its own for the call.
    auto borrowed = PixelBufferRef::retain(const_cast<PixelBuffer*>(&source));
    auto result = convertToBGRA(borrowed);
    // A BGRA source comes back as the very buffer that was lent. Returning it would hand the
    // caller a shared buffer instead of a copy, so it is duplicated.
    if (result && result.value() == borrowed)
        return duplicate(source);
    return result;
}

Result<QByteArray> makeRGBData(const PixelBuffer& source)
{
    if (!isBiPlanar(source.pixelFormat()))
        return makeError(CVBufferFailure::unsupportedPixelFormat, source.pixelFormat());
    // The dereference relies on the check above: both bi-planar formats have an entry in
    // forPixelFormat.
    const Coefficients c = coefficients(*YpCbCrConversionInfo::forPixelFormat(source.pixelFormat()));
    QByteArray rgb(qsizetype(source.width()) * source.height() * 3, Qt::Uninitialized);
    auto* out = reinterpret_cast<uint8_t*>(rgb.data());
    const int width = source.width();
    forEachPixel(source, [&](int x, int y, int Y, int Cb, int Cr) {
        uint8_t* p = out + (size_t(y) * width + x) * 3;
        c.apply(Y, Cb, Cr, &p[0], &p[1], &p[2]);
    });
    return rgb;
}

// Returns null both for a format other than BGRA or ARGB and for a failed allocation, so callers
// can't tell the two apart.
PixelBufferRef convertToNV12(const PixelBuffer& source)
{
    const bool argb = source.pixelFormat() == PixelFormat::argb32;
    if (source.pixelFormat() != PixelFormat::bgra32 && !argb)
        return nullptr;
    auto target = PixelBuffer::create(source.width(), source.height(), PixelFormat::nv12VideoRange);
    if (!target)
        return nullptr;
    // Byte offsets of red, green and blue within a pixel: 1, 2, 3 when alpha leads, 2, 1, 0 for
    // BGRA.
    const int ri = argb ? 1 : 2, gi = argb ? 2 : 1, bi = argb ? 3 : 0;
    const auto& luma = target->plane(0);
    const auto& chroma = target->plane(1);
    for (int y = 0; y < source.height(); ++y) {
        const uint8_t* row = source.data() + size_t(y) * source.bytesPerRow();
        for (int x = 0; x < source.width(); ++x) {
            const uint8_t* p = row + size_t(x) * 4;
            const double value = kr * p[ri] + kg * p[gi] + kb * p[bi];
            // Maps 0...255 onto 16...235: black gives 16, white 16 + 219 = 235. The weights sum to
            // one, so no clamp is needed.
            luma.data[size_t(y) * luma.bytesPerRow + x] = uint8_t(std::lround(16 + value * 219.0 / 255.0));
        }
    }
    for (int cy = 0; cy < chroma.height; ++cy) {
        for (int cx = 0; cx < chroma.width; ++cx) {
            double r = 0, g = 0, b = 0;
            int n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    // Blocks at an odd edge repeat the last column or row: at width 5, chroma
                    // column 2 samples x 4 twice rather than reading past the row.
                    const int x = std::min(cx * 2 + dx, source.width() - 1);
                    const int y = std::min(cy * 2 + dy, source.height() - 1);
                    const uint8_t* p = source.data() + size_t(y) * source.bytesPerRow() + size_t(x) * 4;
                    r += p[ri];
                    g += p[gi];
                    b += p[bi];
                    ++n;
                }
            }
            r /= n;
            g /= n;
            b /= n;
            const double luminance = kr * r + kg * g + kb * b;
            // The divisors bring both differences to -127.5...127.5. Pure blue has luminance 18.4,
            // so cb is 236.6 / 1.8556 = 127.5, which is stored as 128 + 112 = 240.
            const double cb = (b - luminance) / (2 * (1 - kb));
            const double cr = (r - luminance) / (2 * (1 - kr));
            uint8_t* out = chroma.data + size_t(cy) * chroma.bytesPerRow + size_t(cx) * 2;
            out[0] = uint8_t(std::clamp(std::lround(128 + cb * 224.0 / 255.0), 16L, 240L));
            out[1] = uint8_t(std::clamp(std::lround(128 + cr * 224.0 / 255.0), 16L, 240L));
        }
    }
    return target;
}

} // namespace platform
