/*
 * Checks how conversation items and their content parts are read from and written to JSON, which
 * error each malformed input gives, and how strict the base64 codec beneath the audio fields is.
 * The two JSON constants are shared starting points: tests alter copies of them, through with() or
 * a local variable, so the order of the tests does not matter. Malformed items go through
 * expectDecodingError(), which compares the error kind and key path and, where given, the exact
 * text.
 */
#include "OpenAI/Base64.h"
#include "OpenAI/Item.h"
#include "RecordsTestSupport.h"

using namespace OpenAI;
using namespace records_test;

namespace {

// Four parts of different types. "AAEC" is base64 for the bytes 00 01 02. The third part has no
// transcript, which the round-trip test depends on.
const Json userMessage = { { "id", "msg_1" }, { "type", "message" }, { "status", "completed" }, { "role", "user" },
    { "content",
        { { { "type", "input_audio" }, { "audio", "AAEC" }, { "transcript", "hi" } },
            { { "type", "input_text" }, { "text", "typed" } }, { { "type", "audio" }, { "audio", "AAEC" } },
            { { "type", "text" }, { "text", "said" } } } } };

const Json functionCall = { { "type", "function_call" }, { "id", "fc_1" }, { "status", "completed" },
    { "call_id", "call_1" }, { "name", "find" }, { "arguments", "{}" } };

} // namespace

TEST(ItemCoding, MessageRoundTripWritesNullTranscripts)
{
    const Item item = Item::fromJson(userMessage);
    ASSERT_EQ(item.kind(), Item::Kind::message);
    EXPECT_EQ(item.id(), "msg_1");
    const auto& content = item.asMessage()->content;
    ASSERT_EQ(content.size(), 4u);
    EXPECT_EQ(content[0].kind, Item::Message::Content::Kind::input_audio);
    EXPECT_EQ(content[0].audio.audio, QByteArray::fromHex("000102"));
    EXPECT_EQ(content[0].textOrTranscript(), "hi");
    EXPECT_EQ(content[1].textOrTranscript(), "typed");
    // An audio part without a transcript gives no value here, as opposed to an empty text.
    EXPECT_FALSE(content[2].textOrTranscript());

    Json expected = userMessage;
    // Writing is not a plain echo of the input: an absent transcript comes back as an explicit
    // null, so the expected JSON is adjusted for the third part only.
    expected["content"][2]["transcript"] = nullptr;
    EXPECT_EQ(item.toJson(), expected);
    // Null and absent read as the same value, so the item survives the round trip even though its
    // JSON changed.
    EXPECT_EQ(Item::fromJson(item.toJson()), item);
}

TEST(ItemCoding, ConstructorsSetTypeAndStatus)
{
    const Item message = Item::message(
        Item::Message("msg_2", Item::ItemRole::user, { Item::Message::Content::makeInputText("Hello") }));
    // No status was passed in, so "completed" comes from the constructor. The function call output
    // below writes no status key at all.
    EXPECT_EQ(message.toJson(),
        Json({ { "id", "msg_2" }, { "type", "message" }, { "status", "completed" }, { "role", "user" },
            { "content", { { { "type", "input_text" }, { "text", "Hello" } } } } }));
    const Item output = Item::functionCallOutput(Item::FunctionCallOutput("fco_1", "call_1", ""));
    EXPECT_EQ(output.toJson(),
        Json({ { "id", "fco_1" }, { "type", "function_call_output" }, { "call_id", "call_1" }, { "output", "" } }));
    EXPECT_EQ(Item::fromJson(functionCall).toJson(), functionCall);
}

TEST(ItemCoding, ContentPartConvertsToMessageContent)
{
    // The bytes 01 02 encode to "AQI=", where the single "=" pads a final group of two bytes.
    Item::Audio audio { QByteArray("\x01\x02", 2), std::nullopt };
    const Item::Message::Content content(Item::ContentPart::makeAudio(audio));
    EXPECT_EQ(content.kind, Item::Message::Content::Kind::audio);
    EXPECT_EQ(content.audio, audio);
    EXPECT_EQ(content.toJson(), Json({ { "type", "audio" }, { "audio", "AQI=" }, { "transcript", nullptr } }));
    EXPECT_EQ(Item::Message::Content(Item::ContentPart::makeText("x")), Item::Message::Content::makeText("x"));
}

TEST(ItemCoding, AudioMembersMayBeMissingOrNull)
{
    // Absent, null and empty audio must end up as the same content, so code reading a part cannot
    // tell them apart. Spelling out Json for each element lets the loop deduce an initializer list
    // of Json.
    for (const Json& part :
        { Json({ { "type", "input_audio" } }), Json({ { "type", "input_audio" }, { "audio", nullptr } }),
            Json({ { "type", "input_audio" }, { "audio", "" }, { "transcript", nullptr } }) }) {
        SCOPED_TRACE(part.dump());
        const auto content = Item::Message::Content::fromJson(part);
        EXPECT_EQ(content.kind, Item::Message::Content::Kind::input_audio);
        EXPECT_TRUE(content.audio.audio.isEmpty());
        EXPECT_FALSE(content.audio.transcript);
    }
}

