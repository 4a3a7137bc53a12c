#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackSummary.h"
#include "platform/core/OrderedJson.h"

#include <memory>
#include <vector>

// A stretch of a text track, in seconds, that one summary covers.
class ZVK_EXPORT ZVKTextTrackSummarySegment {
    struct Private { };

public:
    ZVKTextTrackSummarySegment(Private, std::shared_ptr<ZVKTextTrackSummary> summary, double startTime, double endTime);

    // Null unless the summary has an identifier.
    static std::shared_ptr<ZVKTextTrackSummarySegment> create(
        std::shared_ptr<ZVKTextTrackSummary> summary, double startTime, double endTime);

    const std::shared_ptr<ZVKTextTrackSummary>& summary() const { return m_summary; }
    double startTime() const { return m_startTime; }
    double endTime() const { return m_endTime; }

    // Holds a copy of its summary.
    std::shared_ptr<ZVKTextTrackSummarySegment> copy() const;
    bool isEqual(const ZVKTextTrackSummarySegment& other) const;
    std::size_t hash() const;
    std::string description() const;

    std::optional<platform::json::OrderedJson> serialize() const;
    // The "id" names the first summary of `summaries` with that identifier.
    static std::shared_ptr<ZVKTextTrackSummarySegment> deserializeFromDictionary(
        const platform::json::OrderedJson& object, const std::vector<std::shared_ptr<ZVKTextTrackSummary>>& summaries);

private:
    std::shared_ptr<ZVKTextTrackSummary> m_summary;
    double m_startTime;
    double m_endTime;
};
