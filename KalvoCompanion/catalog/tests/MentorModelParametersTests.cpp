/*
 * Turns short JSON texts into MentorModelParameters and checks what comes out: which records are
 * refused and with which kind of error, how size and type strings become enum values, and which
 * video, download address and voice are then picked. Most tests loop over a table of cases and
 * print the failing input, so a new rule usually means a new row. The last test goes the other
 * way, from the decoded value back to JSON and in again.
 */
#include "KalvoCompanion/catalog/MentorModelParameters.h"
#include "platform/core/Json.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using Video = MentorModelParameters::Video;
using nlohmann::json;

// Malformed text throws the JSON library's own parse error before decoding starts, so case strings
// must be valid JSON for a DecodingError to say something about the record.
MentorModelParameters decodeParameters(const char* text)
{
    return platform::json::decode<MentorModelParameters>(json::parse(text));
}

TEST(MentorModelParameters, RejectsWhatFailsTheRecord)
{
    struct Case {
        const char* input;
        platform::DecodingError::Kind kind;
        // Null means only the error kind is compared.
        const char* description;
    };
    // A missing "videos" is keyNotFound, but a present, empty array is dataCorrupted. Provider
    // names are case-sensitive: "openai" is refused as corrupted, while "OpenAI" gets far enough
    // for its absent external_id to be reported.
    const Case cases[] = {
        { R"({"videos": []})", platform::DecodingError::Kind::dataCorrupted, "Empty videos Array" },
        { R"({})", platform::DecodingError::Kind::keyNotFound, nullptr },
        { R"({"videos": [{"video_size": 3}]})", platform::DecodingError::Kind::typeMismatch, nullptr },
        { R"({"videos": [{"preview_url": ""}]})", platform::DecodingError::Kind::dataCorrupted, nullptr },
        { R"({"videos": [{}], "voices": [{"provider": "openai", "external_id": "alloy"}]})",
            platform::DecodingError::Kind::dataCorrupted, nullptr },
        { R"({"videos": [{}], "voices": [{"provider": "OpenAI"}]})", platform::DecodingError::Kind::keyNotFound,
            nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            decodeParameters(c.input);
            // FAIL returns from the test, so the first input that wrongly decodes also stops the
            // later cases.
            FAIL() << "decoded";
        } catch (const platform::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            if (c.description) {
                EXPECT_EQ(error.debugDescription(), c.description);
            }
        }
    }
}

TEST(MentorModelParameters, ReadsSizesAndTypesByTheirRules)
{
    struct Case {
        const char* size;
        const char* type;
        Video::Size expectedSize;
        Video::Type expectedType;
    };
    // "preview_original" gives original, so that word counts anywhere in a size and beats
    // "preview". Case matters in both fields: "Head" and "HD" become unknown instead of raising an
    // error.
    const Case cases[] = {
        { "super_original_1080", "hd", Video::Size::original, Video::Type::hd },
        { "preview_original", "HD", Video::Size::original, Video::Type::unknown },
        { "Head", "hd_greenscreen", Video::Size::unknown, Video::Type::hdGreenscreen },
        { "head", "temporary_greenscreen", Video::Size::head, Video::Type::temporaryGreenscreen },
        { "preview", "regular", Video::Size::preview, Video::Type::regular },
    };
    for (const auto& c : cases) {
        // The extra braces matter: they make "videos" an array holding one object instead of the
        // object itself.
        const auto text = json { { "videos", { { { "video_size", c.size }, { "video_type", c.type } } } } }.dump();
        const auto parameters = decodeParameters(text.c_str());
        EXPECT_EQ(parameters.videos[0].size, c.expectedSize) << c.size;
        EXPECT_EQ(parameters.videos[0].type, c.expectedType) << c.type;
    }
}

