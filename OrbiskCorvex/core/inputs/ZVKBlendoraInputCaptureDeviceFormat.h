#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKCaptureDevice.h"

#include <cstdint>
#include <string>

// One candidate camera format while a capture-device input chooses one.
class ZVK_EXPORT ZVKBlendoraInputCaptureDeviceFormat {
public:
    explicit ZVKBlendoraInputCaptureDeviceFormat(ZVKCaptureDeviceFormat format);

    const ZVKCaptureDeviceFormat& format() const { return m_format; }
    std::int32_t width() const { return m_width; }
    double aspectRatio() const { return m_aspectRatio; }
    // Over all the format's rate ranges; both 0 without ranges.
    double minFrameRate() const { return m_minFrameRate; }
    double maxFrameRate() const { return m_maxFrameRate; }
    // The time scale of the first range's minimum frame duration; 0 without ranges.
    std::int32_t timeScale() const { return m_timeScale; }
    std::string description() const;

private:
    ZVKCaptureDeviceFormat m_format;
    std::int32_t m_width = 0;
    double m_aspectRatio = 0;
    double m_minFrameRate = 0;
    double m_maxFrameRate = 0;
    std::int32_t m_timeScale = 0;
};
