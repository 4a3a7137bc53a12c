#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <memory>
#include <string>

ZVK_EXPORT extern const char kZVKPixelTransferSessionErrorDomain[]; // "ZVKPixelTransferSessionErrorDomain"

// Four-character codes of the packed 32-bit formats the engine converts between.
inline constexpr std::uint32_t kZVKPixelFormat32ARGB = 0x00000020;
inline constexpr std::uint32_t kZVKPixelFormat32BGRA = 0x42475241; // 'BGRA'
inline constexpr std::uint32_t kZVKPixelFormat32RGBA = 0x52474241; // 'RGBA'
inline constexpr std::uint32_t kZVKPixelFormat32ABGR = 0x41424752; // 'ABGR'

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
    platform::Size size() const { return { double(m_width), double(m_height) }; }
    bool isEqualToFormat(const ZVKFrameFormat* other) const;
    std::size_t hash() const;
    // "<width : 1280, height : 720, pixelFormatType : BGRA>"
    std::string description() const;

private:
    std::uint16_t m_width;
    std::uint16_t m_height;
    std::uint32_t m_pixelFormatType;
};

// Scales and converts frames into one destination format (swscale). Scaling modes: 0 normal
// (stretch), 1 crop to the clean aperture, 2 letterbox (fit, black bars), 3 trim; frames
// carry no clean aperture, so 1 and 3 stretch like 0; anything else is 0.
class ZVK_EXPORT ZVKPixelTransferSession {
public:
    static std::shared_ptr<ZVKPixelTransferSession> newWithDestinationFormat(
        std::shared_ptr<const ZVKFrameFormat> format, std::int64_t scalingMode);
    ~ZVKPixelTransferSession();

    platform::Ref<platform::PixelBuffer> newPixelBufferWithPixelBuffer(
        platform::PixelBuffer* source, ZVKErrorRef* error);
    platform::Ref<platform::PixelBuffer> newPixelBufferWithPixelBuffer(platform::PixelBuffer* source)
    {
        return newPixelBufferWithPixelBuffer(source, nullptr);
    }
    bool isConversionRequiredForPixelBuffer(const platform::PixelBuffer* buffer) const;

    const std::shared_ptr<const ZVKFrameFormat>& format() const { return m_format; }
    std::int64_t scalingMode() const { return m_scalingMode; }

    static ZVKErrorRef errorWithCode(std::int64_t code, const std::string& detail);

private:
    ZVKPixelTransferSession() = default;
    std::shared_ptr<const ZVKFrameFormat> m_format;
    std::int64_t m_scalingMode = 0;
    struct SwsContext* m_scaler = nullptr;
};
