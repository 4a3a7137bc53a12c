#pragma once

#include "OrbiskCorvex/output/composition/ZVKAudioTapGainEffectDelegate.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionGainInfo.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

// Per-track, per-stretch gains of a composition, keyed by clip identifier: it answers every
// track's gain effect, and a gain changed by key is heard from the next block on, while the
// composition plays or exports. Recording and changing may happen on any thread.
class _ZVKVideoCompositionGainController : public ZVKAudioTapGainEffectDelegate,
                                           public std::enable_shared_from_this<_ZVKVideoCompositionGainController> {
public:
    static std::shared_ptr<_ZVKVideoCompositionGainController> create();

    // Ignored for an invalid, negative or empty stretch, a negative gain, no track or an empty key.
    void setGain(float gain, const std::shared_ptr<ZVKAssetTrack>& track, const std::string& key,
        const platform::MediaTimeRange& timeRange);
    // Every track's first entry of the key takes the gain.
    void updateGain(float gain, const std::string& key);
    // One per track, in the order the tracks were first given a gain.
    std::vector<std::shared_ptr<ZVKAudioMixInputParameters>> audioMixInputParameters() const;
    float audioTapGainEffectGainForTime(const ZVKAudioTapGainEffect& effect, const platform::MediaTime& time) override;
    std::string description() const;

private:
    std::shared_ptr<_ZVKVideoCompositionGainInfo> _compositionGainInfoForTrack(const ZVKAssetTrack* track) const;

    mutable std::shared_mutex m_lock;
    std::vector<std::shared_ptr<_ZVKVideoCompositionGainInfo>> m_compositionGainInfos;
};
