/*
 * Counts frames over a span of presentation times and derives the duration and frame rate from the
 * first and last of them, keeping nothing per frame.
 */
#include "ZVKOutputFPSStatisticsHistory.h"

#include <cstdio>

void ZVKOutputFPSStatisticsHistory::reset()
{
    *this = ZVKOutputFPSStatisticsHistory();
}

void ZVKOutputFPSStatisticsHistory::pushPTS(platform::MediaTime time)
{
    ++m_count;
    if (!m_firstPTS.isValid())
        m_firstPTS = time;
    else
        m_lastPTS = time;
}

float ZVKOutputFPSStatisticsHistory::duration() const
{
    // A single pushed time leaves lastPTS invalid, so the duration stays 0 until the second one.
    if (!m_firstPTS.isValid() || !m_lastPTS.isValid())
        return 0;
    return float((m_lastPTS - m_firstPTS).seconds());
}

float ZVKOutputFPSStatisticsHistory::framerate() const
{
    // Both ends of the span are counted: 11 times half a second apart span 5 seconds, so the
    // result is 11 / 5 = 2.2.
    const float d = duration();
    return d > 0 ? float(m_count) / d : 0;
}

std::string ZVKOutputFPSStatisticsHistory::description() const
{
    char text[512];
    std::snprintf(text, sizeof text,
        "<ZVKOutputFPSStatisticsHistory> <\n%-13s: %d \n%-13s: %d \n%-13s: %d \n%-13s: %d \n%-13s: %5.4f \n%-13s: "
        "%5.4f \n%-13s: %5.4f \n%-13s: %5.4f \n>",
        "count", m_count, "skippedCount", m_skippedCount, "droppedCount", m_droppedCount, "failedCount", m_failedCount,
        "firstPTS", m_firstPTS.isValid() ? m_firstPTS.seconds() : 0.0, "lastPTS",
        m_lastPTS.isValid() ? m_lastPTS.seconds() : 0.0, "duration", double(duration()), "framerate",
        double(framerate()));
    return text;
}
