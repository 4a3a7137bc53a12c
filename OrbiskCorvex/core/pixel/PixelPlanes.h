#pragma once

#include "platform/core/PixelBuffer.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pixeltransfer {

// Planar 4:2:2 Y'CbCr (video range): what packed 4:2:2 frames are scaled in. Never a buffer's format.
inline constexpr std::uint32_t kPlanar422WorkingFormat = platform::fourCharCode('P', '4', '2', '2');

// How the transfer reads and writes a format: packed 32-bit RGB with the byte offset of each
// component, Y'CbCr in one of four layouts, or one plane of full-range luma alone ('L008').
struct PixelLayout {
    enum class Kind { unsupported, rgb32, ycbcr, luma };
    enum class Ycbcr { nv12, i420, uyvy, planar422 };
    Kind kind = Kind::unsupported;
    int red = 0, green = 0, blue = 0, alpha = 0;
    Ycbcr ycbcr = Ycbcr::nv12;
    bool fullRange = false;
    // 4:2:0: one chroma row for two rows of pixels.
    bool chromaHalfHeight = false;

    static PixelLayout of(std::uint32_t format);
};

// A rectangle of pixels of one format as plane pointers and row lengths: a region of a pixel
// buffer, or working memory of its own. Chroma planes start at the chroma sample of the
// rectangle's origin, so Y'CbCr regions start on even coordinates.
struct PixelPlanes {
    std::uint32_t format = 0;
    int width = 0;
    int height = 0;
    std::array<std::uint8_t*, 3> data {};
    std::array<int, 3> bytesPerRow {};

    // Null data when the format is not one the transfer handles or the region is not inside.
    static PixelPlanes region(const platform::PixelBuffer& buffer, int x, int y, int width, int height);
    static PixelPlanes whole(const platform::PixelBuffer& buffer)
    {
        return region(buffer, 0, 0, buffer.width(), buffer.height());
    }
    // Working memory of that format and size (left unfilled).
    static PixelPlanes allocate(std::uint32_t format, int width, int height);

    bool isValid() const { return data[0] != nullptr; }
    int planeCount() const;
    // Samples (not bytes) of plane `index` across and down: chroma planes are half as wide.
    int planeWidth(int index) const;
    int planeHeight(int index) const;
    // Interleaved components per sample of plane `index` (packed RGB 4, NV12 chroma 2).
    int planeComponents(int index) const;

    PixelPlanes() = default;
    PixelPlanes(PixelPlanes&&) = default;
    PixelPlanes& operator=(PixelPlanes&&) = default;
    PixelPlanes(const PixelPlanes&) = delete;
    PixelPlanes& operator=(const PixelPlanes&) = delete;

private:
    std::vector<std::uint8_t> m_storage;
};

// Black: opaque for RGB, Y' at the range's black and neutral chroma for Y'CbCr, 0 for luma.
void fillBlack(const PixelPlanes& planes);

} // namespace pixeltransfer
