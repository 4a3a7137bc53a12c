#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputFPSStatisticsHistory.h"

#include <memory>
#include <string>

class ZVKOutputFPSStatistics;

class ZVK_EXPORT ZVKOutputFPSStatisticsDelegate {
public:
    virtual ~ZVKOutputFPSStatisticsDelegate() = default;
    virtual void zvkOutputStatisticsDidUpdateRecentHistory(
        ZVKOutputFPSStatistics* statistics, const ZVKOutputFPSStatisticsHistory& recentHistory)
        = 0;
};

// Frame statistics over the whole run, the last completed window and the window in progress.
// Used by one thread at a time.
class ZVK_EXPORT ZVKOutputFPSStatistics {
public:
    // Pushes to the total and the latest window; a latest window that spans the window length
    // becomes the recent one and the delegate hears of it.
    void pushPTS(platform::MediaTime time);
    void addSkipped();
    void addDropped();
    void addFailed();
    void resetRecentHistory();
    void resetAll();

    float recentHistoryMaxDuration() const { return m_recentHistoryMaxDuration; }
    void setRecentHistoryMaxDuration(float seconds) { m_recentHistoryMaxDuration = seconds; }
    const ZVKOutputFPSStatisticsHistory& totalHistory() const { return m_totalHistory; }
    const ZVKOutputFPSStatisticsHistory& recentHistory() const { return m_recentHistory; }
    const ZVKOutputFPSStatisticsHistory& latestHistory() const { return m_latestHistory; }
    void setDelegate(std::weak_ptr<ZVKOutputFPSStatisticsDelegate> delegate) { m_delegate = std::move(delegate); }
    std::string description() const;

private:
    float m_recentHistoryMaxDuration = 5.0f;
    ZVKOutputFPSStatisticsHistory m_totalHistory;
    ZVKOutputFPSStatisticsHistory m_recentHistory;
    ZVKOutputFPSStatisticsHistory m_latestHistory;
    std::weak_ptr<ZVKOutputFPSStatisticsDelegate> m_delegate;
};
