/*
 * Keeps the frame-exact ranges of the process in one list, searched in order for the same path and
 * an equal range. Each access to the list holds the lock, and a hit hands out the stored pointer,
 * not a copy.
 */
#include "_ZVKTweakedMediaDurationCache.h"

_ZVKTweakedMediaDurationCache& _ZVKTweakedMediaDurationCache::shared()
{
    static _ZVKTweakedMediaDurationCache cache;
    return cache;
}

void _ZVKTweakedMediaDurationCache::addItem(Item item)
{
    // Lookups dereference range without a check, so incomplete items must not enter the list.
    if (!item.range || !item.tweakedRange)
        return;
    std::lock_guard lock(m_lock);
    m_items.push_back(std::move(item));
}

std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> _ZVKTweakedMediaDurationCache::tweakedRangeFor(
    const _ZVKVideoCompositionCreatorTimeRange* range, const std::string& path) const
{
    if (!range || path.empty())
        return nullptr;
    std::lock_guard lock(m_lock);
    for (const Item& item : m_items)
        if (item.path == path && item.range->isEqualToRange(range))
            return item.tweakedRange;
    return nullptr;
}

std::size_t _ZVKTweakedMediaDurationCache::itemsCount() const
{
    std::lock_guard lock(m_lock);
    return m_items.size();
}
