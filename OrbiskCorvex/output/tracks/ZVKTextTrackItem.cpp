/*
 * Represents one timed piece of text with its alternatives and converts it to and from JSON. Style
 * and source are held as numbers and written as words through two tables. Alternatives are kept
 * free of nulls and in descending order of confidence: the constructor sets this up, adding sorts
 * again, and removal cannot disturb it. Serializing writes just the speaker's id, so on reading
 * the caller looks the speaker up and passes it in.
 */
#include "ZVKTextTrackItem.h"

#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "_ZVKTrackJson.h"

#include <algorithm>
#include <array>
#include <functional>

namespace {

// The position in a table is the number an item holds, so new words belong at the end: "header2"
// is 2, and a word inserted before it would make 2 stand for something else.
constexpr std::array<const char*, 5> kItemTypes { "normal", "header1", "header2", "header3", "line-break" };
constexpr std::array<const char*, 4> kSources { "generated", "captions", "manual", "message" };

// Missing and unknown texts both give 0 and so read as the table's first entry: "normal" for a
// style, "generated" for a source.
template <std::size_t N>
std::int64_t fromTable(const std::array<const char*, N>& table, const std::optional<std::string>& text)
{
    if (text) {
        for (std::size_t i = 0; i < N; ++i)
            if (*text == table[i])
                return std::int64_t(i);
    }
    return 0;
}

template <std::size_t N> std::optional<std::string> toTable(const std::array<const char*, N>& table, std::int64_t value)
{
    // Both ends are checked before the value becomes an index: with the five item types, 4 gives
    // "line-break", while 5 and -1 give no text.
    if (value < 0 || value >= std::int64_t(N))
        return std::nullopt;
    return table[std::size_t(value)];
}

} // namespace

ZVKTextTrackItem::ZVKTextTrackItem(Private, std::string identifier, double startTime, double endTime,
    std::optional<std::string> language, std::shared_ptr<ZVKTextTrackSpeaker> speaker, ItemType itemType,
    Alternatives alternatives, Source source)
    : m_identifier(std::move(identifier))
    , m_startTime(startTime)
    , m_endTime(endTime)
    , m_language(std::move(language))
    , m_speaker(std::move(speaker))
    , m_itemType(itemType)
    , m_alternatives(std::move(alternatives))
    , m_source(source)
{
    // Nulls go first, because the comparison in sortAlternatives dereferences both pointers.
    std::erase(m_alternatives, nullptr);
    sortAlternatives();
}

std::shared_ptr<ZVKTextTrackItem> ZVKTextTrackItem::create(std::string identifier, double startTime, double endTime,
    std::optional<std::string> language, std::shared_ptr<ZVKTextTrackSpeaker> speaker, ItemType itemType,
    Alternatives alternatives, Source source)
{
    return std::make_shared<ZVKTextTrackItem>(Private {}, std::move(identifier), startTime, endTime,
        std::move(language), std::move(speaker), itemType, std::move(alternatives), source);
}

std::shared_ptr<ZVKTextTrackItem> ZVKTextTrackItem::create(
    double startTime, double endTime, ItemType itemType, Alternatives alternatives)
{
    return create(ZVKRandomMD5String(), startTime, endTime, std::nullopt, nullptr, itemType, std::move(alternatives));
}

void ZVKTextTrackItem::sortAlternatives()
{
    // The stable sort keeps equal confidences in their present order: A with 0.4, B with 0.9 and C
    // with 0.9 become B, C, A.
    std::stable_sort(m_alternatives.begin(), m_alternatives.end(),
        [](const auto& a, const auto& b) { return a->confidence() > b->confidence(); });
}

void ZVKTextTrackItem::addItemAlternative(std::shared_ptr<ZVKTextTrackItemAlternative> alternative)
{
    if (!alternative)
        return;
    m_alternatives.push_back(std::move(alternative));
    sortAlternatives();
}

void ZVKTextTrackItem::removeItemAlternative(const std::shared_ptr<ZVKTextTrackItemAlternative>& alternative)
{
    if (alternative)
        std::erase_if(m_alternatives, [&](const auto& held) { return held->isEqual(*alternative); });
}

ZVKTextTrackItem::ItemType ZVKTextTrackItem::itemTypeFromString(const std::optional<std::string>& text)
{
    return fromTable(kItemTypes, text);
}

