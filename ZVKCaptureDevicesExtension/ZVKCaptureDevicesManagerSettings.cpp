/*
 * Stores one listener's mask options behind a mutex and turns them into the string under which a
 * frame's masks are shared. The getters and setters lock for a single field, so a reader that
 * calls several getters may see old and new values mixed when another thread writes in between;
 * optionsHash reads its fields under one lock. The capture size is not part of the hash, and it is
 * the only option whose setter sends change notices.
 */
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManagerSettings.h"

#include <cmath>

namespace {

// A value in hundredths, rounded half away from zero; negative and non-finite values give 0.
unsigned long long hundredths(double value)
{
    // 0.474627 gives 47 and 0.125 gives 13. Values that round alike, such as 0.501 and 0.504 (both
    // 50), give equal keys and so share a mask.
    const double scaled = std::round(value * 100);
    // The tests come before the cast because converting a negative, infinite or NaN double to an
    // unsigned type is undefined.
    return scaled > 0 && std::isfinite(scaled) ? static_cast<unsigned long long>(scaled) : 0;
}

} // namespace

std::shared_ptr<ZVKCaptureDevicesManagerSettings> ZVKCaptureDevicesManagerSettings::create()
{
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<ZVKCaptureDevicesManagerSettings>(new ZVKCaptureDevicesManagerSettings());
}

bool ZVKCaptureDevicesManagerSettings::hardEdgesEnabled() const
{
    std::lock_guard lock(m_lock);
    return m_hardEdgesEnabled;
}

void ZVKCaptureDevicesManagerSettings::setHardEdgesEnabled(bool enabled)
{
    std::lock_guard lock(m_lock);
    m_hardEdgesEnabled = enabled;
}

bool ZVKCaptureDevicesManagerSettings::isDegreenEnabled() const
{
    std::lock_guard lock(m_lock);
    return m_degreenEnabled;
}

void ZVKCaptureDevicesManagerSettings::setDegreenEnabled(bool enabled)
{
    std::lock_guard lock(m_lock);
    m_degreenEnabled = enabled;
}

float ZVKCaptureDevicesManagerSettings::thresholdSensitivity() const
{
    std::lock_guard lock(m_lock);
    return m_thresholdSensitivity;
}

void ZVKCaptureDevicesManagerSettings::setThresholdSensitivity(float value)
{
    std::lock_guard lock(m_lock);
    m_thresholdSensitivity = value;
}

float ZVKCaptureDevicesManagerSettings::smoothing() const
{
    std::lock_guard lock(m_lock);
    return m_smoothing;
}

void ZVKCaptureDevicesManagerSettings::setSmoothing(float value)
{
    std::lock_guard lock(m_lock);
    m_smoothing = value;
}

float ZVKCaptureDevicesManagerSettings::degreenThreshold() const
{
    std::lock_guard lock(m_lock);
    return m_degreenThreshold;
}

void ZVKCaptureDevicesManagerSettings::setDegreenThreshold(float value)
{
    std::lock_guard lock(m_lock);
    m_degreenThreshold = value;
}

std::shared_ptr<ZVKColor> ZVKCaptureDevicesManagerSettings::colorToReplace() const
{
    std::lock_guard lock(m_lock);
    return m_colorToReplace;
}

void ZVKCaptureDevicesManagerSettings::setColorToReplace(std::shared_ptr<ZVKColor> color)
{
    std::lock_guard lock(m_lock);
    // An equal colour keeps the object already held. Null skips the comparison and is stored.
    if (color && m_colorToReplace && color->isEqualToColor(m_colorToReplace.get()))
        return;
    m_colorToReplace = std::move(color);
}

std::int64_t ZVKCaptureDevicesManagerSettings::imageProcessorType() const
{
    std::lock_guard lock(m_lock);
    return m_imageProcessorType;
}

void ZVKCaptureDevicesManagerSettings::setImageProcessorType(std::int64_t type)
{
    std::lock_guard lock(m_lock);
    m_imageProcessorType = type;
}

double ZVKCaptureDevicesManagerSettings::threshold() const
{
    std::lock_guard lock(m_lock);
    return m_threshold;
}

void ZVKCaptureDevicesManagerSettings::setThreshold(double threshold)
{
    std::lock_guard lock(m_lock);
    m_threshold = threshold;
}

platform::Size ZVKCaptureDevicesManagerSettings::prefferedVideoSize() const
{
    std::lock_guard lock(m_lock);
    return m_prefferedVideoSize;
}

void ZVKCaptureDevicesManagerSettings::setPrefferedVideoSize(platform::Size size)
{
    // Both notices go out with the lock free: the mutex is not recursive, so an observer reading a
    // setting from its callback would otherwise block on it. The new size is stored before the
    // second notice.
    willChangeValueForKey("prefferedVideoSize");
    {
        std::lock_guard lock(m_lock);
        m_prefferedVideoSize = size;
    }
    didChangeValueForKey("prefferedVideoSize");
}

std::string ZVKCaptureDevicesManagerSettings::optionsHash() const
{
    // The fields are read directly below, since the getters would lock the same mutex again.
    std::lock_guard lock(m_lock);
    char text[160];
    if (m_imageProcessorType == 0) {
        // The default edges and threshold give "segmentation_1_50".
        std::snprintf(text, sizeof text, "segmentation_%d_%llu", m_hardEdgesEnabled ? 1 : 0, hundredths(m_threshold));
        return text;
    }
    if (m_imageProcessorType == 1) {
        const std::string colour = m_colorToReplace ? m_colorToReplace->hexString() : std::string();
        // The degreen options belong to the key because the capturer also stores the degreened
        // frame under it. With the other defaults and a colour C the key is
        // "chroma_key_C_47_0_0_0".
        std::snprintf(text, sizeof text, "chroma_key_%s_%llu_%llu_%llu_%llu", colour.c_str(),
            hundredths(m_thresholdSensitivity), hundredths(m_smoothing), m_degreenEnabled ? 1ull : 0ull,
            hundredths(m_degreenThreshold));
        return text;
    }
    return {};
}
