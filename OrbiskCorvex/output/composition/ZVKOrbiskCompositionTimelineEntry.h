#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/composition/ZVKCompositionItem.h"

#include <memory>
#include <vector>

// Where one item of an edit sits in the composition, in seconds.
struct ZVK_EXPORT ZVKOrbiskCompositionTimelineEntry {
    std::shared_ptr<ZVKCompositionItem> compositionItem;
    double startTime = 0;
    double duration = 0;
    double endTime() const { return startTime + duration; }

    // The largest end; 0 for none.
    static double _timelineDuration(const std::vector<ZVKOrbiskCompositionTimelineEntry>& entries)
    {
        double end = 0;
        for (const auto& entry : entries)
            end = std::max(end, entry.endTime());
        return end;
    }
};
