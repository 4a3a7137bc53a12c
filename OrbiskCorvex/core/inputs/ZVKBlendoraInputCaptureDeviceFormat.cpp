/*
 * Reduces a camera format to the figures candidates are compared by: width, aspect ratio and the
 * outer bounds of its frame rates, all worked out once at construction.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceFormat.h"

#include <algorithm>
#include <cstdio>

// The initialisers read m_format, not the moved-from parameter, which relies on m_format being
// declared first.
ZVKBlendoraInputCaptureDeviceFormat::ZVKBlendoraInputCaptureDeviceFormat(ZVKCaptureDeviceFormat format)
    : m_format(std::move(format))
    , m_width(m_format.width)
    , m_aspectRatio(m_format.height ? double(m_format.width) / m_format.height : 0)
{
    const auto& ranges = m_format.videoSupportedFrameRateRanges;
    if (ranges.empty())
        return;
    m_minFrameRate = ranges.front().minFrameRate;
    m_maxFrameRate = ranges.front().maxFrameRate;
    // Ranges of 5-15 and 24-30 give 5 and 30, so the bounds alone don't prove that 20 is
    // supported.
    for (const auto& range : ranges) {
        m_minFrameRate = std::min(m_minFrameRate, range.minFrameRate);
        m_maxFrameRate = std::max(m_maxFrameRate, range.maxFrameRate);
    }
    m_timeScale = ranges.front().minFrameDuration.timescale;
}

std::string ZVKBlendoraInputCaptureDeviceFormat::description() const
{
    char text[256];
    std::snprintf(text, sizeof text,
        "<ZVKBlendoraInputCaptureDeviceFormat: %p>\n< \nformat       : %dx%d \nwidth        : %i \naspectRatio  : %f "
        "\nminFrameRate : %f \nmaxFrameRate : %f \ntimeScale    : %i \n>",
        static_cast<const void*>(this), m_format.width, m_format.height, m_width, m_aspectRatio, m_minFrameRate,
        m_maxFrameRate, m_timeScale);
    return text;
}
