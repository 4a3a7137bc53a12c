/*
 * Converts packed 4:2:2 video frames to BGRA on the CPU with lookup tables. The factory checks
 * size and weights, the constructor works out five tables of 256 fixed-point terms, and each
 * converted pixel is then just table reads, additions and one clamp per channel. The tables do not
 * change after construction; frames come from the pool member, and the source must have exactly
 * the output size because nothing is scaled.
 */
#include "OrbiskCorvex/core/inputs/ZVK2VUYToBGRAConverter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kFractionBits = 16;

int fixedPoint(double value)
{
    return int(std::lround(value * (1 << kFractionBits)));
}

std::uint8_t clampToByte(int value)
{
    // Adding half a unit before the shift rounds to nearest, and the clamp catches values outside
    // the range: luma 126 gives 110 * 255 / 219 = 128.08, stored as 128, while luma 255 gives
    // 278.3 and ends at 255.
    return std::uint8_t(std::clamp((value + (1 << (kFractionBits - 1))) >> kFractionBits, 0, 255));
}

} // namespace

std::unique_ptr<ZVK2VUYToBGRAConverter> ZVK2VUYToBGRAConverter::initWithOutputSize(platform::Size size)
{
    return initWithOutputSize(size, kITU_R_601_4);
}

std::unique_ptr<ZVK2VUYToBGRAConverter> ZVK2VUYToBGRAConverter::initWithOutputSize(
    platform::Size size, ConversionMatrix conversionMatrix)
{
    const double kg = 1 - conversionMatrix.kr - conversionMatrix.kb;
    // Written as a negated condition so that a NaN, which fails every comparison, is refused as
    // well.
    if (!(size.width >= 1 && size.height >= 1 && size.width <= 32768 && size.height <= 32768))
        return nullptr;
    if (!(conversionMatrix.kr > 0 && conversionMatrix.kb > 0 && kg > 0))
        return nullptr;
    return std::unique_ptr<ZVK2VUYToBGRAConverter>(new ZVK2VUYToBGRAConverter(size, conversionMatrix));
}

ZVK2VUYToBGRAConverter::ZVK2VUYToBGRAConverter(platform::Size size, ConversionMatrix matrix)
    : m_outputSize { std::floor(size.width), std::floor(size.height) }
{
    // Video range: luma 16-235, chroma 16-240 around 128, stretched to full-range R'G'B'.
    const double lumaScale = 255.0 / 219.0;
    const double chromaScale = 255.0 / 224.0;
    const double kg = 1 - matrix.kr - matrix.kb;
    for (int v = 0; v < 256; ++v) {
        const double luma = (v - 16) * lumaScale;
        const double chroma = (v - 128) * chromaScale;
        m_luma[std::size_t(v)] = fixedPoint(luma);
        // With the 601 weights, Cr 240 gives chroma 112 * 255 / 224 = 127.5 and adds 1.402 * 127.5
        // = 178.8 to red. Chroma 128 makes all four terms zero, which leaves grey. The green terms
        // divide by kg, hence the factory's demand that it be positive.
        m_crToRed[std::size_t(v)] = fixedPoint(2 * (1 - matrix.kr) * chroma);
        m_cbToGreen[std::size_t(v)] = fixedPoint(-2 * matrix.kb * (1 - matrix.kb) / kg * chroma);
        m_crToGreen[std::size_t(v)] = fixedPoint(-2 * matrix.kr * (1 - matrix.kr) / kg * chroma);
        m_cbToBlue[std::size_t(v)] = fixedPoint(2 * (1 - matrix.kb) * chroma);
    }
}

PixelBufferRef ZVK2VUYToBGRAConverter::retainedConvertedBuffer(const platform::PixelBuffer* source)
{
    const int width = int(m_outputSize.width);
    const int height = int(m_outputSize.height);
    if (!source || source->pixelFormat() != platform::PixelFormat::uyvy422 || source->width() != width
        || source->height() != height)
        return nullptr;
    ZVKPixelBufferAttributes attributes;
    attributes.ioSurfaceProperties = true;
    attributes.setPixelBufferWidth(std::uint64_t(width), std::uint64_t(height));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    attributes.metalCompatibility = true;
    auto destination = m_pixelBufferPoolManager.createPixelBufferWithAttributes(attributes);
    if (!destination)
        return nullptr;
    for (int y = 0; y < height; ++y) {
        // Both rows are located through their own bytesPerRow, since either buffer may pad its
        // rows.
        const std::uint8_t* in = source->baseAddress() + std::size_t(y) * std::size_t(source->bytesPerRow());
        std::uint8_t* out = destination->baseAddress() + std::size_t(y) * std::size_t(destination->bytesPerRow());
        for (int x = 0; x < width; x += 2, in += 4) {
            const int cb = in[0], cr = in[2];
            const int red = m_crToRed[std::size_t(cr)];
            const int green = m_cbToGreen[std::size_t(cb)] + m_crToGreen[std::size_t(cr)];
            const int blue = m_cbToBlue[std::size_t(cb)];
            // The pair shares its chroma; an odd width's last pair has one pixel to write.
            for (int i = 0; i < 2 && x + i < width; ++i, out += 4) {
                // Luma sits at bytes 1 and 3 of the group, between Cb at 0 and Cr at 2.
                const int luma = m_luma[in[1 + 2 * i]];
                out[0] = clampToByte(luma + blue);
                out[1] = clampToByte(luma + green);
                out[2] = clampToByte(luma + red);
                out[3] = 255;
            }
        }
    }
    return destination;
}
