#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionData.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionWatermark.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorVideoData.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct ZVK_EXPORT ZVKOrbiskCompositionBuilderParameters {
    bool audioTracksLooped = false;
    bool timeTweakAllowed = false;
    bool applyOriginalTransform = false;
    bool customGainSupportEnabled = false;
    float audioTracksVolume = 0;
    std::vector<std::shared_ptr<ZVKCompositionItem>> compositionItems;
    std::vector<std::shared_ptr<ZVKAsset>> audioTracksAssets;
    std::shared_ptr<ZVKOrbiskCompositionWatermark> watermark;
    std::int64_t actionsStreamVersion = -1;
    platform::Size outputSize;
};

// Turns an edit into a composition with everything a document needs about it, on a background
// thread; the completion runs once, on the main queue. Transitions too long for their clips
// become cuts (the caller's items are changed).
class ZVK_EXPORT ZVKOrbiskCompositionBuilder {
public:
    using Completion = std::function<void(std::shared_ptr<ZVKOrbiskCompositionData>, ZVKErrorRef)>;
    struct Bundle {
        std::shared_ptr<ZVKCompositionItem> compositionItem;
        std::shared_ptr<_ZVKVideoCompositionCreatorVideoData> videoData;
    };

    // The returned call cancels the build, from any thread, any number of times.
    static std::function<void()> compositionWithParameters(
        ZVKOrbiskCompositionBuilderParameters parameters, Completion completion);

    static platform::MediaTime additionalTimeForClipMinimumDuration();
    static void setAdditionalTimeForClipMinimumDuration(platform::MediaTime time);

    static void _setNoneTransitionIfClipDurationIsTooSmall(
        const std::vector<std::shared_ptr<ZVKCompositionItem>>& items);
    // The longest a transition at `position` can last: its own duration, lowered to half the asset
    // of the nearest clip on either side; nothing unless `position` names an inner transition item.
    static std::optional<double> _minTransitionDurationWithPosition(
        std::size_t position, const std::vector<std::shared_ptr<ZVKCompositionItem>>& items);
    static std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorTrackData>> _audioTracksAssets(
        const std::vector<std::shared_ptr<ZVKAsset>>& assets, float volume, bool looped,
        const std::vector<std::shared_ptr<ZVKCompositionItem>>& items);
    static std::vector<Bundle> _compositionVideoDataBundlesFromCompositionItems(
        const std::vector<std::shared_ptr<ZVKCompositionItem>>& items, bool timeTweakAllowed,
        const std::atomic<bool>& cancelled);
    static std::vector<ZVKOrbiskCompositionTimelineEntry> _timelineFromOriginalComposition(
        const std::vector<std::shared_ptr<ZVKCompositionItem>>& items, const std::vector<Bundle>& bundles);
    static ZVKErrorRef _cancellError();
};
