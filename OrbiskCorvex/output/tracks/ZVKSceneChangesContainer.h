#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChange.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

// Scene changes with no two of one identifier; an identifier is looked up in log time.
class ZVK_EXPORT ZVKSceneChangesContainer {
public:
    // False, changing nothing, for null or an identifier already held.
    bool addItem(std::shared_ptr<ZVKSceneChange> item);
    void addItems(const std::vector<std::shared_ptr<ZVKSceneChange>>& items);
    // Sorts the held items by ascending time and returns them.
    const std::vector<std::shared_ptr<ZVKSceneChange>>& sortedItems();
    std::size_t itemsCount() const { return m_items.size(); }

private:
    std::vector<std::shared_ptr<ZVKSceneChange>> m_items;
    std::set<std::string> m_identifiers;
};
