/*
 * Implements an ordered list of segments, each pointing at its summary, and turns it into a JSON
 * object with two arrays and back. No separate list of summaries is held: it is derived from the
 * segments, so a summary that no segment uses is lost on reading. The order of reading matters,
 * since each segment finds its summary by identifier among those already read.
 */
#include "ZVKTextTrackSummariesSegments.h"

#include <algorithm>

ZVKTextTrackSummariesSegments::ZVKTextTrackSummariesSegments(Segments segments)
    : m_segments(std::move(segments))
{
    // Nulls are removed here and turned away in addSegment, because the other methods dereference
    // each segment without a test.
    std::erase(m_segments, nullptr);
}

std::vector<std::shared_ptr<ZVKTextTrackSummary>> ZVKTextTrackSummariesSegments::summaries() const
{
    std::vector<std::shared_ptr<ZVKTextTrackSummary>> summaries;
    for (const auto& segment : m_segments)
        summaries.push_back(segment->summary());
    return summaries;
}

void ZVKTextTrackSummariesSegments::addSegment(std::shared_ptr<ZVKTextTrackSummarySegment> segment)
{
    if (segment)
        m_segments.push_back(std::move(segment));
}

void ZVKTextTrackSummariesSegments::removeSegment(const std::shared_ptr<ZVKTextTrackSummarySegment>& segment)
{
    if (segment)
        std::erase_if(m_segments, [&](const auto& held) { return held->isEqual(*segment); });
}

std::shared_ptr<ZVKTextTrackSummariesSegments> ZVKTextTrackSummariesSegments::copy() const
{
    Segments copied;
    // Each segment copies its own summary, so two segments that shared one summary object end up
    // with two separate, equal ones.
    for (const auto& segment : m_segments)
        copied.push_back(segment->copy());
    return create(std::move(copied));
}

bool ZVKTextTrackSummariesSegments::isEqual(const ZVKTextTrackSummariesSegments& other) const
{
    // Equal segments hold equal summaries, so the derived summaries agree too.
    return std::equal(m_segments.begin(), m_segments.end(), other.m_segments.begin(), other.m_segments.end(),
        [](const auto& a, const auto& b) { return a->isEqual(*b); });
}

std::size_t ZVKTextTrackSummariesSegments::hash() const
{
    // Multiplying at each step makes the order count, as it does in isEqual. Segment hashes 5 and
    // 7 give 2, then 67, then 2084; swapped, they give 2, 69 and 2144.
    std::size_t hash = m_segments.size();
    for (const auto& segment : m_segments)
        hash = hash * 31 + segment->hash();
    return hash;
}

std::optional<platform::json::OrderedJson> ZVKTextTrackSummariesSegments::serialize() const
{
    auto summaries = platform::json::OrderedJson::array();
    auto segments = platform::json::OrderedJson::array();
    for (const auto& segment : m_segments) {
        auto summary = segment->summary()->serialize();
        auto serialized = segment->serialize();
        // Both halves are written or neither, so the arrays keep the same length and an index
        // means the same segment in each. A summary used twice is written twice, and on reading
        // both segments resolve to its first entry.
        if (!summary || !serialized)
            continue;
        summaries.push_back(std::move(*summary));
        segments.push_back(std::move(*serialized));
    }
    return platform::json::OrderedJson { { "summaries", std::move(summaries) }, { "segments", std::move(segments) } };
}

std::shared_ptr<ZVKTextTrackSummariesSegments> ZVKTextTrackSummariesSegments::deserializeFromDictionary(
    const platform::json::OrderedJson& object)
{
    if (!object.is_object())
        return nullptr;
    const auto summaries = object.find("summaries");
    const auto segments = object.find("segments");
    // Both arrays must be there, even if empty. Past this point a bad entry costs only itself, not
    // the whole read.
    if (summaries == object.end() || segments == object.end() || !summaries->is_array() || !segments->is_array())
        return nullptr;
    std::vector<std::shared_ptr<ZVKTextTrackSummary>> read;
    for (const auto& summary : *summaries)
        if (auto one = ZVKTextTrackSummary::deserializeFromDictionary(summary))
            read.push_back(std::move(one));
    Segments resolved;
    // A segment whose identifier matches none of the summaries read comes back null and is
    // skipped.
    for (const auto& segment : *segments)
        if (auto one = ZVKTextTrackSummarySegment::deserializeFromDictionary(segment, read))
            resolved.push_back(std::move(one));
    return create(std::move(resolved));
}
