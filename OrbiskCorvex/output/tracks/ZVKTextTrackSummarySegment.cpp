/*
 * Implements a stretch of time tied to a shared summary. Its JSON holds just the summary's
 * identifier and the two times, so reading needs the list of summaries read beforehand. Segments
 * read with the same identifier share one summary object, whereas copy gives the new segment its
 * own.
 */
#include "ZVKTextTrackSummarySegment.h"

#include "_ZVKTrackJson.h"

#include <functional>

ZVKTextTrackSummarySegment::ZVKTextTrackSummarySegment(
    Private, std::shared_ptr<ZVKTextTrackSummary> summary, double startTime, double endTime)
    : m_summary(std::move(summary))
    , m_startTime(startTime)
    , m_endTime(endTime)
{
}

std::shared_ptr<ZVKTextTrackSummarySegment> ZVKTextTrackSummarySegment::create(
    std::shared_ptr<ZVKTextTrackSummary> summary, double startTime, double endTime)
{
    // An empty identifier could not be looked up again from JSON, so it is refused. Refusing null
    // as well lets the other methods dereference m_summary without a test.
    if (!summary || summary->identifier().empty())
        return nullptr;
    return std::make_shared<ZVKTextTrackSummarySegment>(Private {}, std::move(summary), startTime, endTime);
}

std::shared_ptr<ZVKTextTrackSummarySegment> ZVKTextTrackSummarySegment::copy() const
{
    return create(m_summary->copy(), m_startTime, m_endTime);
}

bool ZVKTextTrackSummarySegment::isEqual(const ZVKTextTrackSummarySegment& other) const
{
    // Compares the summary's contents, title and colour included, so segments with separate but
    // equal summaries match.
    return m_summary->isEqual(*other.m_summary) && m_startTime == other.m_startTime && m_endTime == other.m_endTime;
}

std::size_t ZVKTextTrackSummarySegment::hash() const
{
    // The different shifts make swapped start and end times count. The summary adds only the hash
    // of its identifier, so a new title leaves this value alone.
    return m_summary->hash() ^ (std::hash<double> {}(m_startTime) << 1) ^ (std::hash<double> {}(m_endTime) << 2);
}

std::string ZVKTextTrackSummarySegment::description() const
{
    return "<ZVKTextTrackSummarySegment " + m_summary->identifier() + " " + std::to_string(m_startTime) + " - "
        + std::to_string(m_endTime) + ">";
}

std::optional<platform::json::OrderedJson> ZVKTextTrackSummarySegment::serialize() const
{
    if (m_summary->identifier().empty())
        return std::nullopt;
    return platform::json::OrderedJson { { "id", m_summary->identifier() }, { "start_time", m_startTime },
        { "end_time", m_endTime } };
}

std::shared_ptr<ZVKTextTrackSummarySegment> ZVKTextTrackSummarySegment::deserializeFromDictionary(
    const platform::json::OrderedJson& object, const std::vector<std::shared_ptr<ZVKTextTrackSummary>>& summaries)
{
    if (!object.is_object())
        return nullptr;
    const auto identifier = _ZVKTrackJson::string(object, "id");
    const auto start = _ZVKTrackJson::number(object, "start_time");
    const auto end = _ZVKTrackJson::number(object, "end_time");
    // All three fields are required; the times are not checked against each other.
    if (!identifier || !start || !end)
        return nullptr;
    // Takes the first match and stops: with identifiers "a", "b", "b", a segment naming "b" gets
    // the second entry. The list must hold no null pointers, as each is dereferenced.
    for (const auto& summary : summaries)
        if (summary->identifier() == *identifier)
            return create(summary, *start, *end);
    return nullptr;
}
