/*
 * Collects markers beside a set of their identifiers that turns duplicates away, and sorts the
 * list when it is asked for.
 */
#include "ZVKSceneChangesContainer.h"

#include <algorithm>

bool ZVKSceneChangesContainer::addItem(std::shared_ptr<ZVKSceneChange> item)
{
    if (!item || !m_identifiers.insert(item->identifier()).second)
        return false;
    m_items.push_back(std::move(item));
    return true;
}

void ZVKSceneChangesContainer::addItems(const std::vector<std::shared_ptr<ZVKSceneChange>>& items)
{
    for (const auto& item : items)
        addItem(item);
}

const std::vector<std::shared_ptr<ZVKSceneChange>>& ZVKSceneChangesContainer::sortedItems()
{
    // Sorted on each call, because updateTime can change a held marker; equal times keep their
    // present order.
    std::stable_sort(
        m_items.begin(), m_items.end(), [](const auto& a, const auto& b) { return a->time() < b->time(); });
    return m_items;
}
