/*
 * Makes transitions that carry a movie and the time in it at which the cut falls.
 */
#include "ZVKCustomVideoTransitionCompositionItem.h"

ZVKCustomVideoTransitionCompositionItem::ZVKCustomVideoTransitionCompositionItem(
    Private, platform::MediaTime duration, std::shared_ptr<ZVKAsset> asset, platform::MediaTime switchTime)
    : ZVKTransitionCompositionItem(ZVKCompositionTransitionTypeCustomVideo, duration)
    , m_asset(std::move(asset))
    , m_switchTime(switchTime)
{
}

std::shared_ptr<ZVKCustomVideoTransitionCompositionItem> ZVKCustomVideoTransitionCompositionItem::create(
    platform::MediaTime duration, std::shared_ptr<ZVKAsset> transitionVideoAsset, platform::MediaTime switchTime)
{
    // A switch exactly at the end is accepted: for a duration of 2 s, 2.0 passes and 2.1 gives
    // null. Times are checked as numeric before they are compared in seconds.
    if (!duration.isNumeric() || !switchTime.isNumeric() || !transitionVideoAsset
        || switchTime.seconds() > duration.seconds())
        return nullptr;
    return std::make_shared<ZVKCustomVideoTransitionCompositionItem>(
        Private {}, duration, std::move(transitionVideoAsset), switchTime);
}
