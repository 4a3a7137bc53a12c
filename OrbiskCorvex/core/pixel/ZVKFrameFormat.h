/*
 * Describes a frame by size and four-character pixel code, in an object that is shared as a
 * pointer to const and has no setters. Holders can therefore keep one format and compare others
 * against it without copying or locking. The constants give the codes that such a format can be
 * built with, though the constructor accepts other values and zero sizes unchecked.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/PixelFormat.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <memory>
#include <string>

// Four-character codes of the formats frames are converted between: the packed 32-bit orders,
// the Y'CbCr formats pixel buffers hold and luma alone.
inline constexpr std::uint32_t kZVKPixelFormat32ARGB = platform::PixelFormat::argb32;
inline constexpr std::uint32_t kZVKPixelFormat32BGRA = platform::PixelFormat::bgra32;
inline constexpr std::uint32_t kZVKPixelFormat32RGBA = platform::PixelFormat::rgba32;
inline constexpr std::uint32_t kZVKPixelFormat32ABGR = platform::PixelFormat::abgr32;
inline constexpr std::uint32_t kZVKPixelFormat420BiPlanarVideoRange = platform::PixelFormat::nv12VideoRange;
inline constexpr std::uint32_t kZVKPixelFormat420BiPlanarFullRange = platform::PixelFormat::nv12FullRange;
inline constexpr std::uint32_t kZVKPixelFormat420Planar = platform::PixelFormat::i420;
inline constexpr std::uint32_t kZVKPixelFormat422 = platform::PixelFormat::uyvy422;
inline constexpr std::uint32_t kZVKPixelFormatOneComponent8 = platform::PixelFormat::oneComponent8;

// An immutable frame format: size and pixel format.
class ZVK_EXPORT ZVKFrameFormat {
public:
    static std::shared_ptr<const ZVKFrameFormat> newWithWidth(
        std::uint16_t width, std::uint16_t height, std::uint32_t pixelFormatType);
    ZVKFrameFormat(std::uint16_t width, std::uint16_t height, std::uint32_t pixelFormatType)
        : m_width(width)
        , m_height(height)
        , m_pixelFormatType(pixelFormatType)
    {
    }
    std::uint16_t width() const { return m_width; }
    std::uint16_t height() const { return m_height; }
    std::uint32_t pixelFormatType() const { return m_pixelFormatType; }
    // Widens to double without loss, as 16-bit values are exact there.
    platform::Size size() const { return { double(m_width), double(m_height) }; }
    // Compares values, not pointers; null is unequal to every format.
    bool isEqualToFormat(const ZVKFrameFormat* other) const;
    // Different formats may share a hash, so a match must be confirmed with isEqualToFormat.
    std::size_t hash() const;
    // "<width : 1280, height : 720, pixelFormatType : BGRA>"
    std::string description() const;

private:
    std::uint16_t m_width;
    std::uint16_t m_height;
    std::uint32_t m_pixelFormatType;
};
