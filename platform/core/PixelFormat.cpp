/*
 * Turns format codes into printable names and works out the row sizes of packed formats. The name
 * table knows many more codes than a buffer can hold. Whether a format is supported follows from
 * bytesPerPixel, where 0 marks one that is not packed, and from the planar codes that
 * isSupportedPixelFormat adds.
 */
#include "PixelFormat.h"

#include <array>
#include <utility>

namespace platform {

namespace {

// The array type admits only literals of four characters and the terminator; another length does
// not compile.
constexpr uint32_t code(const char (&text)[5])
{
    return fourCharCode(text[0], text[1], text[2], text[3]);
}

// The size must match the entries. One entry too many does not compile, but one too few leaves a
// pair with code 0 and a null name, which pixelFormatName would find for format 0 and append to a
// string. The order of entries does not matter, as the search goes through them one by one.
constexpr std::array<std::pair<uint32_t, const char*>, 53> names { {
    { 1, "1Monochrome" },
    { 2, "2Indexed" },
    { 4, "4Indexed" },
    { 8, "8Indexed" },
    { 16, "16BE555" },
    { 24, "24RGB" },
    { 32, "32ARGB" },
    { 33, "1IndexedGray_WhiteIsZero" },
    { 34, "2IndexedGray_WhiteIsZero" },
    { 36, "4IndexedGray_WhiteIsZero" },
    { 40, "8IndexedGray_WhiteIsZero" },
    { code("24BG"), "24BGR" },
    { code("2C08"), "TwoComponent8" },
    { code("2C0f"), "TwoComponent32Float" },
    { code("2C0h"), "TwoComponent16Half" },
    { code("2vuy"), "422YpCbCr8" },
    { code("420f"), "420YpCbCr8BiPlanarFullRange" },
    { code("420v"), "420YpCbCr8BiPlanarVideoRange" },
    { code("5551"), "16LE5551" },
    { code("ABGR"), "32ABGR" },
    { code("B565"), "16BE565" },
    { code("BGRA"), "32BGRA" },
    { code("L008"), "OneComponent8" },
    { code("L00f"), "OneComponent32Float" },
    { code("L00h"), "OneComponent16Half" },
    { code("L555"), "16LE555" },
    { code("L565"), "16LE565" },
    { code("R10k"), "30RGB" },
    { code("RGBA"), "32RGBA" },
    { code("RGfA"), "128RGBAFloat" },
    { code("RGhA"), "64RGBAHalf" },
    { code("a2vy"), "422YpCbCr_4A_8BiPlanar" },
    { code("b16g"), "16Gray" },
    { code("b32a"), "32AlphaGray" },
    { code("b48r"), "48RGB" },
    { code("b64a"), "64ARGB" },
    { code("bgg4"), "14Bayer_BGGR" },
    { code("f420"), "420YpCbCr8PlanarFullRange" },
    { code("gbr4"), "14Bayer_GBRG" },
    { code("grb4"), "14Bayer_GRBG" },
    { code("r408"), "4444YpCbCrA8R" },
    { code("rgg4"), "14Bayer_RGGB" },
    { code("v210"), "422YpCbCr10" },
    { code("v216"), "422YpCbCr16" },
    { code("v308"), "444YpCbCr8" },
    { code("v408"), "4444YpCbCrA8" },
    { code("v410"), "444YpCbCr10" },
    { code("w30r"), "30RGBLEPackedWideGamut" },
    { code("y408"), "4444AYpCbCr8" },
    { code("y416"), "4444AYpCbCr16" },
    { code("y420"), "420YpCbCr8Planar" },
    { code("yuvf"), "422YpCbCr8FullRange" },
    { code("yuvs"), "422YpCbCr8_yuvs" },
} };

} // namespace

std::string pixelFormatName(uint32_t format)
{
    for (const auto& [value, suffix] : names) {
        if (value == format)
            return std::string("kCVPixelFormatType_") + suffix;
    }
    return "UNKNOWN: " + std::to_string(format);
}

int bytesPerPixel(uint32_t format)
{
    switch (format) {
    case PixelFormat::bgra32:
    case PixelFormat::argb32:
    case PixelFormat::rgba32:
    case PixelFormat::abgr32:
        return 4;
    case PixelFormat::uyvy422:
        return 2;
    case PixelFormat::oneComponent8:
        return 1;
    // Planar formats end here along with unknown codes; callers that must tell them apart compare
    // the code itself.
    default:
        return 0;
    }
}

int minimumBytesPerRow(uint32_t format, int width)
{
    // A width of 5 takes three pairs, so 12 bytes, where 5 times 2 would give 10 and cut the last
    // pair short.
    if (format == PixelFormat::uyvy422)
        return (width + 1) / 2 * 4;
    // Plain int arithmetic: the width must be bounded beforehand, as PixelBuffer does before it
    // calls this.
    return bytesPerPixel(format) * width;
}

bool isSupportedPixelFormat(uint32_t format)
{
    return bytesPerPixel(format) > 0 || format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange
        || format == PixelFormat::i420;
}

} // namespace platform
