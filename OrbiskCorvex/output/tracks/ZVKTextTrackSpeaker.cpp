/*
 * Implements a speaker with an identifier, a name, an optional user identifier and language, and a
 * list of intervals that starts empty. Both copy and deserializeFromDictionary go through create
 * and then feed addInterval, so its null check covers them too. Equality and hash look at the
 * identifier and name alone, which means two speakers can be equal while their intervals, language
 * or user identifier differ.
 */
#include "ZVKTextTrackSpeaker.h"

#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "_ZVKTrackJson.h"

#include <algorithm>
#include <functional>

ZVKTextTrackSpeaker::ZVKTextTrackSpeaker(Private, std::string identifier, std::optional<std::string> userIdentifier,
    std::string name, std::optional<std::string> language)
    : m_identifier(std::move(identifier))
    , m_userIdentifier(std::move(userIdentifier))
    , m_name(std::move(name))
    , m_language(std::move(language))
{
}

std::shared_ptr<ZVKTextTrackSpeaker> ZVKTextTrackSpeaker::create(std::string identifier,
    std::optional<std::string> userIdentifier, std::string name, std::optional<std::string> language)
{
    return std::make_shared<ZVKTextTrackSpeaker>(
        Private {}, std::move(identifier), std::move(userIdentifier), std::move(name), std::move(language));
}

std::shared_ptr<ZVKTextTrackSpeaker> ZVKTextTrackSpeaker::createWithName(std::string name)
{
    // The identifier is random, so two calls with the same name give speakers that in practice do
    // not compare equal.
    return create(ZVKRandomMD5String(), std::nullopt, std::move(name));
}

void ZVKTextTrackSpeaker::addInterval(std::shared_ptr<ZVKTextTrackSpeakerInterval> interval)
{
    // Dropping null here lets the other methods dereference each held interval without a test.
    // deserializeFromDictionary leans on this to skip entries that cannot be read.
    if (interval)
        m_intervals.push_back(std::move(interval));
}

void ZVKTextTrackSpeaker::removeInterval(const std::shared_ptr<ZVKTextTrackSpeakerInterval>& interval)
{
    if (!interval)
        return;
    // Matches by times, not by pointer: passing a separately built 1.0 to 2.0 removes both such
    // entries from a list of 1.0 to 2.0, 1.0 to 2.0 and 3.0 to 4.0.
    std::erase_if(m_intervals, [&](const auto& held) { return held->isEqual(*interval); });
}

std::shared_ptr<ZVKTextTrackSpeaker> ZVKTextTrackSpeaker::copy() const
{
    // The copy keeps the identifier and so compares equal to this speaker, but it has its own
    // list: adding or removing intervals there leaves this one as it was.
    auto copied = create(m_identifier, m_userIdentifier, m_name, m_language);
    for (const auto& interval : m_intervals)
        copied->addInterval(ZVKTextTrackSpeakerInterval::create(interval->startTime(), interval->endTime()));
    return copied;
}

bool ZVKTextTrackSpeaker::isEqual(const ZVKTextTrackSpeaker& other) const
{
    return m_identifier == other.m_identifier && m_name == other.m_name;
}

std::size_t ZVKTextTrackSpeaker::hash() const
{
    // Without the shift, a speaker whose identifier equals its name would hash to 0, since equal
    // values cancel under XOR.
    return std::hash<std::string> {}(m_identifier) ^ (std::hash<std::string> {}(m_name) << 1);
}

std::string ZVKTextTrackSpeaker::description() const
{
    return "<ZVKTextTrackSpeaker id: " + m_identifier + ", name: " + m_name
        + ", intervals: " + std::to_string(m_intervals.size()) + ">";
}

std::optional<platform::json::OrderedJson> ZVKTextTrackSpeaker::serialize() const
{
    if (m_identifier.empty() || m_name.empty())
        return std::nullopt;
    platform::json::OrderedJson object { { "id", m_identifier }, { "name", m_name } };
    if (m_userIdentifier)
        object["user_id"] = *m_userIdentifier;
    if (m_language)
        object["lang"] = *m_language;
    // The key is left out when there are no intervals; reading takes a missing key as an empty
    // list.
    if (!m_intervals.empty()) {
        auto intervals = platform::json::OrderedJson::array();
        for (const auto& interval : m_intervals)
            intervals.push_back(interval->serialize());
        object["speaking_intervals"] = std::move(intervals);
    }
    return object;
}

std::shared_ptr<ZVKTextTrackSpeaker> ZVKTextTrackSpeaker::deserializeFromDictionary(
    const platform::json::OrderedJson& object)
{
    if (!object.is_object())
        return nullptr;
    auto identifier = _ZVKTrackJson::string(object, "id");
    auto name = _ZVKTrackJson::string(object, "name");
    if (!identifier || !name)
        return nullptr;
    auto speaker = create(std::move(*identifier), _ZVKTrackJson::string(object, "user_id"), std::move(*name),
        _ZVKTrackJson::string(object, "lang"));
    const auto intervals = object.find("speaking_intervals");
    // The intervals are optional. A missing key or a value that is not an array leaves the list
    // empty instead of failing the whole read.
    if (intervals != object.end() && intervals->is_array()) {
        for (const auto& interval : *intervals)
            speaker->addInterval(ZVKTextTrackSpeakerInterval::deserializeFromDictionary(interval));
    }
    return speaker;
}
