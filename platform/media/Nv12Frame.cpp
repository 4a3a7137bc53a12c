/*
 * Turns a bi-planar 4:2:0 frame into packed RGB with integer arithmetic. makeRGBData first proves
 * that both planes hold the bytes it will read, then takes the multipliers for the frame's range
 * from coefficients and passes each weighted sum through clampToByte. Nothing is kept between
 * calls.
 */
#include "Nv12Frame.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

// BT.709 YCbCr to RGB in 16.16 fixed point, per range.
struct Coefficients {
    int lumaOffset;
    int lumaScale; // 65536 * 255 / luma span
    int crToR;
    int cbToG;
    int crToG;
    int cbToB;
};

constexpr Coefficients coefficients(Nv12Frame::Range range)
{
    // Chroma spans 224 levels in video range, 255 in full range; luma 219 or 255.
    const double lumaSpan = range == Nv12Frame::Range::video ? 219.0 : 255.0;
    const double chromaSpan = range == Nv12Frame::Range::video ? 224.0 : 255.0;
    const double unit = 65536.0 * 255.0;
    // Adding 0.5 before the cast rounds to nearest: video luma gives 65536 * 255 / 219 = 76309.04,
    // stored as 76309, so Y 235 becomes 219 * 76309 and comes out as 255.
    return {
        range == Nv12Frame::Range::video ? 16 : 0,
        int(unit / lumaSpan + 0.5),
        int(unit * 1.5748 / chromaSpan + 0.5),
        int(unit * 0.1873 / chromaSpan + 0.5),
        int(unit * 0.4681 / chromaSpan + 0.5),
        int(unit * 1.8556 / chromaSpan + 0.5),
    };
}

inline uint8_t clampToByte(int fixed)
{
    // 32768 is one half in 16.16, so the shift rounds instead of flooring. Sums outside 0...255
    // are normal for saturated chroma and must be clamped before the narrowing cast.
    return uint8_t(std::clamp((fixed + 32768) >> 16, 0, 255));
}

} // namespace

std::optional<QByteArray> makeRGBData(const Nv12Frame& frame)
{
    if (frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    // Odd sizes round up: a width of 5 needs 3 Cb/Cr pairs, 6 bytes a row.
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = (frame.height + 1) / 2;
    if (frame.lumaStride < frame.width || frame.chromaStride < chromaWidth * 2)
        return std::nullopt;
    // The last row may end without its stride padding, so it counts by its used bytes alone. The
    // products are 64-bit so that large strides can't overflow int.
    if (qint64(frame.luma.size()) < qint64(frame.lumaStride) * (frame.height - 1) + frame.width
        || qint64(frame.chroma.size()) < qint64(frame.chromaStride) * (chromaHeight - 1) + chromaWidth * 2)
        return std::nullopt;

    const Coefficients c = coefficients(frame.range);
    QByteArray rgb(qsizetype(frame.width) * frame.height * 3, Qt::Uninitialized);
    auto* out = reinterpret_cast<uint8_t*>(rgb.data());
    const auto* lumaBase = reinterpret_cast<const uint8_t*>(frame.luma.constData());
    const auto* chromaBase = reinterpret_cast<const uint8_t*>(frame.chroma.constData());
    for (int y = 0; y < frame.height; ++y) {
        const uint8_t* lumaRow = lumaBase + qsizetype(y) * frame.lumaStride;
        const uint8_t* chromaRow = chromaBase + qsizetype(y / 2) * frame.chromaStride;
        for (int x = 0; x < frame.width; ++x) {
            const int luma = (int(lumaRow[x]) - c.lumaOffset) * c.lumaScale;
            const int cb = int(chromaRow[(x / 2) * 2]) - 128;
            const int cr = int(chromaRow[(x / 2) * 2 + 1]) - 128;
            *out++ = clampToByte(luma + c.crToR * cr);
            *out++ = clampToByte(luma - c.cbToG * cb - c.crToG * cr);
            *out++ = clampToByte(luma + c.cbToB * cb);
        }
    }
    return rgb;
}

} // namespace platform
