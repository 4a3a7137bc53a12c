#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/composition/ZVKTransitionCompositionItem.h"

#include <memory>

// A transition movie laid over the cut, which lies at its switch time.
class ZVK_EXPORT ZVKCustomVideoTransitionCompositionItem : public ZVKTransitionCompositionItem {
    struct Private { };

public:
    ZVKCustomVideoTransitionCompositionItem(
        Private, platform::MediaTime duration, std::shared_ptr<ZVKAsset> asset, platform::MediaTime switchTime);

    // Null for an invalid time, no movie or a switch after the end.
    static std::shared_ptr<ZVKCustomVideoTransitionCompositionItem> create(
        platform::MediaTime duration, std::shared_ptr<ZVKAsset> transitionVideoAsset, platform::MediaTime switchTime);

    const std::shared_ptr<ZVKAsset>& transitionVideoAsset() const { return m_asset; }
    const platform::MediaTime& switchTime() const { return m_switchTime; }

private:
    std::shared_ptr<ZVKAsset> m_asset;
    platform::MediaTime m_switchTime;
};
