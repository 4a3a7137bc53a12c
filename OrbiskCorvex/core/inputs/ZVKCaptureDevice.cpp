/*
 * Holds the fixed description of a capture device together with its changeable state: active
 * format, frame durations and suspension. One mutex guards that state for the length of each call.
 * The configuration lock is a separate flag under it, which a caller takes, uses for several
 * setters and gives back. Frame rates become exact fractions where possible, so durations can be
 * turned back into rates without rounding.
 */
#include "OrbiskCorvex/core/inputs/ZVKCaptureDevice.h"

#include <cmath>

namespace {

// 1 / rate, exact for whole and 1000/1001 rates (30 -> 1000/30000, 29.97 -> 1001/30000), at a
// time scale fine enough for other rates derived from it. No duration for a rate of 0.
platform::MediaTime durationOfRate(double rate)
{
    // The upper limit keeps the time scales below within 32 bits: 1e6 * 1000 is 1e9.
    if (!(rate > 0) || !std::isfinite(rate) || rate > 1e6)
        return platform::MediaTime::invalid();
    if (std::abs(rate - std::round(rate)) < 1e-6)
        return platform::MediaTime::make(1000, std::int32_t(std::round(rate) * 1000));
    // For 30000/1001 the product is 30000, which gives 1001/30000.
    const double ntsc = rate * 1001;
    if (std::abs(ntsc - std::round(ntsc)) < 1e-3 && std::round(ntsc) < 2e9)
        return platform::MediaTime::make(1001, std::int32_t(std::round(ntsc)));
    // A rate of 12.5 fits neither form and becomes 0.08 s, or 80000/1000000.
    return platform::MediaTime::fromSeconds(1 / rate, 1000000);
}

} // namespace

ZVKCaptureFrameRateRange ZVKCaptureFrameRateRange::withRates(double minFrameRate, double maxFrameRate)
{
    // The ends swap: rates 15 to 30 give a shortest duration of 1000/30000 and a longest of
    // 1000/15000.
    return { minFrameRate, maxFrameRate, durationOfRate(maxFrameRate), durationOfRate(minFrameRate) };
}

ZVKCaptureDevice::ZVKCaptureDevice(Description description)
    : m_description(std::move(description))
{
    if (!m_description.formats.empty() && !m_description.formats.front().videoSupportedFrameRateRanges.empty()) {
        const auto& range = m_description.formats.front().videoSupportedFrameRateRanges.front();
        m_activeVideoMinFrameDuration = range.minFrameDuration;
        m_activeVideoMaxFrameDuration = range.minFrameDuration;
    }
}

std::size_t ZVKCaptureDevice::activeFormatIndex() const
{
    std::lock_guard lock(m_lock);
    return m_activeFormatIndex;
}

ZVKCaptureDeviceFormat ZVKCaptureDevice::activeFormat() const
{
    std::lock_guard lock(m_lock);
    // Returns a copy, or an empty 0 x 0 format for a device that lists none, such as a microphone.
    return m_activeFormatIndex < formats().size() ? formats()[m_activeFormatIndex] : ZVKCaptureDeviceFormat {};
}

platform::MediaTime ZVKCaptureDevice::activeVideoMinFrameDuration() const
{
    std::lock_guard lock(m_lock);
    return m_activeVideoMinFrameDuration;
}

platform::MediaTime ZVKCaptureDevice::activeVideoMaxFrameDuration() const
{
    std::lock_guard lock(m_lock);
    return m_activeVideoMaxFrameDuration;
}

bool ZVKCaptureDevice::lockForConfiguration()
{
    std::lock_guard lock(m_lock);
    // Does not wait: a second caller gets false until the flag is cleared.
    if (m_configurationLocked)
        return false;
    m_configurationLocked = true;
    return true;
}

void ZVKCaptureDevice::unlockForConfiguration()
{
    std::lock_guard lock(m_lock);
    // No owner is recorded, so only the caller whose lock succeeded may call this.
    m_configurationLocked = false;
}

bool ZVKCaptureDevice::setActiveFormat(std::size_t index)
{
    std::lock_guard lock(m_lock);
    if (!m_configurationLocked || index >= formats().size())
        return false;
    // Frame durations are left as they are and have their own setters.
    m_activeFormatIndex = index;
    return true;
}

bool ZVKCaptureDevice::setActiveVideoMinFrameDuration(platform::MediaTime duration)
{
    std::lock_guard lock(m_lock);
    if (!m_configurationLocked)
        return false;
    m_activeVideoMinFrameDuration = duration;
    return true;
}

bool ZVKCaptureDevice::setActiveVideoMaxFrameDuration(platform::MediaTime duration)
{
    std::lock_guard lock(m_lock);
    if (!m_configurationLocked)
        return false;
    m_activeVideoMaxFrameDuration = duration;
    return true;
}

bool ZVKCaptureDevice::isSuspended() const
{
    std::lock_guard lock(m_lock);
    return m_suspended;
}

void ZVKCaptureDevice::setSuspended(bool suspended)
{
    std::lock_guard lock(m_lock);
    // Needs no configuration lock and only records the state; the backend passes it on to running
    // streams.
    m_suspended = suspended;
}
