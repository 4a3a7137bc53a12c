/*
 * Checks how server events are read from JSON: the type string selects the alternative, and the
 * remaining members are then decoded for it. Most tests take a golden message or the audioDelta
 * literal, change one member in a copy and pass it to read(). The result is compared by kind, by
 * record or as a whole event, while refused input must give a given error kind at a given path.
 * Golden files are looked up by event type, so the required-member test depends on one file for
 * each kind.
 */
#include "OpenAI/ServerEvent.h"
#include "RecordsTestSupport.h"

using namespace OpenAI;
using namespace records_test;

namespace {

// The delta text decodes to the bytes 00 01 02. The two indices differ, 2 and 3, so a reader that
// swapped them would be caught by the accessor test.
const Json audioDelta = { { "type", "response.audio.delta" }, { "event_id", "e1" }, { "response_id", "r1" },
    { "item_id", "i1" }, { "output_index", 2 }, { "content_index", 3 }, { "delta", "AAEC" } };

ServerEvent read(const Json& j)
{
    return ServerEvent::fromJson(j);
}

} // namespace

TEST(ServerEventReading, TypeMustMatchExactly)
{
    // Near misses in case, surrounding spaces, prefix and suffix must all be refused, so matching
    // may not trim, fold case or accept a partial name. The message repeats the received type
    // unchanged.
    const char* unknownTypes[] = { "Error", "error ", " error", "RESPONSE.DONE", "response.audio",
        "response.audio.delta.x", "", "session.create", "response.output_audio.delta" };
    for (const char* type : unknownTypes) {
        SCOPED_TRACE(type);
        Json j = audioDelta;
        j["type"] = type;
        expectDecodingError(
            [&] { read(j); }, Kind::dataCorrupted, "type", (std::string("Unknown event type: ") + type).c_str());
    }
    expectDecodingError([&] { read(Json { { "event_id", "e1" } }); }, Kind::keyNotFound, "type");
    expectDecodingError([&] { read(Json { { "type", nullptr }, { "event_id", "e1" } }); }, Kind::valueNotFound, "type");
    expectDecodingError([&] { read(Json { { "type", 7 }, { "event_id", "e1" } }); }, Kind::typeMismatch, "type");
    // The root itself has the wrong type here, so no key has been entered and the path is empty.
    expectDecodingError([&] { read(Json::array()); }, Kind::typeMismatch, "");
}

TEST(ServerEventReading, SharedRecordsStayDistinctAlternatives)
{
    // One payload is read under two types. The records inside are the same, so only the kind can
    // make the two events unequal, and equality therefore has to take it into account.
    Json response = golden("server/response.created.json");
    response["type"] = "response.done";
    EXPECT_EQ(read(response).kind(), ServerEvent::Kind::responseDone);
    response["type"] = "response.created";
    EXPECT_EQ(read(response).kind(), ServerEvent::Kind::responseCreated);
    EXPECT_NE(read(response), read(with(response, "type", "response.done")));

    Json session = golden("server/session.created.json");
    EXPECT_EQ(read(session).kind(), ServerEvent::Kind::sessionCreated);
    session["type"] = "session.updated";
    EXPECT_EQ(read(session).kind(), ServerEvent::Kind::sessionUpdated);
}

