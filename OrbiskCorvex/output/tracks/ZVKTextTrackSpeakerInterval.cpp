/*
 * Supplies the hash, text and JSON form of an interval, whose two times are stored as separate
 * numbers in a JSON object.
 */
#include "ZVKTextTrackSpeakerInterval.h"

#include "_ZVKTrackJson.h"

#include <functional>

std::size_t ZVKTextTrackSpeakerInterval::hash() const
{
    // The shift keeps an interval with equal start and end from always hashing to 0.
    return std::hash<double> {}(m_startTime) ^ (std::hash<double> {}(m_endTime) << 1);
}

std::string ZVKTextTrackSpeakerInterval::description() const
{
    return "<ZVKTextTrackSpeakerInterval " + std::to_string(m_startTime) + " - " + std::to_string(m_endTime) + ">";
}

platform::json::OrderedJson ZVKTextTrackSpeakerInterval::serialize() const
{
    return { { "start_time", m_startTime }, { "end_time", m_endTime } };
}

std::shared_ptr<ZVKTextTrackSpeakerInterval> ZVKTextTrackSpeakerInterval::deserializeFromDictionary(
    const platform::json::OrderedJson& object)
{
    if (!object.is_object())
        return nullptr;
    const auto start = _ZVKTrackJson::number(object, "start_time");
    const auto end = _ZVKTrackJson::number(object, "end_time");
    // Both times are required, but their order is not checked: an end before the start is accepted
    // as read.
    if (!start || !end)
        return nullptr;
    return create(*start, *end);
}
