#pragma once

#include "platform/core/MediaTime.h"

#include <atomic>
#include <memory>
#include <string>

// One recorded gain of a track: a key (a clip's identifier), the stretch it covers and the gain,
// which may change while the audio renders.
class _ZVKGainRangeInfo {
public:
    _ZVKGainRangeInfo(std::string key, platform::MediaTimeRange timeRange, float gain)
        : m_key(std::move(key))
        , m_timeRange(timeRange)
        , m_gain(gain)
    {
    }

    const std::string& key() const { return m_key; }
    const platform::MediaTimeRange& timeRange() const { return m_timeRange; }
    float gain() const { return m_gain.load(std::memory_order_relaxed); }
    void updateGain(float gain) { m_gain.store(gain, std::memory_order_relaxed); }
    std::string description() const;

private:
    const std::string m_key;
    const platform::MediaTimeRange m_timeRange;
    std::atomic<float> m_gain;
};
