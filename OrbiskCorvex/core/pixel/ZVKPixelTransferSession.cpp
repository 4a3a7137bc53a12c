#include "OrbiskCorvex/core/pixel/ZVKPixelTransferSession.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

const char kZVKPixelTransferSessionErrorDomain[] = "ZVKPixelTransferSessionErrorDomain";

namespace {

// Status of a transfer the converter cannot do (the pixel transfer layer's "not supported").
constexpr std::int64_t kTransferNotSupported = -12905;
// Status of a buffer that cannot be made in a format.
constexpr std::int32_t kInvalidPixelFormat = -6680;

AVPixelFormat avFormat(std::uint32_t format)
{
    switch (format) {
    case kZVKPixelFormat32BGRA:
        return AV_PIX_FMT_BGRA;
    case kZVKPixelFormat32RGBA:
        return AV_PIX_FMT_RGBA;
    case kZVKPixelFormat32ARGB:
        return AV_PIX_FMT_ARGB;
    case kZVKPixelFormat32ABGR:
        return AV_PIX_FMT_ABGR;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// Black in each format: opaque for letterbox bars.
void fillBlack(platform::PixelBuffer& buffer)
{
    const std::uint32_t format = buffer.pixelFormat();
    std::uint8_t pixel[4] = { 0, 0, 0, 0 };
    if (format == kZVKPixelFormat32BGRA || format == kZVKPixelFormat32RGBA)
        pixel[3] = 255;
    else
        pixel[0] = 255;
    for (int y = 0; y < buffer.height(); ++y) {
        std::uint8_t* row = buffer.baseAddress() + y * buffer.bytesPerRow();
        for (int x = 0; x < buffer.width(); ++x)
            std::memcpy(row + x * 4, pixel, 4);
    }
}

} // namespace

std::shared_ptr<const ZVKFrameFormat> ZVKFrameFormat::newWithWidth(
    std::uint16_t width, std::uint16_t height, std::uint32_t pixelFormatType)
{
    return std::make_shared<const ZVKFrameFormat>(width, height, pixelFormatType);
}

bool ZVKFrameFormat::isEqualToFormat(const ZVKFrameFormat* other) const
{
    return other && other->m_width == m_width && other->m_height == m_height
        && other->m_pixelFormatType == m_pixelFormatType;
}

std::size_t ZVKFrameFormat::hash() const
{
    return std::hash<std::uint64_t>()(m_width) ^ std::hash<std::uint64_t>()(m_height)
        ^ std::hash<std::uint64_t>()(m_pixelFormatType);
}

std::string ZVKFrameFormat::description() const
{
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8)
        code.push_back(char((m_pixelFormatType >> shift) & 0xff));
    return "<width : " + std::to_string(m_width) + ", height : " + std::to_string(m_height)
        + ", pixelFormatType : " + code + ">";
}

std::shared_ptr<ZVKPixelTransferSession> ZVKPixelTransferSession::newWithDestinationFormat(
    std::shared_ptr<const ZVKFrameFormat> format, std::int64_t scalingMode)
{
    if (!format)
        return nullptr;
    std::shared_ptr<ZVKPixelTransferSession> session(new ZVKPixelTransferSession());
    session->m_format = std::move(format);
    session->m_scalingMode = scalingMode >= 0 && scalingMode <= 3 ? scalingMode : 0;
    return session;
}

ZVKPixelTransferSession::~ZVKPixelTransferSession()
{
    sws_freeContext(m_scaler);
}

ZVKErrorRef ZVKPixelTransferSession::errorWithCode(std::int64_t code, const std::string& detail)
{
    static const std::map<std::int64_t, std::string> texts { { 0, "Success" }, { 1, "Message Port Send Timeout" },
        { 2, "Message Port Receive Timeout" }, { 3, "Message Port Is Invalid" } };
    auto it = texts.find(code);
    return std::make_shared<const ZVKError>(
        kZVKPixelTransferSessionErrorDomain, code, (it == texts.end() ? std::string() : it->second) + detail);
}

bool ZVKPixelTransferSession::isConversionRequiredForPixelBuffer(const platform::PixelBuffer* buffer) const
{
    return !buffer || buffer->width() != m_format->width() || buffer->height() != m_format->height()
        || buffer->pixelFormat() != m_format->pixelFormatType();
}

platform::Ref<platform::PixelBuffer> ZVKPixelTransferSession::newPixelBufferWithPixelBuffer(
    platform::PixelBuffer* source, ZVKErrorRef* error)
{
    auto fail = [&](std::int64_t code, const std::string& detail) {
        if (error)
            *error = errorWithCode(code, detail);
        return platform::Ref<platform::PixelBuffer>();
    };
    if (!source)
        return fail(1, " (CoreVideo Error: " + std::to_string(-6661));
    const AVPixelFormat destinationFormat = avFormat(m_format->pixelFormatType());
    platform::Ref<platform::PixelBuffer> destination;
    if (destinationFormat != AV_PIX_FMT_NONE)
        destination = platform::PixelBuffer::create(m_format->width(), m_format->height(), m_format->pixelFormatType());
    if (!destination)
        return fail(2,
            " (CoreVideo Error: " + std::to_string(destinationFormat == AV_PIX_FMT_NONE ? kInvalidPixelFormat : -6662));
    const AVPixelFormat sourceFormat = avFormat(source->pixelFormat());
    if (sourceFormat == AV_PIX_FMT_NONE)
        return fail(kTransferNotSupported, " (VideoToolbox Error: " + std::to_string(kTransferNotSupported));

    // Destination rectangle: the whole frame, or the fitted one for letterbox.
    int x = 0, y = 0, width = m_format->width(), height = m_format->height();
    if (m_scalingMode == 2) {
        const double scale = std::min(double(width) / source->width(), double(height) / source->height());
        const int fittedWidth = std::max(1, int(source->width() * scale + 0.5));
        const int fittedHeight = std::max(1, int(source->height() * scale + 0.5));
        x = (width - fittedWidth) / 2;
        y = (height - fittedHeight) / 2;
        width = fittedWidth;
        height = fittedHeight;
        if (width != m_format->width() || height != m_format->height())
            fillBlack(*destination);
    }
    m_scaler = sws_getCachedContext(m_scaler, source->width(), source->height(), sourceFormat, width, height,
        destinationFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler)
        return fail(kTransferNotSupported, " (VideoToolbox Error: " + std::to_string(kTransferNotSupported));
    const std::uint8_t* sourcePlanes[] = { source->baseAddress() };
    const int sourceStrides[] = { int(source->bytesPerRow()) };
    std::uint8_t* destinationPlanes[] = { destination->baseAddress() + y * destination->bytesPerRow() + x * 4 };
    const int destinationStrides[] = { int(destination->bytesPerRow()) };
    if (sws_scale(m_scaler, sourcePlanes, sourceStrides, 0, source->height(), destinationPlanes, destinationStrides)
        != height)
        return fail(kTransferNotSupported, " (VideoToolbox Error: " + std::to_string(kTransferNotSupported));
    return destination;
}