TEST(ItemCoding, DecodingErrors)
{
    Json noStatus = functionCall;
    noStatus.erase("status");
    // The read is stored as a function so that it throws inside expectDecodingError(), not while
    // the table is being built. A null description leaves the error text unchecked.
    struct Case {
        const char* name;
        std::function<void()> read;
        Kind kind;
        const char* path;
        const char* description;
    };
    const Case cases[] = {
        { "call without status", [&] { Item::fromJson(noStatus); }, Kind::keyNotFound, "status", nullptr },
        { "capitalised item type", [] { Item::fromJson(with(userMessage, "type", "Message")); }, Kind::dataCorrupted,
            "type", "Unknown item type: Message" },
        { "item without type",
            [] {
                Item::fromJson(Json({ { "id", "x" } }));
            },
            Kind::keyNotFound, "type", nullptr },
        { "camelCase status", [] { Item::fromJson(with(userMessage, "status", "inProgress")); }, Kind::dataCorrupted,
            "status", nullptr },
        { "unknown role", [] { Item::fromJson(with(userMessage, "role", "tool")); }, Kind::dataCorrupted, "role",
            nullptr },
        { "line break in audio",
            [] {
                // The text is valid base64 on either side of the line break; the break alone makes
                // it fail, as whitespace is not skipped.
                Item::Message::Content::fromJson({ { "type", "audio" }, { "audio", "AAEC\nAAEC" } });
            },
            Kind::dataCorrupted, "audio", "Invalid base64-encoded audio data." },
        { "bad transcript first",
            [] {
                // Both members are bad here: "!" is not base64 and 1 is not a string. The expected
                // path pins the order, with the transcript read before the audio is decoded.
                Item::Message::Content::fromJson({ { "type", "audio" }, { "audio", "!" }, { "transcript", 1 } });
            },
            Kind::typeMismatch, "transcript", nullptr },
        { "input_text as a content part",
            [] {
                // A ContentPart accepts fewer types than Message::Content, which reads this same
                // JSON successfully at the end of the test.
                Item::ContentPart::fromJson({ { "type", "input_text" }, { "text", "x" } });
            },
            Kind::dataCorrupted, "type", "Unknown content type: input_text" },
        { "unknown content type",
            [] {
                Item::Message::Content::fromJson({ { "type", "image" } });
            },
            Kind::dataCorrupted, "type", "Unknown content type: image" },
        { "text part without text",
            [] {
                // Text is required in a text part, whereas an audio part may lack its audio.
                Item::Message::Content::fromJson({ { "type", "text" } });
            },
            Kind::keyNotFound, "text", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectDecodingError(c.read, c.kind, c.path, c.description);
    }
    // Counterpart to the camelCase row above: the snake_case spelling is the one accepted.
    EXPECT_EQ(
        Item::fromJson(with(userMessage, "status", "in_progress")).asMessage()->status, Item::ItemStatus::in_progress);
    EXPECT_EQ(Item::Message::Content::fromJson({ { "type", "input_text" }, { "text", "x" } }).kind,
        Item::Message::Content::Kind::input_text);
}

TEST(Base64Coding, EncodesPaddedAndDecodesStrictly)
{
    // Lengths of one, two and three bytes cover the padding cases "==", "=" and none. The bytes fb
    // ff split into the six-bit values 62, 63 and 60, giving "+/8=" and so both symbols that the
    // URL-safe alphabet replaces.
    const std::pair<QByteArray, const char*> known[] = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foob", "Zm9vYg==" }, { "\xfb\xff", "+/8=" } };
    for (const auto& [bytes, text] : known) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64::encode(bytes), text);
        EXPECT_EQ(Base64::decode(text), bytes);
    }
    // Covers missing or short padding, whitespace at either end, the URL-safe characters "-" and
    // "_", a lone character before padding, data after padding, surplus padding, and padding with
    // no data.
    for (const char* invalid :
        { "Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Z===", "Zg==Zg==", "Zm9v=", "====" }) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(Base64::decode(invalid));
    }
    // 256 is 85 × 3 + 1, so this input also ends in a padded group. Qt's own encoder serves as the
    // independent reference.
    QByteArray all;
    for (int value = 0; value < 256; ++value)
        all.append(char(value));
    EXPECT_EQ(Base64::encode(all), all.toBase64());
    EXPECT_EQ(Base64::decode(all.toBase64().toStdString()), all);
}