TEST(MentorModelParameters, DefaultsAndEmptyVideo)
{
    // A null "voices" reads as an empty list, the unlisted key is ignored, and a video without any
    // members is still accepted.
    const auto parameters = decodeParameters(R"({"videos": [{}], "voices": null, "extra": 1})");
    EXPECT_TRUE(parameters.voices.empty());
    ASSERT_TRUE(parameters.preferredVideo());
    EXPECT_FALSE(parameters.preferredVideo()->size);
    EXPECT_FALSE(parameters.downloadVideoURL());
    EXPECT_FALSE(parameters.openAIVoice());
}

TEST(MentorModelParameters, PrefersOriginalHdThenOriginalRegularThenFirst)
{
    struct Case {
        const char* videos;
        const char* expectedId;
    };
    // Size and type must match on the same video. In the last row F is hd without a size and G is
    // original without a type, so neither qualifies and the first entry, F, is returned.
    const Case cases[] = {
        { R"([{"id":"A","video_size":"original","video_type":"regular"},{"id":"B","video_size":"original","video_type":"hd"}])",
            "B" },
        { R"([{"id":"X","video_size":"preview","video_type":"hd"},{"id":"C","video_size":"original","video_type":"regular"}])",
            "C" },
        { R"([{"id":"D","video_size":"head","video_type":"hd"},{"id":"E","video_size":"preview","video_type":"regular"}])",
            "D" },
        { R"([{"id":"F","video_type":"hd"},{"id":"G","video_size":"original"}])", "F" },
    };
    for (const auto& c : cases) {
        const auto text = std::string(R"({"videos": )") + c.videos + "}";
        EXPECT_EQ(decodeParameters(text.c_str()).preferredVideo()->id, QString::fromLatin1(c.expectedId)) << c.videos;
    }
}

TEST(MentorModelParameters, DownloadUrlPrefersIdleVideo)
{
    auto parameters = decodeParameters(
        R"({"videos": [{"video_size":"original","video_type":"hd","idle_video_url":"https://cdn.example/idle.mp4","original_video_url":"https://cdn.example/o.mp4"}]})");
    EXPECT_EQ(parameters.downloadVideoURL(), QUrl("https://cdn.example/idle.mp4"));
    // With the idle address gone, the same video falls back to its original address.
    parameters.videos[0].idleVideoURL.reset();
    EXPECT_EQ(parameters.downloadVideoURL(), QUrl("https://cdn.example/o.mp4"));
}

TEST(MentorModelParameters, OpenAIVoiceIsTheFirstOpenAIEntryOnly)
{
    struct Case {
        const char* voices;
        std::optional<QString> expected;
    };
    // In the second row the first OpenAI entry, "Alloy", yields no voice, and the search does not
    // go on to the valid "alloy" behind it.
    const Case cases[] = {
        { R"([{"provider":"ElevenLabs","external_id":"alloy"},{"provider":"OpenAI","external_id":"nova"}])",
            QString("nova") },
        { R"([{"provider":"OpenAI","external_id":"Alloy"},{"provider":"OpenAI","external_id":"alloy"}])",
            std::nullopt },
        { R"([{"provider":"ElevenLabs","external_id":"nova"}])", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto text = std::string(R"({"videos": [{}], "voices": )") + c.voices + "}";
        EXPECT_EQ(decodeParameters(text.c_str()).openAIVoice(), c.expected) << c.voices;
    }
}

TEST(MentorModelParameters, WritesTheWireKeysAndReadsThemBack)
{
    const auto parameters = decodeParameters(
        R"({"id":"av1","videos":[{"id":"v","video_size":"original","video_type":"regular_greenscreen","face_dets_url":"https://cdn.example/f.json"}],
            "voices":[{"provider":"ElevenLabs","external_id":"x1"}]})");
    const json written = parameters;
    // Object comparison ignores key order but not extra keys, so an unset optional written as null
    // would fail here.
    EXPECT_EQ(written, json::parse(R"({"id":"av1","voices":[{"external_id":"x1","provider":"ElevenLabs"}],
        "videos":[{"id":"v","video_size":"original","video_type":"regular_greenscreen","face_dets_url":"https://cdn.example/f.json"}]})"));
    EXPECT_EQ(platform::json::decode<MentorModelParameters>(written), parameters);
}

} // namespace
} // namespace kalvo
