#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

#include <array>
#include <memory>

// Turns packed 4:2:2 camera frames (Cb Y'0 Cr Y'1, video range) into BGRA frames of one size from
// a pool. Used from one capture thread at a time; the pool serialises itself.
class ZVK_EXPORT ZVK2VUYToBGRAConverter {
public:
    // Y'CbCr -> R'G'B' weights of a standard (Kr, Kb).
    struct ConversionMatrix {
        double kr = 0;
        double kb = 0;
    };
    static constexpr ConversionMatrix kITU_R_601_4 { 0.299, 0.114 };
    static constexpr ConversionMatrix kITU_R_709_2 { 0.2126, 0.0722 };

    // Frames are kept in a pool of this many buffers: a capture input holds at most a few.
    static constexpr std::size_t kPoolBuffersCount = 6;

    static std::unique_ptr<ZVK2VUYToBGRAConverter> initWithOutputSize(platform::Size size);
    // Null for a size that cannot make frames or weights outside (0, 1) that leave no green.
    static std::unique_ptr<ZVK2VUYToBGRAConverter> initWithOutputSize(
        platform::Size size, ConversionMatrix conversionMatrix);

    // A new BGRA frame of outputSize (alpha 255) owned by the caller; null for a missing or non-4:2:2
    // source, a source of another size (its rows would not fit), or an exhausted pool.
    PixelBufferRef retainedConvertedBuffer(const platform::PixelBuffer* source);
    platform::Size outputSize() const { return m_outputSize; }

private:
    ZVK2VUYToBGRAConverter(platform::Size size, ConversionMatrix matrix);

    platform::Size m_outputSize;
    // Fixed point (16 fractional bits) per 8-bit value: luma, and the Cr->R, Cb->G, Cr->G, Cb->B terms.
    std::array<int, 256> m_luma {};
    std::array<int, 256> m_crToRed {}, m_cbToGreen {}, m_crToGreen {}, m_cbToBlue {};
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager { kPoolBuffersCount };
};
