#pragma once

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace kalvo {

// How to voice and show one companion: avatar id, voices at speech providers and recorded
// videos, from the "avatar" object of a backend companion record.
struct MentorModelParameters {
    struct Video {
        enum class Size { original, preview, head, unknown };
        enum class Type { regular, hd, temporary, regularGreenscreen, hdGreenscreen, temporaryGreenscreen, unknown };

        std::optional<QString> id;
        std::optional<Size> size;
        std::optional<Type> type;
        std::optional<QUrl> previewURL;
        std::optional<QUrl> idleVideoURL;
        std::optional<QUrl> originalVideoURL;
        std::optional<QUrl> faceDetsURL;

        bool operator==(const Video&) const = default;
    };

    struct Voice {
        enum class Providers { OpenAI, ElevenLabs };

        QString externalID;
        Providers provider = Providers::OpenAI;

        bool operator==(const Voice&) const = default;
    };

    std::optional<QString> id;
    std::optional<QString> name;
    std::vector<Voice> voices;
    std::vector<Video> videos;

    // Original+hd, else original+regular, else the first video.
    std::optional<Video> preferredVideo() const;
    // The preferred video's idle URL, else its original URL.
    std::optional<QUrl> downloadVideoURL() const;
    // The first OpenAI voice, when its id is exactly one of the realtime voice names.
    std::optional<QString> openAIVoice() const;

    bool operator==(const MentorModelParameters&) const = default;
};

const char* toString(MentorModelParameters::Video::Size size);
const char* toString(MentorModelParameters::Video::Type type);
const char* toString(MentorModelParameters::Voice::Providers provider);
// Contains "original", else "preview", else "head" (case-sensitive), else unknown.
MentorModelParameters::Video::Size videoSizeFromString(const QString& text);
// Exact written form, else unknown.
MentorModelParameters::Video::Type videoTypeFromString(const QString& text);
std::optional<MentorModelParameters::Voice::Providers> voiceProviderFromString(const QString& text);
// The realtime protocol's voice names, matched exactly.
bool isRealtimeVoiceName(const QString& name);

void to_json(nlohmann::json& j, const MentorModelParameters::Video& video);
void from_json(const nlohmann::json& j, MentorModelParameters::Video& video);
void to_json(nlohmann::json& j, const MentorModelParameters::Voice& voice);
void from_json(const nlohmann::json& j, MentorModelParameters::Voice& voice);
void to_json(nlohmann::json& j, const MentorModelParameters& parameters);
void from_json(const nlohmann::json& j, MentorModelParameters& parameters);

} // namespace kalvo
