#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t fourCharCode(char a, char b, char c, char d)
{
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8)
        | uint32_t(uint8_t(d));
}

// Pixel formats by their four-character codes, so that names and stored values keep the codes
// other components use. The ones pixel buffers can hold are listed here.
namespace PixelFormat {
constexpr uint32_t bgra32 = fourCharCode('B', 'G', 'R', 'A');
constexpr uint32_t argb32 = 32;
constexpr uint32_t rgba32 = fourCharCode('R', 'G', 'B', 'A');
constexpr uint32_t abgr32 = fourCharCode('A', 'B', 'G', 'R');
constexpr uint32_t oneComponent8 = fourCharCode('L', '0', '0', '8');
// Packed 4:2:2, Cb Y'0 Cr Y'1 (what cameras give as UYVY).
constexpr uint32_t uyvy422 = fourCharCode('2', 'v', 'u', 'y');
constexpr uint32_t nv12VideoRange = fourCharCode('4', '2', '0', 'v');
constexpr uint32_t nv12FullRange = fourCharCode('4', '2', '0', 'f');
constexpr uint32_t i420 = fourCharCode('y', '4', '2', '0');
} // namespace PixelFormat

// The engine libraries' name for the default format.
inline constexpr uint32_t kPixelFormat32BGRA = PixelFormat::bgra32;

// "kCVPixelFormatType_<suffix>" for the known codes, "UNKNOWN: <decimal code>" otherwise.
std::string pixelFormatName(uint32_t code);

// Bytes per pixel of a packed format (4 for the 32-bit orders, 2 for 4:2:2, 1 for one-component);
// 0 for planar and unknown ones.
int bytesPerPixel(uint32_t format);
// The fewest bytes a row of a packed format holds: 4:2:2 stores pixels in pairs, so an odd width
// takes a whole pair. 0 for planar and unknown formats.
int minimumBytesPerRow(uint32_t format, int width);
bool isSupportedPixelFormat(uint32_t format);

} // namespace platform
