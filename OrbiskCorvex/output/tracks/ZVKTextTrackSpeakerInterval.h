/*
 * Declares a pair of start and end times, handed about by shared pointer and held by speakers. It
 * has no setters, so a different stretch of time means a new interval.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/OrderedJson.h"

#include <memory>
#include <string>

// A stretch of time in which a speaker speaks, in seconds.
class ZVK_EXPORT ZVKTextTrackSpeakerInterval {
public:
    // Stores the times as given; nothing here demands that the end follow the start.
    ZVKTextTrackSpeakerInterval(double startTime, double endTime)
        : m_startTime(startTime)
        , m_endTime(endTime)
    {
    }
    static std::shared_ptr<ZVKTextTrackSpeakerInterval> create(double startTime, double endTime)
    {
        return std::make_shared<ZVKTextTrackSpeakerInterval>(startTime, endTime);
    }

    double startTime() const { return m_startTime; }
    double endTime() const { return m_endTime; }
    bool isEqual(const ZVKTextTrackSpeakerInterval& other) const
    {
        // Doubles are compared exactly, with no tolerance: 0.1 + 0.2 and 0.3 count as different
        // times.
        return m_startTime == other.m_startTime && m_endTime == other.m_endTime;
    }
    std::size_t hash() const;
    std::string description() const;

    platform::json::OrderedJson serialize() const;
    static std::shared_ptr<ZVKTextTrackSpeakerInterval> deserializeFromDictionary(
        const platform::json::OrderedJson& object);

private:
    double m_startTime;
    double m_endTime;
};
