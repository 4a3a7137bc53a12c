/*
 * Compares, hashes and prints a frame format from its width, height and four-character pixel code,
 * the same three fields in each method, so equal formats also hash and print alike.
 */
#include "OrbiskCorvex/core/pixel/ZVKFrameFormat.h"

#include <functional>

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
    // Takes the highest byte first: 0x42475241 gives 0x42, 0x47, 0x52, 0x41, which reads "BGRA".
    for (int shift = 24; shift >= 0; shift -= 8)
        code.push_back(char((m_pixelFormatType >> shift) & 0xff));
    return "<width : " + std::to_string(m_width) + ", height : " + std::to_string(m_height)
        + ", pixelFormatType : " + code + ">";
}