// Every member of every event is required except the two previous_item_id members: dropping it
// fails with keyNotFound, nulling it with valueNotFound, both at its key.
TEST(ServerEventReading, EveryRequiredMemberMissingOrNullFails)
{
    // The cast relies on the kinds being numbered from 0 without gaps up to kindCount - 1. A new
    // kind is picked up by this loop without further edits, but needs its own golden file.
    for (size_t index = 0; index < ServerEvent::kindCount; ++index) {
        const auto type = std::string(ServerEvent::typeString(static_cast<ServerEvent::Kind>(index)));
        const Json wire = golden(QString::fromStdString("server/" + type + ".json"));
        for (const auto& [key, value] : wire.items()) {
            // Without its type an event cannot be matched to an alternative, so that key is left
            // to the type test above.
            if (key == "type")
                continue;
            SCOPED_TRACE(type + " without " + key);
            Json missing = wire;
            missing.erase(key);
            Json null = wire;
            null[key] = nullptr;
            // The optional key gives the same event whether it is missing or null, and toJson then
            // leaves it out.
            if (key == "previous_item_id") {
                EXPECT_FALSE(read(missing).toJson().contains(key));
                EXPECT_EQ(read(null), read(missing));
                continue;
            }
            expectDecodingError([&] { read(missing); }, Kind::keyNotFound, key);
            expectDecodingError([&] { read(null); }, Kind::valueNotFound, key);
        }
    }
}

TEST(ServerEventReading, AudioDeltaIsStrictBase64)
{
    EXPECT_EQ(read(audioDelta).get<ServerEvent::Kind::responseAudioDelta>().delta, QByteArray::fromHex("000102"));
    EXPECT_TRUE(read(with(audioDelta, "delta", "")).get<ServerEvent::Kind::responseAudioDelta>().delta.isEmpty());

    // Each text breaks one strictness rule: line breaks or spaces inside or after the data, a
    // length that is not a multiple of four as in AAE, a character outside the alphabet, or
    // padding in the wrong place as in =AAA. Qt's default base64 decoding skips illegal
    // characters, so a lenient call would accept several of these.
    const char* invalid[] = { "AAEC\n", "AA\nEC", "AAE", "AAE=C", "AA EC", "AAE*", "AAEC=", "=AAA", "AAEC\r\n" };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        expectDecodingError([&] { read(with(audioDelta, "delta", text)); }, Kind::dataCorrupted, "delta",
            "Invalid base64-encoded audio data.");
    }
    expectDecodingError([&] { read(with(audioDelta, "delta", 5)); }, Kind::typeMismatch, "delta");
}

TEST(ServerEventReading, NumbersKeepTheirKinds)
{
    const Json base = golden("server/rate_limits.updated.json");
    // Works on a fresh copy each time and changes only the first entry, which is why the paths
    // below say Index 0.
    auto withLimit = [&](const char* key, Json value) {
        Json j = base;
        j["rate_limits"][0][key] = std::move(value);
        return j;
    };
    EXPECT_EQ(
        read(withLimit("reset_seconds", 1)).get<ServerEvent::Kind::rateLimitsUpdated>().rateLimits[0].resetSeconds,
        1.0);
    // A whole number written with a fraction part is still that integer.
    EXPECT_EQ(read(withLimit("limit", 7.0)).get<ServerEvent::Kind::rateLimitsUpdated>().rateLimits[0].limit, 7);
    // A fraction is a number, so 1.5 fails on its value with dataCorrupted, while text and
    // booleans fail on their type with typeMismatch.
    expectDecodingError([&] { read(withLimit("limit", 1.5)); }, Kind::dataCorrupted, "rate_limits.Index 0.limit");
    expectDecodingError([&] { read(withLimit("limit", "1")); }, Kind::typeMismatch, "rate_limits.Index 0.limit");
    expectDecodingError([&] { read(withLimit("limit", true)); }, Kind::typeMismatch, "rate_limits.Index 0.limit");
    // This is the largest unsigned 64-bit value, above the signed maximum of 9223372036854775807.
    // A plain cast to int64_t would turn it into -1, so the reader has to check the range.
    expectDecodingError([&] { read(withLimit("remaining", 18446744073709551615u)); }, Kind::dataCorrupted,
        "rate_limits.Index 0.remaining");
    expectDecodingError(
        [&] { read(withLimit("reset_seconds", "60")); }, Kind::typeMismatch, "rate_limits.Index 0.reset_seconds");

    Json empty = base;
    empty["rate_limits"] = Json::array();
    EXPECT_TRUE(read(empty).get<ServerEvent::Kind::rateLimitsUpdated>().rateLimits.empty());
}

