/*
 * Holds the speakers, timed items and summary segments of one text track and converts them to and
 * from JSON. Loading runs from deserializeWithInfo, which reads the file, to
 * deserializeFromString, which reads speakers before items because each item is joined to its
 * speaker by id. The add methods and createWithLanguage keep null pointers out of both lists, so
 * comparing and serializing dereference the entries unchecked. The info determines the track's
 * type, and setInfo determines which info is accepted.
 */
#include "ZVKTextTrack.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "_ZVKTrackJson.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

ZVKTextTrack::ZVKTextTrack(Private)
    : m_summariesSegments(ZVKTextTrackSummariesSegments::create())
{
}

std::shared_ptr<ZVKTextTrack> ZVKTextTrack::newWithInfo(std::shared_ptr<ZVKOrbiskTrackInfo> info)
{
    auto track = std::make_shared<ZVKTextTrack>(Private {});
    // setInfo may refuse the info; the track is still returned, then without one and with the type
    // ZVKOrbiskTrackTypeNone.
    if (info)
        track->setInfo(std::move(info));
    return track;
}

std::shared_ptr<ZVKTextTrack> ZVKTextTrack::createWithLanguage(std::string language, Speakers speakers,
    std::shared_ptr<ZVKTextTrackSummariesSegments> summariesSegments, Items items)
{
    auto track = std::make_shared<ZVKTextTrack>(Private {});
    track->m_language = std::move(language);
    track->m_speakers = std::move(speakers);
    track->m_items = std::move(items);
    // These lists bypass addSpeaker and addItem, so nulls are taken out here; isEqual, hash and
    // serialize would dereference them.
    std::erase(track->m_speakers, nullptr);
    std::erase(track->m_items, nullptr);
    // A copy is taken, unlike in setSummariesSegments, so the track does not share the caller's
    // object. Without an argument the segments made by the constructor stay.
    if (summariesSegments)
        track->m_summariesSegments = summariesSegments->copy();
    track->m_info = ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription);
    return track;
}

void ZVKTextTrack::setSummariesSegments(std::shared_ptr<ZVKTextTrackSummariesSegments> summariesSegments)
{
    // Null is ignored because isEqual and serialize use the pointer without a check.
    if (summariesSegments)
        m_summariesSegments = std::move(summariesSegments);
}

void ZVKTextTrack::setInfo(std::shared_ptr<ZVKOrbiskTrackInfo> info)
{
    if (!info || info == m_info)
        return;
    if (info->type() != ZVKOrbiskTrackTypeTranscription && info->type() != ZVKOrbiskTrackTypeTranslation)
        return;
    // While the track has no language, a translation into any language is accepted. With "en"
    // held, an info whose language is "de" or absent is ignored.
    if (info->type() == ZVKOrbiskTrackTypeTranslation && m_language && info->language() != m_language)
        return;
    m_info = std::move(info);
}

void ZVKTextTrack::addSpeaker(std::shared_ptr<ZVKTextTrackSpeaker> speaker)
{
    if (speaker)
        m_speakers.push_back(std::move(speaker));
}

void ZVKTextTrack::removeSpeaker(const std::shared_ptr<ZVKTextTrackSpeaker>& speaker)
{
    // Removes each equal speaker, not just the same object. Items keep their own pointer to a
    // speaker and are not touched.
    if (speaker)
        std::erase_if(m_speakers, [&](const auto& held) { return held->isEqual(*speaker); });
}

void ZVKTextTrack::addItem(std::shared_ptr<ZVKTextTrackItem> item)
{
    if (item)
        m_items.push_back(std::move(item));
}

void ZVKTextTrack::removeItem(const std::shared_ptr<ZVKTextTrackItem>& item)
{
    if (item)
        std::erase_if(m_items, [&](const auto& held) { return held->isEqual(*item); });
}

bool ZVKTextTrack::isEqual(const ZVKTextTrack& other) const
{
    if (this == &other)
        return true;
    if (!m_language || m_language != other.m_language)
        return false;
    const auto same = [](const auto& a, const auto& b) { return a->isEqual(*b); };
    // Order counts: the same speakers or items in another sequence make the tracks unequal. The
    // info is not compared.
    return std::equal(m_speakers.begin(), m_speakers.end(), other.m_speakers.begin(), other.m_speakers.end(), same)
        && m_summariesSegments->isEqual(*other.m_summariesSegments)
        && std::equal(m_items.begin(), m_items.end(), other.m_items.begin(), other.m_items.end(), same);
}

std::size_t ZVKTextTrack::hash() const
{
    // Speakers and summaries are left out, which still lets equal tracks hash alike. Multiplying
    // by 31 makes the order count: from a language hash h, items a and b give (h * 31 + a) * 31 +
    // b.
    std::size_t hash = std::hash<std::string> {}(m_language.value_or(""));
    for (const auto& item : m_items)
        hash = hash * 31 + item->hash();
    return hash;
}

