#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <memory>
#include <string>

// A span of a clip or stream in float seconds; its duration is always positive.
class ZVK_EXPORT ZVKTimeRange {
public:
    // Null unless the duration is greater than 0 (NaN included); any start.
    static std::shared_ptr<const ZVKTimeRange> newWithStartTime(float start, float duration);

    float start() const { return m_start; }
    float duration() const { return m_duration; }
    // start + duration, fixed when made.
    float end() const { return m_end; }
    std::string debugDescription() const;

    ZVKTimeRange(float start, float duration);

private:
    float m_start;
    float m_duration;
    float m_end;
};
using ZVKTimeRangeRef = std::shared_ptr<const ZVKTimeRange>;
