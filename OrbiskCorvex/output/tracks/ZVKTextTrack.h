#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackItem.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackSpeaker.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrackSummariesSegments.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The timed text of a document: a transcription or a translation into one language, kept in its
// own JSON file in the document folder.
class ZVK_EXPORT ZVKTextTrack : public ZVKOrbiskTrack {
    struct Private { };

public:
    using Items = std::vector<std::shared_ptr<ZVKTextTrackItem>>;
    using Speakers = std::vector<std::shared_ptr<ZVKTextTrackSpeaker>>;

    explicit ZVKTextTrack(Private);

    // Empty, without language; the info is offered to setInfo.
    static std::shared_ptr<ZVKTextTrack> newWithInfo(std::shared_ptr<ZVKOrbiskTrackInfo> info);
    // A transcription with a fresh descriptor and no file name.
    static std::shared_ptr<ZVKTextTrack> createWithLanguage(std::string language, Speakers speakers = {},
        std::shared_ptr<ZVKTextTrackSummariesSegments> summariesSegments = nullptr, Items items = {});

    const Items& items() const { return m_items; }
    const Speakers& speakers() const { return m_speakers; }
    const std::optional<std::string>& language() const { return m_language; }
    void setLanguage(std::optional<std::string> language) { m_language = std::move(language); }
    const std::shared_ptr<ZVKTextTrackSummariesSegments>& summariesSegments() const { return m_summariesSegments; }
    void setSummariesSegments(std::shared_ptr<ZVKTextTrackSummariesSegments> summariesSegments);
    const std::shared_ptr<ZVKOrbiskTrackInfo>& info() const { return m_info; }
    // Ignored when it is the current info, is neither a transcription nor a translation, or is a
    // translation into another language than the track's.
    void setInfo(std::shared_ptr<ZVKOrbiskTrackInfo> info);

    void addSpeaker(std::shared_ptr<ZVKTextTrackSpeaker> speaker);
    void removeSpeaker(const std::shared_ptr<ZVKTextTrackSpeaker>& speaker);
    void addItem(std::shared_ptr<ZVKTextTrackItem> item);
    void removeItem(const std::shared_ptr<ZVKTextTrackItem>& item);

    // A track without language equals only itself.
    bool isEqual(const ZVKTextTrack& other) const;
    std::size_t hash() const;
    std::string description() const;

    // Nothing without a language, or when speakers or items exist and none of them can be written.
    std::optional<std::string> serialize() const override;
    // The info's type; none without info.
    ZVKOrbiskTrackType type() const override;
    // Null without a file name in the info, for a file that is missing, not JSON, or lacks
    // "lang", "speakers" or "items".
    static std::shared_ptr<ZVKTextTrack> deserializeWithInfo(
        std::shared_ptr<ZVKOrbiskTrackInfo> info, const std::string& basePath);
    // The same from a file's text.
    static std::shared_ptr<ZVKTextTrack> deserializeFromString(
        std::shared_ptr<ZVKOrbiskTrackInfo> info, const std::string& text);

private:
    Items m_items;
    Speakers m_speakers;
    std::optional<std::string> m_language;
    std::shared_ptr<ZVKTextTrackSummariesSegments> m_summariesSegments;
    std::shared_ptr<ZVKOrbiskTrackInfo> m_info;
};
