#pragma once

#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorTimeRange.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Frame-exact ranges of media files found so far, for the whole process: finding one decodes
// frames. Builds may run side by side, so access is locked.
class _ZVKTweakedMediaDurationCache {
public:
    struct Item {
        std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> range;
        std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> tweakedRange;
        std::string path;
    };

    static _ZVKTweakedMediaDurationCache& shared();

    void addItem(Item item);
    std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> tweakedRangeFor(
        const _ZVKVideoCompositionCreatorTimeRange* range, const std::string& path) const;
    std::size_t itemsCount() const;

private:
    mutable std::mutex m_lock;
    std::vector<Item> m_items;
};
