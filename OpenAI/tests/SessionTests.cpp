/*
 * Checks that a session survives the trip to JSON and back, and that bad values are refused in
 * both directions. serviceSession() builds the common starting point; tests adjust the record
 * before writing it, or alter its JSON before reading it. Reading failures are checked by kind and
 * key path, and non-finite numbers must stop at encoding with EncodingError. The last test covers
 * the mapping between enum values and their raw strings, on which the JSON form of voices, formats
 * and turn types rests.
 */
#include "OpenAI/ClientEvent.h"
#include "OpenAI/Session.h"
#include "RecordsTestSupport.h"

#include <cmath>
#include <limits>
#include <set>

using namespace OpenAI;
using namespace records_test;
using platform::fromRawValue;
using platform::rawValue;

namespace {

// The session the realtime service sends: text and audio, pcm16 both ways, whisper-1, no turn
// detection, tool choice auto, temperature 0.8, no token limit.
Session serviceSession()
{
    // Tools are left empty, and turn detection and the token limit unset. These differ on the
    // wire: empty tools are still written as [], while an unset optional leaves no key.
    Session session;
    session.modalities = { Session::Modality::text, Session::Modality::audio };
    session.instructions = "Be brief.";
    session.voice = Session::Voice::ember;
    session.inputAudioFormat = Session::AudioFormat::pcm16;
    session.outputAudioFormat = Session::AudioFormat::pcm16;
    session.inputAudioTranscription = Session::InputAudioTranscription { "whisper-1" };
    session.toolChoice = Session::ToolChoice::automatic();
    session.temperature = 0.8;
    return session;
}

// Collecting the keys in a set makes the comparison independent of order, and it fails on an extra
// key as well as on a missing one.
std::set<std::string> keysOf(const Json& j)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : j.items())
        keys.insert(key);
    return keys;
}

} // namespace

TEST(SessionWriting, ServiceSessionHasExactlyItsKeys)
{
    // Going through text and parsing again checks what would really be sent, including that 0.8
    // comes back as the same double.
    const Json j = Json::parse(platform::json::dump(serviceSession().toJson()));
    EXPECT_EQ(keysOf(j),
        (std::set<std::string> { "modalities", "instructions", "voice", "input_audio_format", "output_audio_format",
            "input_audio_transcription", "tools", "tool_choice", "temperature" }));
    EXPECT_EQ(j.at("modalities"), Json({ "text", "audio" }));
    EXPECT_EQ(j.at("voice"), "ember");
    EXPECT_EQ(j.at("input_audio_transcription"), Json({ { "model", "whisper-1" } }));
    EXPECT_EQ(j.at("tools"), Json::array());
    EXPECT_EQ(j.at("tool_choice"), "auto");
    EXPECT_EQ(j.at("temperature"), 0.8);
    EXPECT_EQ(Session::fromJson(j), serviceSession());
}

TEST(SessionWriting, TurnDetectionAndTokenLimitRoundTrip)
{
    Session session = serviceSession();
    // Turn detection of type none is still a present object with all four members, unlike an unset
    // turnDetection. The different values 300 and 200 would reveal swapped padding and silence
    // durations.
    session.turnDetection = Session::TurnDetection { Session::TurnDetection::TurnDetectionType::none, 0.5, 300, 200 };
    session.maxOutputTokens = 4096;
    const std::string text = platform::json::dump(session.toJson());
    const Json j = Json::parse(text);
    EXPECT_EQ(j.at("turn_detection"),
        Json({ { "type", "none" }, { "threshold", 0.5 }, { "prefix_padding_ms", 300 },
            { "silence_duration_ms", 200 } }));
    // Integers are written without a fraction.
    EXPECT_NE(text.find("\"max_output_tokens\":4096"), std::string::npos) << text;
    EXPECT_NE(text.find("\"prefix_padding_ms\":300"), std::string::npos) << text;
    EXPECT_EQ(Session::fromJson(j), session);
}

TEST(SessionReading, OptionalMembersMissingOrNullGiveNone)
{
    // The same object is used for all three keys, and each erased key stays erased. After the loop
    // none of them is left, which the three checks below rely on.
    Json j = serviceSession().toJson();
    for (const char* key : { "input_audio_transcription", "turn_detection", "max_output_tokens" }) {
        SCOPED_TRACE(key);
        j[key] = nullptr;
        Session nulled = Session::fromJson(j);
        j.erase(key);
        EXPECT_EQ(Session::fromJson(j), nulled);
    }
    EXPECT_FALSE(Session::fromJson(j).inputAudioTranscription);
    EXPECT_FALSE(Session::fromJson(j).turnDetection);
    EXPECT_FALSE(Session::fromJson(j).maxOutputTokens);
}

