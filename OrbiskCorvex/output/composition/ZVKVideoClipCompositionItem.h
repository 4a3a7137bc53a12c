/*
 * Ties one movie asset to the parts of it that play and to the actions, document tracks and volume
 * that go with them. Clips come from a factory that refuses a null asset, which is why the methods
 * use the asset unchecked. The range getter stores its default on first use and so isn't const,
 * while the duration can be asked of a const clip.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/composition/ZVKCompositionClipTimeRange.h"
#include "OrbiskCorvex/output/composition/ZVKCompositionItem.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"

#include <atomic>
#include <memory>
#include <vector>

// A clip: parts of a movie, its actions stream, its document tracks and its volume.
class ZVK_EXPORT ZVKVideoClipCompositionItem : public ZVKCompositionItem {
    // make_shared needs a public constructor; this private tag steers callers to create(), where
    // the null check is.
    struct Private { };

public:
    ZVKVideoClipCompositionItem(Private, std::shared_ptr<ZVKAsset> asset);

    // Null without an asset.
    static std::shared_ptr<ZVKVideoClipCompositionItem> create(std::shared_ptr<ZVKAsset> videoAsset);

    const std::shared_ptr<ZVKAsset>& videoAsset() const { return m_asset; }
    // One range over the whole movie until ranges are set.
    const std::vector<ZVKCompositionClipTimeRange>& ranges();
    void setRanges(std::vector<ZVKCompositionClipTimeRange> ranges)
    {
        m_ranges = std::move(ranges);
        // Tells an empty list that was set from one never set: after the former, ranges() stays
        // empty.
        m_rangesGiven = true;
    }
    // The sum of the ranges' durations.
    platform::MediaTime duration() const override;
    float customGain() const { return m_customGain.load(); }
    void setCustomGain(float gain) { m_customGain.store(gain); }
    const ZVKActionsStreamRef& actionsStream() const { return m_actionsStream; }
    // The clip keeps what copy() returns, not the caller's stream; null clears it.
    void setActionsStream(const ZVKActionsStreamRef& stream) { m_actionsStream = stream ? stream->copy() : nullptr; }
    const std::vector<std::shared_ptr<ZVKOrbiskTrack>>& orbiskTracks() const { return m_orbiskTracks; }
    void setOrbiskTracks(std::vector<std::shared_ptr<ZVKOrbiskTrack>> tracks) { m_orbiskTracks = std::move(tracks); }
    platform::MediaTime _assetDuration();

private:
    std::shared_ptr<ZVKAsset> m_asset;
    std::vector<ZVKCompositionClipTimeRange> m_ranges;
    bool m_rangesGiven = false;
    // Atomic, so one thread can set the gain while another reads it.
    std::atomic<float> m_customGain { 1.0f };
    ZVKActionsStreamRef m_actionsStream;
    std::vector<std::shared_ptr<ZVKOrbiskTrack>> m_orbiskTracks;
    platform::MediaTime m_internalAssetDuration = platform::MediaTime::zero();
};
