#pragma once

#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorTimeRange.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// One music item of a composition build, or the base of a clip: the asset, the parts of it that
// are used, and its gain (changed while the composition plays).
class _ZVKVideoCompositionCreatorTrackData {
public:
    using TimeRanges = std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange>>;

    _ZVKVideoCompositionCreatorTrackData(std::shared_ptr<ZVKAsset> asset, std::string identifier);
    virtual ~_ZVKVideoCompositionCreatorTrackData() = default;

    // Null for a missing or unplayable asset. One range: the whole asset at time scale 600.
    static std::shared_ptr<_ZVKVideoCompositionCreatorTrackData> create(
        std::shared_ptr<ZVKAsset> asset, std::string identifier);

    const std::string& identifier() const { return m_identifier; }
    const std::shared_ptr<ZVKAsset>& asset() const { return m_asset; }
    const TimeRanges& timeRanges() const { return m_timeRanges; }
    void setTimeRanges(TimeRanges ranges) { m_timeRanges = std::move(ranges); }
    float customGain() const { return m_customGain.load(); }
    void setCustomGain(float gain) { m_customGain.store(gain); }
    // Zero: the clip lasts as long as its material; otherwise the length it is scaled to.
    platform::MediaTime resultDuration = platform::MediaTime::zero();
    platform::MediaTime mediaDuration;

    // The sum of the ranges' frame-exact durations, found once (through the process-wide cache).
    platform::MediaTime tweakMediaDuration();
    const platform::MediaTime& tweakedMediaDuration() const { return m_tweakedMediaDuration; }

    // The range from the frame showing at its start to the frame showing at its end.
    static std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> _tweakedTimeRange(
        const _ZVKVideoCompositionCreatorTimeRange& range, const ZVKAsset& asset);

    std::string description() const;

protected:
    bool isValid() const { return m_asset && m_asset->isPlayable(); }

private:
    std::shared_ptr<ZVKAsset> m_asset;
    std::string m_identifier;
    TimeRanges m_timeRanges;
    std::atomic<float> m_customGain { 1.0f };
    platform::MediaTime m_tweakedMediaDuration;
};
