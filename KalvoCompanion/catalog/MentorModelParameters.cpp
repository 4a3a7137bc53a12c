/*
 * Turns a companion's voice and video parameters into JSON and back, and chooses from them the
 * video to download and the voice for realtime speech. The name tables serve both directions, so
 * changing a name changes what is written and what is recognised. Reading is lenient about video
 * sizes and types, which fall back to unknown, but an unrecognised voice provider or an empty
 * video list throws DecodingError.
 */
#include "MentorModelParameters.h"

#include "platform/core/Json.h"

#include <array>
#include <utility>

namespace kalvo {

namespace pj = platform::json;
using Video = MentorModelParameters::Video;
using Voice = MentorModelParameters::Voice;

namespace {
// A type left out of this table would be written as "unknown" and so lost on the next read.
constexpr std::array<std::pair<Video::Type, const char*>, 7> typeNames { {
    { Video::Type::regular, "regular" },
    { Video::Type::hd, "hd" },
    { Video::Type::temporary, "temporary" },
    { Video::Type::regularGreenscreen, "regular_greenscreen" },
    { Video::Type::hdGreenscreen, "hd_greenscreen" },
    { Video::Type::temporaryGreenscreen, "temporary_greenscreen" },
    { Video::Type::unknown, "unknown" },
} };
// Order matters here: videoSizeFromString takes the first name contained in the text, so
// "head_preview" reads as preview.
constexpr std::array<std::pair<Video::Size, const char*>, 4> sizeNames { {
    { Video::Size::original, "original" },
    { Video::Size::preview, "preview" },
    { Video::Size::head, "head" },
    { Video::Size::unknown, "unknown" },
} };
// The count must match the names: a larger one would leave null pointers at the end, and those
// would match an empty voice name.
constexpr std::array<const char*, 19> realtimeVoices { "alloy", "ash", "ballad", "coral", "echo", "fable", "onyx",
    "nova", "sage", "shimmer", "verse", "amuch", "dan", "elan", "marilyn", "meadow", "breeze", "cove", "ember" };
} // namespace

const char* toString(Video::Size size)
{
    for (const auto& [value, name] : sizeNames) {
        if (value == size)
            return name;
    }
    return "unknown";
}

const char* toString(Video::Type type)
{
    for (const auto& [value, name] : typeNames) {
        if (value == type)
            return name;
    }
    return "unknown";
}

const char* toString(Voice::Providers provider)
{
    // Anything but OpenAI is written as "ElevenLabs", so a further provider needs its own case
    // here and in voiceProviderFromString.
    return provider == Voice::Providers::OpenAI ? "OpenAI" : "ElevenLabs";
}

Video::Size videoSizeFromString(const QString& text)
{
    for (const auto& [value, name] : sizeNames) {
        // A text such as "original_1080" gives original and is written back as plain "original".
        if (value != Video::Size::unknown && text.contains(QLatin1String(name)))
            return value;
    }
    return Video::Size::unknown;
}

Video::Type videoTypeFromString(const QString& text)
{
    for (const auto& [value, name] : typeNames) {
        // Equality is needed because "hd" is also part of "hd_greenscreen"; a substring test would
        // confuse the two.
        if (text == QLatin1String(name))
            return value;
    }
    return Video::Type::unknown;
}

std::optional<Voice::Providers> voiceProviderFromString(const QString& text)
{
    if (text == QLatin1String("OpenAI"))
        return Voice::Providers::OpenAI;
    if (text == QLatin1String("ElevenLabs"))
        return Voice::Providers::ElevenLabs;
    return std::nullopt;
}

bool isRealtimeVoiceName(const QString& name)
{
    for (const char* voice : realtimeVoices) {
        if (name == QLatin1String(voice))
            return true;
    }
    return false;
}

std::optional<Video> MentorModelParameters::preferredVideo() const
{
    // The type is the outer loop, so an hd video late in the list beats a regular one before it. A
    // video without a size or type never matches.
    for (const auto wanted : { Video::Type::hd, Video::Type::regular }) {
        for (const auto& video : videos) {
            if (video.size == Video::Size::original && video.type == wanted)
                return video;
        }
    }
    if (videos.empty())
        return std::nullopt;
    return videos.front();
}

std::optional<QUrl> MentorModelParameters::downloadVideoURL() const
{
    const auto video = preferredVideo();
    if (!video)
        return std::nullopt;
    // Only the preferred video is consulted: when it has neither URL the result is empty, even if
    // another video has one.
    if (video->idleVideoURL)
        return video->idleVideoURL;
    return video->originalVideoURL;
}

std::optional<QString> MentorModelParameters::openAIVoice() const
{
    for (const auto& voice : voices) {
        if (voice.provider != Voice::Providers::OpenAI)
            continue;
        if (isRealtimeVoiceName(voice.externalID))
            return voice.externalID;
        // The search ends at the first OpenAI voice: with "custom" before "alloy" the result is
        // empty.
        return std::nullopt;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, const Video& video)
{
    j = nlohmann::json::object();
    pj::putOptional(j, "id", video.id);
    // An absent size writes no key, while Size::unknown is written as "unknown", which keeps the
    // two apart.
    if (video.size)
        j["video_size"] = toString(*video.size);
    if (video.type)
        j["video_type"] = toString(*video.type);
    pj::putOptional(j, "preview_url", video.previewURL);
    pj::putOptional(j, "idle_video_url", video.idleVideoURL);
    pj::putOptional(j, "original_video_url", video.originalVideoURL);
    pj::putOptional(j, "face_dets_url", video.faceDetsURL);
}

void from_json(const nlohmann::json& j, Video& video)
{
    video.id = pj::optional<QString>(j, "id");
    if (const auto size = pj::optional<QString>(j, "video_size"))
        video.size = videoSizeFromString(*size);
    if (const auto type = pj::optional<QString>(j, "video_type"))
        video.type = videoTypeFromString(*type);
    video.previewURL = pj::optional<QUrl>(j, "preview_url");
    video.idleVideoURL = pj::optional<QUrl>(j, "idle_video_url");
    video.originalVideoURL = pj::optional<QUrl>(j, "original_video_url");
    video.faceDetsURL = pj::optional<QUrl>(j, "face_dets_url");
}

void to_json(nlohmann::json& j, const Voice& voice)
{
    // Each inner pair starts with a string, so nlohmann builds an object and not an array.
    j = { { "external_id", voice.externalID.toStdString() }, { "provider", toString(voice.provider) } };
}

void from_json(const nlohmann::json& j, Voice& voice)
{
    const auto provider = pj::required<QString>(j, "provider");
    const auto parsed = voiceProviderFromString(provider);
    // The match is case-sensitive, so "openai" throws too, before either field of the voice is
    // changed.
    if (!parsed)
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
            "Cannot initialize Providers from invalid String value " + provider.toStdString(), { "provider" });
    voice.provider = *parsed;
    voice.externalID = pj::required<QString>(j, "external_id");
}

void to_json(nlohmann::json& j, const MentorModelParameters& parameters)
{
    j = nlohmann::json::object();
    pj::putOptional(j, "id", parameters.id);
    pj::putOptional(j, "name", parameters.name);
    j["voices"] = parameters.voices;
    j["videos"] = parameters.videos;
}

void from_json(const nlohmann::json& j, MentorModelParameters& parameters)
{
    parameters.name = pj::optional<QString>(j, "name");
    parameters.voices = pj::optional<std::vector<Voice>>(j, "voices").value_or(std::vector<Voice> {});
    parameters.videos = pj::required<std::vector<Video>>(j, "videos");
    parameters.id = pj::optional<QString>(j, "id");
    // Guarantees that preferredVideo finds a video in freshly decoded parameters.
    if (parameters.videos.empty())
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, "Empty videos Array", { "videos" });
}

} // namespace kalvo
