/*
 * Puts the recorded key, the stretch in seconds and the current gain into one line of text.
 */
#include "_ZVKGainRangeInfo.h"

std::string _ZVKGainRangeInfo::description() const
{
    return "< key : " + m_key + ", timeRange: {" + std::to_string(m_timeRange.start.seconds()) + ", "
        + std::to_string(m_timeRange.duration.seconds()) + "}, gain: " + std::to_string(gain()) + " >";
}
