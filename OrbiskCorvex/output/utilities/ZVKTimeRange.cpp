/*
 * Keeps a start, a duration and their sum, computed once; the duration is checked in
 * newWithStartTime, not in the constructor.
 */
#include "ZVKTimeRange.h"

#include <cstdio>

ZVKTimeRange::ZVKTimeRange(float start, float duration)
    : m_start(start)
    , m_duration(duration)
    , m_end(start + duration)
{
}

std::shared_ptr<const ZVKTimeRange> ZVKTimeRange::newWithStartTime(float start, float duration)
{
    // NaN > 0 is false, so the negated test refuses NaN too.
    if (!(duration > 0))
        return nullptr;
    return std::make_shared<const ZVKTimeRange>(start, duration);
}

std::string ZVKTimeRange::debugDescription() const
{
    char text[128];
    std::snprintf(text, sizeof text, "<ZVKTimeRange start: %.3f, duration: %.3f, end: %.3f>", double(m_start),
        double(m_duration), double(m_end));
    return text;
}