std::optional<std::string> ZVKTextTrackItem::itemTypeAsString() const
{
    return toTable(kItemTypes, m_itemType);
}

ZVKTextTrackItem::Source ZVKTextTrackItem::sourceFromString(const std::optional<std::string>& text)
{
    return fromTable(kSources, text);
}

std::optional<std::string> ZVKTextTrackItem::sourceAsString() const
{
    return toTable(kSources, m_source);
}

bool ZVKTextTrackItem::isEqual(const ZVKTextTrackItem& other) const
{
    // Language, speaker and source are not compared, so ZVKTextTrack::removeItem also removes
    // items that differ only in these. Alternatives are compared pair by pair in their sorted
    // order.
    return m_identifier == other.m_identifier && m_startTime == other.m_startTime && m_endTime == other.m_endTime
        && m_itemType == other.m_itemType
        && std::equal(m_alternatives.begin(), m_alternatives.end(), other.m_alternatives.begin(),
            other.m_alternatives.end(), [](const auto& a, const auto& b) { return a->isEqual(*b); });
}

std::size_t ZVKTextTrackItem::hash() const
{
    // Built only from fields that isEqual compares, so equal items hash alike. The different
    // shifts keep equal start and end times from cancelling each other out in the XOR.
    return std::hash<std::string> {}(m_identifier) ^ (std::hash<double> {}(m_startTime) << 1)
        ^ (std::hash<double> {}(m_endTime) << 2) ^ std::size_t(m_itemType);
}

std::string ZVKTextTrackItem::description() const
{
    std::string text = "<ZVKTextTrackItem id: " + m_identifier + ", " + std::to_string(m_startTime) + " - "
        + std::to_string(m_endTime) + ", style: " + itemTypeAsString().value_or("?") + ", alternatives:";
    for (const auto& alternative : m_alternatives)
        text += " " + alternative->description();
    return text + ">";
}

std::optional<platform::json::OrderedJson> ZVKTextTrackItem::serialize() const
{
    // Without an identifier or alternatives nothing is written, and ZVKTextTrack::serialize skips
    // the item.
    if (m_identifier.empty() || m_alternatives.empty())
        return std::nullopt;
    platform::json::OrderedJson object { { "id", m_identifier }, { "start_time", m_startTime },
        { "end_time", m_endTime } };
    if (const auto style = itemTypeAsString())
        object["style"] = *style;
    auto alternatives = platform::json::OrderedJson::array();
    for (const auto& alternative : m_alternatives)
        if (auto serialized = alternative->serialize())
            alternatives.push_back(std::move(*serialized));
    object["alternatives"] = std::move(alternatives);
    if (const auto source = sourceAsString())
        object["source"] = *source;
    if (m_language)
        object["lang"] = *m_language;
    // Without a speaker or with an empty id the key is left out, and
    // ZVKTextTrack::deserializeFromString then reads the item with a null speaker.
    if (m_speaker && !m_speaker->identifier().empty())
        object["speaker_id"] = m_speaker->identifier();
    return object;
}

std::shared_ptr<ZVKTextTrackItem> ZVKTextTrackItem::deserializeFromDictionary(
    const platform::json::OrderedJson& object, std::shared_ptr<ZVKTextTrackSpeaker> speaker)
{
    if (!object.is_object())
        return nullptr;
    auto identifier = _ZVKTrackJson::string(object, "id");
    const auto start = _ZVKTrackJson::number(object, "start_time");
    const auto end = _ZVKTrackJson::number(object, "end_time");
    const auto alternatives = object.find("alternatives");
    // Identifier, both times and the array are required, but the array may be empty, and entries
    // that give null are skipped. An item read without alternatives is one that serialize does not
    // write.
    if (!identifier || !start || !end || alternatives == object.end() || !alternatives->is_array())
        return nullptr;
    Alternatives read;
    for (const auto& alternative : *alternatives)
        if (auto one = ZVKTextTrackItemAlternative::deserializeFromDictionary(alternative))
            read.push_back(std::move(one));
    return create(std::move(*identifier), *start, *end, _ZVKTrackJson::string(object, "lang"), std::move(speaker),
        itemTypeFromString(_ZVKTrackJson::string(object, "style")), std::move(read),
        sourceFromString(_ZVKTrackJson::string(object, "source")));
}