std::string ZVKTextTrack::description() const
{
    return "<ZVKTextTrack lang: " + m_language.value_or("(null)") + ", speakers: " + std::to_string(m_speakers.size())
        + ", items: " + std::to_string(m_items.size()) + ", info: " + (m_info ? m_info->description() : "(null)") + ">";
}

ZVKOrbiskTrackType ZVKTextTrack::type() const
{
    return m_info ? m_info->type() : ZVKOrbiskTrackTypeNone;
}

std::optional<std::string> ZVKTextTrack::serialize() const
{
    if (!m_language)
        return std::nullopt;
    _ZVKTrackJson::Json object { { "lang", *m_language } };
    auto speakers = _ZVKTrackJson::Json::array();
    for (const auto& speaker : m_speakers)
        if (auto serialized = speaker->serialize())
            speakers.push_back(std::move(*serialized));
    // Speakers that cannot be written are skipped, but when none of a non-empty list is left the
    // whole call fails instead of writing an empty list. One written out of three is enough, and a
    // track without speakers writes []. Items follow the same rule below.
    if (!m_speakers.empty() && speakers.empty())
        return std::nullopt;
    object["speakers"] = std::move(speakers);
    if (auto summaries = m_summariesSegments->serialize())
        object["summaries_segments"] = std::move(*summaries);
    auto items = _ZVKTrackJson::Json::array();
    for (const auto& item : m_items)
        if (auto serialized = item->serialize())
            items.push_back(std::move(*serialized));
    if (!m_items.empty() && items.empty())
        return std::nullopt;
    object["items"] = std::move(items);
    return _ZVKTrackJson::pretty(object);
}

std::shared_ptr<ZVKTextTrack> ZVKTextTrack::deserializeWithInfo(
    std::shared_ptr<ZVKOrbiskTrackInfo> info, const std::string& basePath)
{
    if (!info || !info->fileName())
        return nullptr;
    const auto path = ZVKOrbiskResolveDocumentPath(basePath, *info->fileName());
    const auto text = path ? ZVKOrbiskReadDocumentFile(*path) : std::nullopt;
    if (!text)
        return nullptr;
    return deserializeFromString(std::move(info), *text);
}

std::shared_ptr<ZVKTextTrack> ZVKTextTrack::deserializeFromString(
    std::shared_ptr<ZVKOrbiskTrackInfo> info, const std::string& text)
{
    // The info is offered before "lang" is read, so the language test in setInfo does not apply to
    // it here.
    auto track = newWithInfo(std::move(info));
    const auto object = _ZVKTrackJson::parseObject(text);
    if (!object)
        return nullptr;
    const auto language = object->find("lang");
    const auto speakers = object->find("speakers");
    const auto items = object->find("items");
    if (language == object->end() || speakers == object->end() || !speakers->is_array() || items == object->end()
        || !items->is_array())
        return nullptr;
    // Any present value is the language; a non-text one as its JSON text.
    track->m_language = language->is_string() ? language->get<std::string>() : language->dump();
    for (const auto& speaker : *speakers)
        track->addSpeaker(ZVKTextTrackSpeaker::deserializeFromDictionary(speaker));
    const auto summaries = object->find("summaries_segments");
    if (summaries != object->end() && summaries->is_object()) {
        if (auto read = ZVKTextTrackSummariesSegments::deserializeFromDictionary(*summaries))
            track->m_summariesSegments = std::move(read);
    }
    // Each word names its speaker: found through a map built once, the first of an id winning.
    // The ids come from the file, hence the keyed hash.
    std::unordered_map<std::string_view, std::shared_ptr<ZVKTextTrackSpeaker>, KeyedHash> speakersById;
    // The keys are views of the identifiers, not copies, so the speakers must stay alive and
    // unchanged while the map is used; the track holds them.
    for (const auto& speaker : track->m_speakers)
        speakersById.try_emplace(speaker->identifier(), speaker);
    for (const auto& item : *items) {
        std::shared_ptr<ZVKTextTrackSpeaker> speaker;
        // An item without a "speaker_id", or with one that matches no speaker, is read with a null
        // speaker. An entry that is not an object yields a null item, which addItem drops.
        if (const auto speakerId = item.is_object() ? _ZVKTrackJson::string(item, "speaker_id") : std::nullopt) {
            if (const auto found = speakersById.find(*speakerId); found != speakersById.end())
                speaker = found->second;
        }
        track->addItem(ZVKTextTrackItem::deserializeFromDictionary(item, std::move(speaker)));
    }
    return track;
}
