/*
 * Holds what a composition build knows of one clip: fixed inputs given at construction and read
 * through accessors, and public fields that start empty and are filled in afterwards.
 */
#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorTrackData.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorTransition.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"

#include <memory>
#include <optional>
#include <vector>

// One clip of a composition build: its material, transitions, place in the composition, actions
// and document tracks.
class _ZVKVideoCompositionCreatorVideoData : public _ZVKVideoCompositionCreatorTrackData {
public:
    using Tracks = std::vector<std::shared_ptr<ZVKOrbiskTrack>>;

    // Does not check the asset; go through create() for that. It is public because
    // std::make_shared calls it.
    _ZVKVideoCompositionCreatorVideoData(std::shared_ptr<ZVKAsset> asset, std::string identifier,
        ZVKActionsStreamRef actionsStream, Tracks orbiskTracks, float customGain, std::weak_ptr<void> userData);

    // Null for a missing or unplayable asset.
    static std::shared_ptr<_ZVKVideoCompositionCreatorVideoData> create(std::shared_ptr<ZVKAsset> asset,
        std::string identifier, ZVKActionsStreamRef actionsStream, Tracks orbiskTracks, float customGain,
        std::weak_ptr<void> userData = {});

    // Transition movies give the combined actions nothing.
    bool skipActionsStreamProcessing = false;
    // Unset after create(); a caller that wants a transition at this end assigns one.
    std::optional<_ZVKVideoCompositionCreatorTransition> startTransition;
    std::optional<_ZVKVideoCompositionCreatorTransition> endTransition;
    // Null until assigned, so test it before reading the clip's place.
    std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> timeRangeInComposition;

    const ZVKActionsStreamRef& actionsStream() const { return m_actionsStream; }
    const Tracks& orbiskTracks() const { return m_orbiskTracks; }
    // Null when no user data was given or its owner has let it go: the clip holds only a weak
    // reference and does not keep it alive.
    std::shared_ptr<void> userData() const { return m_userData.lock(); }

private:
    ZVKActionsStreamRef m_actionsStream;
    Tracks m_orbiskTracks;
    std::weak_ptr<void> m_userData;
};
