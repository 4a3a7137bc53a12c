#pragma once

#include "PixelBufferPool.h"
#include "platform/core/Error.h"
#include "platform/core/PixelBuffer.h"

#include <QByteArray>

#include <optional>

namespace platform {

// A 4:2:0 to RGB conversion: BT.709 matrix plus the pixel range (the order of the fields is the
// one the platform's conversion records use).
struct YpCbCrConversionInfo {
    struct PixelRange {
        int ypBias, cbCrBias, ypRangeMax, cbCrRangeMax, ypMax, ypMin, cbCrMax, cbCrMin;
    };
    PixelRange range;

    // The ranges the avatar and live-session paths were tuned with: Y' is never expanded from
    // video range, only clamped (420v: Y' 16...235, Cb/Cr 16...240; 420f: Y' 0...255, Cb/Cr 1...255).
    static std::optional<YpCbCrConversionInfo> forPixelFormat(uint32_t format);
    // Standard BT.709 video range (Y' 16...235 expanded to 0...255), for decoder output (I420).
    static YpCbCrConversionInfo standardVideoRange();
};

// A BGRA copy of a 4:2:0 buffer (420v, 420f, or I420 with the standard video range), into
// `destination` when given (at least the source's size, BGRA), else into a buffer from `pool`
// when given, else a new one. A BGRA source is returned itself (logged once per call).
// CVBuffer.Failure unsupportedPixelFormat for other formats; unableToCreatePixelBuffer when no
// destination can be made or the given one is too small.
Result<PixelBufferRef> convertToBGRA(const PixelBufferRef& source, const PixelBufferRef& destination = nullptr,
    const std::optional<YpCbCrConversionInfo>& conversionInfo = std::nullopt, ManagedPixelBufferPool* pool = nullptr);
Result<PixelBufferRef> convertToBGRA(const PixelBuffer& source);

// Packed R, G, B bytes, rows top to bottom without padding, of a 420v or 420f buffer.
Result<QByteArray> makeRGBData(const PixelBuffer& source);

// An NV12 buffer (video range) of a BGRA or 32ARGB buffer, by the standard BT.709 video-range
// matrix; used to hand screen frames to encoders.
PixelBufferRef convertToNV12(const PixelBuffer& source);

} // namespace platform
