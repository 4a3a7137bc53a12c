#pragma once

#include "platform/core/MediaTime.h"

#include <memory>
#include <string>

// A clip's stretch of time, held by reference so lists of them can be updated in place.
class _ZVKVideoCompositionCreatorTimeRange {
public:
    explicit _ZVKVideoCompositionCreatorTimeRange(platform::MediaTimeRange range)
        : internalTimeRange(range)
    {
    }
    static std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> timeRangeWithStartCMTime(
        platform::MediaTime start, platform::MediaTime duration);
    // Seconds at time scale 600.
    static std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> timeRangeWithStartTime(double start, double duration);

    platform::MediaTime startTime() const { return internalTimeRange.start; }
    platform::MediaTime duration() const { return internalTimeRange.duration; }
    platform::MediaTime endTime() const { return internalTimeRange.end(); }
    const platform::MediaTimeRange& cmTimeRange() const { return internalTimeRange; }
    void updateStartTime(platform::MediaTime start, platform::MediaTime duration)
    {
        internalTimeRange = { start, duration };
    }
    // Equal instants, whatever their time scales; null counts as the all-zero range.
    bool isEqualToRange(const _ZVKVideoCompositionCreatorTimeRange* other) const;
    std::string description() const;

private:
    platform::MediaTimeRange internalTimeRange;
};