TEST(SessionReading, FailuresNameTheirKey)
{
    const Json base = serviceSession().toJson();
    // create_response has no member to go to in the session and must not make the read fail.
    const Json turn = { { "type", "server_vad" }, { "threshold", 0.5 }, { "prefix_padding_ms", 300 },
        { "silence_duration_ms", 200 }, { "create_response", true } };
    EXPECT_EQ(Session::fromJson(with(base, "turn_detection", turn)).turnDetection->silenceDurationMs, 200);
    EXPECT_EQ(Session::fromJson(with(base, "voice", "amuch")).voice, Session::Voice::amuch);

    // Holds a complete session with one thing wrong, together with the error kind and path it must
    // produce; the name only labels a failing case in the test output.
    struct Case {
        const char* name;
        Json session;
        Kind kind;
        const char* path;
    };
    Json noTools = base;
    noTools.erase("tools");
    Json noChoice = base;
    noChoice.erase("tool_choice");
    // The kinds separate four situations: an absent key, a null for a required member, a wrong
    // JSON type, and the right type with an unaccepted value. The modality case puts the bad entry
    // second, hence Index 1.
    const Case cases[] = {
        { "no tools", noTools, Kind::keyNotFound, "tools" },
        { "no tool choice", noChoice, Kind::keyNotFound, "tool_choice" },
        { "null temperature", with(base, "temperature", nullptr), Kind::valueNotFound, "temperature" },
        { "text temperature", with(base, "temperature", "0.8"), Kind::typeMismatch, "temperature" },
        { "text token limit", with(base, "max_output_tokens", "inf"), Kind::typeMismatch, "max_output_tokens" },
        { "voice case", with(base, "voice", "Alloy"), Kind::dataCorrupted, "voice" },
        { "unknown voice", with(base, "voice", "juniper"), Kind::dataCorrupted, "voice" },
        { "turn type", with(base, "turn_detection", with(turn, "type", "semantic_vad")), Kind::dataCorrupted,
            "turn_detection.type" },
        { "modality", with(base, "modalities", Json({ "text", "video" })), Kind::dataCorrupted, "modalities.Index 1" },
        { "audio format", with(base, "output_audio_format", "PCM16"), Kind::dataCorrupted, "output_audio_format" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectDecodingError([&] { Session::fromJson(c.session); }, c.kind, c.path);
    }
}

TEST(SessionEquality, ModalityOrderMatters)
{
    // Modalities compare as a sequence, so audio, text is not equal to text, audio although both
    // hold the same values.
    Session reversed = serviceSession();
    reversed.modalities = { Session::Modality::audio, Session::Modality::text };
    EXPECT_NE(reversed, serviceSession());
}

TEST(SessionWriting, NonFiniteNumbersAreRefusedBeforeSending)
{
    // JSON has no number for NaN or infinity, and nlohmann would write null in their place, which
    // the reader refuses for temperature.
    for (double bad : { std::nan(""), std::numeric_limits<double>::infinity() }) {
        Session session = serviceSession();
        session.temperature = bad;
        EXPECT_THROW(ClientEvent::updateSession(std::nullopt, session).encoded(), platform::EncodingError);

        // Starting from a fresh session matters: with the bad temperature still in place, the
        // second check would pass without testing the threshold.
        session = serviceSession();
        session.turnDetection
            = Session::TurnDetection { Session::TurnDetection::TurnDetectionType::serverVad, bad, 1, 1 };
        EXPECT_THROW(ClientEvent::updateSession(std::nullopt, session).encoded(), platform::EncodingError);
    }
}

TEST(SessionVoice, RawValuesBothWays)
{
    EXPECT_EQ(rawValue(Session::Voice::marilyn), "marilyn");
    EXPECT_EQ(fromRawValue<Session::Voice>("cove"), Session::Voice::cove);
    // Matching is exact, and an unknown string gives an empty result instead of an exception, so
    // the caller decides how to report it.
    EXPECT_FALSE(fromRawValue<Session::Voice>("Cove"));
    EXPECT_FALSE(fromRawValue<Session::Voice>(""));
    EXPECT_EQ(rawValue(Session::TurnDetection::TurnDetectionType::serverVad), "server_vad");
    EXPECT_EQ(rawValue(Session::AudioFormat::g711_ulaw), "g711_ulaw");
}
