/*
 * Keeps one track's gain entries in the order they were recorded and looks them up by key or by
 * time. All entries come in through updateWithRangeInfo(), which is why a key occurs at most once
 * per track.
 */
#include "_ZVKVideoCompositionGainInfo.h"

#include <algorithm>

std::shared_ptr<_ZVKGainRangeInfo> _ZVKVideoCompositionGainInfo::_gainRangeInfoForKey(const std::string& key) const
{
    const auto found = std::find_if(
        m_gainRangeInfos.begin(), m_gainRangeInfos.end(), [&](const auto& info) { return info->key() == key; });
    return found == m_gainRangeInfos.end() ? nullptr : *found;
}

void _ZVKVideoCompositionGainInfo::updateWithRangeInfo(std::shared_ptr<_ZVKGainRangeInfo> info)
{
    if (!info)
        return;
    if (const auto existing = _gainRangeInfoForKey(info->key())) {
        existing->updateGain(info->gain());
        return;
    }
    // The union starts as an empty range at zero, so a first stretch of 5-10 s makes it 0-10 s.
    const platform::MediaTime start = std::min(m_totalUnion.start, info->timeRange().start);
    const platform::MediaTime end = std::max(m_totalUnion.end(), info->timeRange().end());
    m_totalUnion = { start, end - start };
    m_gainRangeInfos.push_back(std::move(info));
}

void _ZVKVideoCompositionGainInfo::updateGain(float gain, const std::string& key)
{
    if (const auto existing = _gainRangeInfoForKey(key))
        existing->updateGain(gain);
}

float _ZVKVideoCompositionGainInfo::gainForTime(const platform::MediaTime& time) const
{
    // Where stretches overlap, the one recorded first wins. With 0-5 s and 5-10 s recorded, 5 s
    // belongs to the second, as a range does not hold its end.
    for (const auto& info : m_gainRangeInfos)
        if (info->timeRange().containsTime(time))
            return info->gain();
    return 1.0f;
}

std::string _ZVKVideoCompositionGainInfo::description() const
{
    std::string text = "< effect: " + m_effect->description() + ", internalGainRangeInfos : (";
    for (const auto& info : m_gainRangeInfos)
        text += info->description();
    return text + ") >";
}
