/*
 * Works out which parts of a movie a clip plays and how long they last, falling back on the whole
 * movie.
 */
#include "ZVKVideoClipCompositionItem.h"

ZVKVideoClipCompositionItem::ZVKVideoClipCompositionItem(Private, std::shared_ptr<ZVKAsset> asset)
    : m_asset(std::move(asset))
{
}

std::shared_ptr<ZVKVideoClipCompositionItem> ZVKVideoClipCompositionItem::create(std::shared_ptr<ZVKAsset> videoAsset)
{
    if (!videoAsset)
        return nullptr;
    return std::make_shared<ZVKVideoClipCompositionItem>(Private {}, std::move(videoAsset));
}

platform::MediaTime ZVKVideoClipCompositionItem::_assetDuration()
{
    // Only a positive, numeric length counts as known; after anything else the asset is asked
    // again on the next call.
    if (m_internalAssetDuration.isNumeric() && m_internalAssetDuration > platform::MediaTime::zero())
        return m_internalAssetDuration;
    m_internalAssetDuration = m_asset->duration();
    return m_internalAssetDuration;
}

const std::vector<ZVKCompositionClipTimeRange>& ZVKVideoClipCompositionItem::ranges()
{
    if (m_ranges.empty() && !m_rangesGiven)
        m_ranges = { { platform::MediaTime::zero(), _assetDuration() } };
    return m_ranges;
}

platform::MediaTime ZVKVideoClipCompositionItem::duration() const
{
    // A const method can't store the default range as ranges() does, so it asks the asset
    // directly.
    if (m_ranges.empty())
        return m_asset->duration();
    platform::MediaTime sum = platform::MediaTime::zero();
    // Gaps between ranges don't count: 2 s and 1 s taken from different places give 3 s.
    for (const auto& range : m_ranges)
        sum = sum + range.duration;
    return sum;
}
