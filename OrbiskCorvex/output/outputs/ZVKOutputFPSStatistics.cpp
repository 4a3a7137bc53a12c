/*
 * Feeds each frame time and each skipped, dropped or failed count into two histories at once: the
 * total, and the latest window still being filled. A full latest window is copied to the recent
 * one and emptied, so readers of the recent history see a finished window.
 */
#include "ZVKOutputFPSStatistics.h"

#include <cstdio>

void ZVKOutputFPSStatistics::pushPTS(platform::MediaTime time)
{
    m_totalHistory.pushPTS(time);
    m_latestHistory.pushPTS(time);
    // The time that closes a window is not carried into the next. With the default 5 seconds and
    // times 0, 1, ... 5, time 5 closes the window and time 6 opens a new one.
    if (m_latestHistory.duration() >= m_recentHistoryMaxDuration) {
        m_recentHistory = m_latestHistory;
        m_latestHistory.reset();
        if (auto delegate = m_delegate.lock())
            delegate->zvkOutputStatisticsDidUpdateRecentHistory(this, m_recentHistory);
    }
}

void ZVKOutputFPSStatistics::addSkipped()
{
    m_totalHistory.addSkipped();
    m_latestHistory.addSkipped();
}

void ZVKOutputFPSStatistics::addDropped()
{
    m_totalHistory.addDropped();
    m_latestHistory.addDropped();
}

void ZVKOutputFPSStatistics::addFailed()
{
    m_totalHistory.addFailed();
    m_latestHistory.addFailed();
}

void ZVKOutputFPSStatistics::resetRecentHistory()
{
    m_recentHistory.reset();
    m_latestHistory.reset();
}

void ZVKOutputFPSStatistics::resetAll()
{
    resetRecentHistory();
    m_totalHistory.reset();
}

std::string ZVKOutputFPSStatistics::description() const
{
    char window[64];
    std::snprintf(window, sizeof window, "%g", double(m_recentHistoryMaxDuration));
    auto line = [](const char* label, const std::string& value) {
        char padded[32];
        std::snprintf(padded, sizeof padded, "%-12s: ", label);
        return std::string(padded) + value + " \n";
    };
    return "<ZVKOutputFPSStatistics> <\n" + line("TOTAL", m_totalHistory.description())
        + line("RECENT", m_recentHistory.description()) + line("LATEST", m_latestHistory.description())
        + line("maxDuration", window) + ">";
}
