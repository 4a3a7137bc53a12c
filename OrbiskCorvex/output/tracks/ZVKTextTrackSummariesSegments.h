#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackSummarySegment.h"
#include "platform/core/OrderedJson.h"

#include <memory>
#include <vector>

// The summarised segments of a text track.
class ZVK_EXPORT ZVKTextTrackSummariesSegments {
public:
    using Segments = std::vector<std::shared_ptr<ZVKTextTrackSummarySegment>>;

    ZVKTextTrackSummariesSegments() = default;
    explicit ZVKTextTrackSummariesSegments(Segments segments);
    static std::shared_ptr<ZVKTextTrackSummariesSegments> create(Segments segments = {})
    {
        return std::make_shared<ZVKTextTrackSummariesSegments>(std::move(segments));
    }

    const Segments& segments() const { return m_segments; }
    // Each segment's summary in segment order; a summary used twice is listed twice.
    std::vector<std::shared_ptr<ZVKTextTrackSummary>> summaries() const;
    void addSegment(std::shared_ptr<ZVKTextTrackSummarySegment> segment);
    void removeSegment(const std::shared_ptr<ZVKTextTrackSummarySegment>& segment);

    // A new container with a copy of each segment.
    std::shared_ptr<ZVKTextTrackSummariesSegments> copy() const;
    bool isEqual(const ZVKTextTrackSummariesSegments& other) const;
    std::size_t hash() const;

    std::optional<platform::json::OrderedJson> serialize() const;
    static std::shared_ptr<ZVKTextTrackSummariesSegments> deserializeFromDictionary(
        const platform::json::OrderedJson& object);

private:
    Segments m_segments;
};
