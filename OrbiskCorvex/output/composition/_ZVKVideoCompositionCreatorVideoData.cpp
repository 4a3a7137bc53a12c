/*
 * Builds a clip's record for a composition build: create() turns away an asset that cannot play,
 * and the constructor passes asset and identifier to the base and keeps the rest.
 */
#include "_ZVKVideoCompositionCreatorVideoData.h"

_ZVKVideoCompositionCreatorVideoData::_ZVKVideoCompositionCreatorVideoData(std::shared_ptr<ZVKAsset> asset,
    std::string identifier, ZVKActionsStreamRef actionsStream, Tracks orbiskTracks, float customGain,
    std::weak_ptr<void> userData)
    : _ZVKVideoCompositionCreatorTrackData(std::move(asset), std::move(identifier))
    , m_actionsStream(std::move(actionsStream))
    , m_orbiskTracks(std::move(orbiskTracks))
    , m_userData(std::move(userData))
{
    // Set through the base's setter, as the base constructor receives no gain.
    setCustomGain(customGain);
}

std::shared_ptr<_ZVKVideoCompositionCreatorVideoData> _ZVKVideoCompositionCreatorVideoData::create(
    std::shared_ptr<ZVKAsset> asset, std::string identifier, ZVKActionsStreamRef actionsStream, Tracks orbiskTracks,
    float customGain, std::weak_ptr<void> userData)
{
    // The null test has to come first, or isPlayable() would be called on a missing asset.
    if (!asset || !asset->isPlayable())
        return nullptr;
    return std::make_shared<_ZVKVideoCompositionCreatorVideoData>(std::move(asset), std::move(identifier),
        std::move(actionsStream), std::move(orbiskTracks), customGain, std::move(userData));
}
