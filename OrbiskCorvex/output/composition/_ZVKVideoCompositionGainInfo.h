#pragma once

#include "OrbiskCorvex/output/composition/ZVKAudioTapGainEffect.h"
#include "OrbiskCorvex/output/composition/_ZVKGainRangeInfo.h"

#include <memory>
#include <string>
#include <vector>

// All the gains recorded for one track, with the track's effect. Entries are recorded before the
// audio renders; gains change at any time.
class _ZVKVideoCompositionGainInfo {
public:
    explicit _ZVKVideoCompositionGainInfo(std::shared_ptr<ZVKAudioTapGainEffect> effect)
        : m_effect(std::move(effect))
    {
    }

    const std::shared_ptr<ZVKAudioTapGainEffect>& effect() const { return m_effect; }
    const std::vector<std::shared_ptr<_ZVKGainRangeInfo>>& gainRangeInfos() const { return m_gainRangeInfos; }
    // From time zero to the end of the last recorded stretch.
    const platform::MediaTimeRange& totalUnionCMTimeRange() const { return m_totalUnion; }

    // A known key only takes the new gain; its stretch stays as first recorded.
    void updateWithRangeInfo(std::shared_ptr<_ZVKGainRangeInfo> info);
    void updateGain(float gain, const std::string& key);
    // The first stretch holding the time gives the gain; 1 otherwise.
    float gainForTime(const platform::MediaTime& time) const;
    std::string description() const;

private:
    std::shared_ptr<_ZVKGainRangeInfo> _gainRangeInfoForKey(const std::string& key) const;

    std::shared_ptr<ZVKAudioTapGainEffect> m_effect;
    std::vector<std::shared_ptr<_ZVKGainRangeInfo>> m_gainRangeInfos;
    platform::MediaTimeRange m_totalUnion { platform::MediaTime::zero(), platform::MediaTime::zero() };
};
