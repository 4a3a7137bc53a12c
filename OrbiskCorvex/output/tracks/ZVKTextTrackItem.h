/*
 * Declares a timed item of a text track: a start and end time, a list of alternative wordings, an
 * optional language, a speaker, and integer codes for type and source. Items are handed out as
 * shared pointers by the create overloads and can be written to ordered JSON and read back. The
 * speaker is not part of that lookup: the caller of deserializeFromDictionary passes it in, so
 * speakers have to be at hand before the items that use them.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackItemAlternative.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackSpeaker.h"
#include "platform/core/OrderedJson.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One timed piece of a text track, its wordings ranked by confidence (highest first).
class ZVK_EXPORT ZVKTextTrackItem {
    // Tag for the public constructor. std::make_shared needs a public constructor, and outside
    // code cannot name this type, which steers it to create.
    struct Private { };

public:
    using Alternatives = std::vector<std::shared_ptr<ZVKTextTrackItemAlternative>>;
    // 0 "normal", 1 "header1", 2 "header2", 3 "header3", 4 "line-break".
    using ItemType = std::int64_t;
    // 0 "generated", 1 "captions", 2 "manual", 3 "message".
    using Source = std::int64_t;

    ZVKTextTrackItem(Private, std::string identifier, double startTime, double endTime,
        std::optional<std::string> language, std::shared_ptr<ZVKTextTrackSpeaker> speaker, ItemType itemType,
        Alternatives alternatives, Source source);

    static std::shared_ptr<ZVKTextTrackItem> create(std::string identifier, double startTime, double endTime,
        std::optional<std::string> language, std::shared_ptr<ZVKTextTrackSpeaker> speaker, ItemType itemType,
        Alternatives alternatives, Source source = 0);
    // A fresh random identifier.
    static std::shared_ptr<ZVKTextTrackItem> create(
        double startTime, double endTime, ItemType itemType, Alternatives alternatives);

    const std::string& identifier() const { return m_identifier; }
    double startTime() const { return m_startTime; }
    double endTime() const { return m_endTime; }
    const std::optional<std::string>& language() const { return m_language; }
    const std::shared_ptr<ZVKTextTrackSpeaker>& speaker() const { return m_speaker; }
    ItemType itemType() const { return m_itemType; }
    // Takes the integer as it is, without a range check; a code outside the table then gives no
    // text in itemTypeAsString.
    void setItemType(ItemType itemType) { m_itemType = itemType; }
    Source source() const { return m_source; }
    void setSource(Source source) { m_source = source; }
    // The pointers lead to alternatives that can still be changed. Calling setConfidence on one
    // does not reorder this list, as an alternative has no link back to its item.
    const Alternatives& alternatives() const { return m_alternatives; }
    void addItemAlternative(std::shared_ptr<ZVKTextTrackItemAlternative> alternative);
    void removeItemAlternative(const std::shared_ptr<ZVKTextTrackItemAlternative>& alternative);

    // Unknown or missing texts give 0; values outside the tables give no text.
    static ItemType itemTypeFromString(const std::optional<std::string>& text);
    std::optional<std::string> itemTypeAsString() const;
    static Source sourceFromString(const std::optional<std::string>& text);
    std::optional<std::string> sourceAsString() const;

    bool isEqual(const ZVKTextTrackItem& other) const;
    std::size_t hash() const;
    std::string description() const;

    // Nothing without an identifier or without any alternative.
    std::optional<platform::json::OrderedJson> serialize() const;
    static std::shared_ptr<ZVKTextTrackItem> deserializeFromDictionary(
        const platform::json::OrderedJson& object, std::shared_ptr<ZVKTextTrackSpeaker> speaker);

private:
    void sortAlternatives();

    // Identifier, times, language and speaker have no setters; after creation only the type, the
    // source and the alternatives change.
    std::string m_identifier;
    double m_startTime;
    double m_endTime;
    std::optional<std::string> m_language;
    // A shared pointer, so several items can refer to one speaker object and see the same
    // intervals.
    std::shared_ptr<ZVKTextTrackSpeaker> m_speaker;
    ItemType m_itemType;
    Alternatives m_alternatives;
    Source m_source;
};
