#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/MediaTime.h"

#include <cstdint>
#include <string>

// Frame counts over a span of presentation times. Used by one thread at a time.
class ZVK_EXPORT ZVKOutputFPSStatisticsHistory {
public:
    void reset();
    // The first time becomes firstPTS, every later one lastPTS.
    void pushPTS(platform::MediaTime time);
    void addSkipped() { ++m_skippedCount; }
    void addDropped() { ++m_droppedCount; }
    void addFailed() { ++m_failedCount; }

    std::int32_t count() const { return m_count; }
    std::int32_t skippedCount() const { return m_skippedCount; }
    std::int32_t droppedCount() const { return m_droppedCount; }
    std::int32_t failedCount() const { return m_failedCount; }
    platform::MediaTime firstPTS() const { return m_firstPTS; }
    platform::MediaTime lastPTS() const { return m_lastPTS; }
    // lastPTS - firstPTS in seconds, 0 without both.
    float duration() const;
    // count / duration, 0 without a duration. The count includes the first time.
    float framerate() const;
    std::string description() const;

private:
    std::int32_t m_count = 0;
    std::int32_t m_skippedCount = 0;
    std::int32_t m_droppedCount = 0;
    std::int32_t m_failedCount = 0;
    platform::MediaTime m_firstPTS;
    platform::MediaTime m_lastPTS;
};