TEST(ServerEventReading, UnlistedMembersAreIgnoredAndCamelCaseKeysAccepted)
{
    Json text = golden("server/response.text.delta.json");
    const auto plain = read(text);
    // The added item is well formed but belongs to another event type, so it must neither be
    // stored nor affect equality.
    text["item"] = golden("server/response.output_item.done.json").at("item");
    text["object"] = "realtime.event";
    EXPECT_EQ(read(text), plain);

    // A key-converting reader takes "itemId" as well as "item_id".
    Json camel = golden("server/response.text.delta.json");
    camel.erase("item_id");
    camel["itemId"] = "msg_007";
    EXPECT_EQ(read(camel), plain);
}

TEST(ServerEventReading, NestedErrorsCarryTheirPath)
{
    Json created = golden("server/conversation.item.created.json");
    // Paths join object keys and array positions with dots, so the first content entry appears as
    // Index 0 below item.content.
    created["item"]["content"][0]["audio"] = "AAEC\n";
    expectDecodingError([&] { read(created); }, Kind::dataCorrupted, "item.content.Index 0.audio",
        "Invalid base64-encoded audio data.");

    Json done = golden("server/response.done.json");
    // Changing the second output item shows that the position in the path follows the failing
    // element.
    done["response"]["output"][1]["type"] = "Function_call";
    expectDecodingError(
        [&] { read(done); }, Kind::dataCorrupted, "response.output.Index 1.type", "Unknown item type: Function_call");

    Json part = golden("server/response.content_part.added.json");
    part["part"]["type"] = "input_text";
    expectDecodingError([&] { read(part); }, Kind::dataCorrupted, "part.type", "Unknown content type: input_text");

    Json session = golden("server/session.created.json");
    session["session"]["voice"] = "Alloy";
    expectDecodingError([&] { read(session); }, Kind::dataCorrupted, "session.voice");
}

TEST(ServerEventReading, AudioEventAccessorsMatchTheRecord)
{
    const auto delta = read(audioDelta);
    const Json doneJson = golden("server/response.audio.done.json");
    const auto done = read(doneJson);
    for (const auto* event : { &delta, &done }) {
        // Both audio events expose their common members through this one accessor. It yields
        // nothing for other events, as the text delta at the end shows.
        const auto audio = event->responseAudioEvent();
        ASSERT_TRUE(audio);
        const Json wire = event->toJson();
        EXPECT_EQ(audio->eventId(), QString::fromStdString(wire.at("event_id")));
        EXPECT_EQ(audio->eventId(), event->id());
        EXPECT_EQ(audio->responseId(), QString::fromStdString(wire.at("response_id")));
        EXPECT_EQ(audio->itemId(), QString::fromStdString(wire.at("item_id")));
        EXPECT_EQ(audio->outputIndex(), wire.at("output_index").get<int64_t>());
        EXPECT_EQ(audio->contentIndex(), wire.at("content_index").get<int64_t>());
    }
    EXPECT_FALSE(read(golden("server/response.text.delta.json")).responseAudioEvent());
}

TEST(ServerEventReading, BytesThatAreNotAnEventFailAsDecodingErrors)
{
    // The failures come from different stages: empty, cut-off or trailing text and invalid UTF-8
    // break parsing, while [] and null parse but are no event object. 1e999 is valid syntax that
    // overflows a double, which nlohmann reports with a different exception class than a syntax
    // error. Callers must see DecodingError for each of them.
    const char* texts[] = { "", "{", "[]", "null", "{\"type\":\"response.audio.done\",\"output_index\":1e999}",
        "{\"type\":\"error\"} trailing", "\xff\xfe" };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ServerEvent::fromJson(QByteArray(text)), platform::DecodingError);
    }
    EXPECT_EQ(ServerEvent::fromJson(QByteArray(R"({"type":"input_audio_buffer.cleared","event_id":"e"})")).kind(),
        ServerEvent::Kind::inputAudioBufferCleared);
}
