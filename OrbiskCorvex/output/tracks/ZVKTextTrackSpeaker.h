/*
 * Declares a speaker's identity together with the list of intervals in which they talk.
 * Identifier, name and language are set at creation, while the user identifier can be replaced and
 * intervals come and go later. Text-track items hold speakers by shared pointer, so a change made
 * here shows in each item that holds the same object; use copy to get one that can change apart.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackSpeakerInterval.h"
#include "platform/core/OrderedJson.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Someone who speaks in a text track, with the intervals in which they speak.
class ZVK_EXPORT ZVKTextTrackSpeaker {
    struct Private { };

public:
    ZVKTextTrackSpeaker(Private, std::string identifier, std::optional<std::string> userIdentifier, std::string name,
        std::optional<std::string> language);

    static std::shared_ptr<ZVKTextTrackSpeaker> create(std::string identifier,
        std::optional<std::string> userIdentifier, std::string name,
        std::optional<std::string> language = std::nullopt);
    // A fresh random identifier.
    static std::shared_ptr<ZVKTextTrackSpeaker> createWithName(std::string name);

    const std::string& identifier() const { return m_identifier; }
    const std::string& name() const { return m_name; }
    const std::optional<std::string>& userIdentifier() const { return m_userIdentifier; }
    void setUserIdentifier(std::optional<std::string> identifier) { m_userIdentifier = std::move(identifier); }
    const std::optional<std::string>& language() const { return m_language; }
    // Intervals stand in the order they were added and are neither sorted nor merged. The
    // reference is to the live list, so addInterval and removeInterval can invalidate iterators
    // taken from it.
    const std::vector<std::shared_ptr<ZVKTextTrackSpeakerInterval>>& intervals() const { return m_intervals; }
    void addInterval(std::shared_ptr<ZVKTextTrackSpeakerInterval> interval);
    void removeInterval(const std::shared_ptr<ZVKTextTrackSpeakerInterval>& interval);

    // The same fields and a copy of every interval.
    std::shared_ptr<ZVKTextTrackSpeaker> copy() const;
    bool isEqual(const ZVKTextTrackSpeaker& other) const;
    std::size_t hash() const;
    std::string description() const;

    // Nothing without an identifier or a name.
    std::optional<platform::json::OrderedJson> serialize() const;
    // Null when the value is not an object or lacks an identifier or a name.
    static std::shared_ptr<ZVKTextTrackSpeaker> deserializeFromDictionary(const platform::json::OrderedJson& object);

private:
    std::string m_identifier;
    std::optional<std::string> m_userIdentifier;
    std::string m_name;
    std::optional<std::string> m_language;
    // Holds no null pointers, because addInterval is the only way in.
    std::vector<std::shared_ptr<ZVKTextTrackSpeakerInterval>> m_intervals;
};
