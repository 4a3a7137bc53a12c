/*
 * Checks the JSON that client events write and how two events compare. Events are built with the
 * ClientEvent factory functions, and most writing checks pass them through written(), which parses
 * the encoded bytes so that key order and spacing do not matter. The number and key-name test
 * looks at the raw text instead, because parsing would hide what it is after. The equality test
 * works on the event values and writes nothing.
 */
#include "OpenAI/ClientEvent.h"
#include "RecordsTestSupport.h"

using namespace OpenAI;
using namespace records_test;

namespace {

// Starts from encoded() so that the serialized bytes themselves are under test. Malformed output
// makes the parse throw, which fails the calling test.
Json written(const ClientEvent& event)
{
    return Json::parse(event.encoded().toStdString());
}

} // namespace

TEST(ClientEventWriting, OptionalMembersAreOmitted)
{
    // The expected objects are complete, so an absent optional must leave its key out: writing
    // "event_id" as null would fail the comparison. Zero is a real value and stays, as
    // "content_index": 0 shows. Audio bytes are base64-encoded on the way out: "abc" is 61 62 63
    // in hex and becomes "YWJj".
    const std::pair<ClientEvent, Json> cases[] = {
        { ClientEvent::commitInputAudioBuffer(std::nullopt), { { "type", "input_audio_buffer.commit" } } },
        { ClientEvent::commitInputAudioBuffer("e1"),
            { { "type", "input_audio_buffer.commit" }, { "event_id", "e1" } } },
        { ClientEvent::clearInputAudioBuffer(std::nullopt), { { "type", "input_audio_buffer.clear" } } },
        { ClientEvent::cancelResponse(std::nullopt), { { "type", "response.cancel" } } },
        { ClientEvent::createResponse(std::nullopt, std::nullopt), { { "type", "response.create" } } },
        { ClientEvent::appendInputAudioBuffer(std::nullopt, "abc"),
            { { "type", "input_audio_buffer.append" }, { "audio", "YWJj" } } },
        { ClientEvent::appendInputAudioBuffer(std::nullopt, {}),
            { { "type", "input_audio_buffer.append" }, { "audio", "" } } },
        { ClientEvent::truncateConversationItem(std::nullopt, "msg_1", 0, 1500),
            { { "type", "conversation.item.truncate" }, { "item_id", "msg_1" }, { "content_index", 0 },
                { "audio_end_ms", 1500 } } },
        { ClientEvent::truncateConversationItem(std::nullopt, std::nullopt, 0, 1500),
            { { "type", "conversation.item.truncate" }, { "content_index", 0 }, { "audio_end_ms", 1500 } } },
        { ClientEvent::deleteConversationItem(std::nullopt, "msg_1", 0, 0),
            { { "type", "conversation.item.delete" }, { "item_id", "msg_1" }, { "content_index", 0 },
                { "audio_end_ms", 0 } } },
        { ClientEvent::createConversationItem(
              std::nullopt, std::nullopt, Item::functionCallOutput(Item::FunctionCallOutput("o1", "c1", "done"))),
            { { "type", "conversation.item.create" },
                { "item",
                    { { "id", "o1" }, { "type", "function_call_output" }, { "call_id", "c1" },
                        { "output", "done" } } } } },
        { ClientEvent::createConversationItem(
              std::nullopt, "msg_0", Item::functionCallOutput(Item::FunctionCallOutput("o1", "c1", "done"))),
            { { "type", "conversation.item.create" }, { "previous_item_id", "msg_0" },
                { "item",
                    { { "id", "o1" }, { "type", "function_call_output" }, { "call_id", "c1" },
                        { "output", "done" } } } } },
    };
    for (const auto& [event, expected] : cases) {
        SCOPED_TRACE(expected.dump());
        EXPECT_EQ(written(event), expected);
    }
}

TEST(ClientEventWriting, IntegersCarryNoFractionAndKeysAreSnakeCase)
{
    // The raw text is searched because nlohmann::json treats 1500 and 1500.0 as equal, so a
    // comparison of parsed values would let a fraction through.
    const auto text = ClientEvent::truncateConversationItem(std::nullopt, "msg_1", 2, 1500).encoded();
    EXPECT_TRUE(text.contains("\"audio_end_ms\":1500")) << text.toStdString();
    EXPECT_TRUE(text.contains("\"content_index\":2")) << text.toStdString();
    // Searched without quotes, so a camelCase name is caught anywhere in the text.
    EXPECT_FALSE(text.contains("itemId"));
    EXPECT_FALSE(text.contains("audioEndMs"));
}

TEST(ClientEventWriting, AudioTravelsAsStandardBase64)
{
    // Since 7 and 256 share no factor, i * 7 runs through every byte value once in 256 steps,
    // which exercises the whole base64 alphabet. The 4800 bytes divide evenly by 3 and encode to
    // 6400 characters without padding.
    QByteArray pcm;
    for (int i = 0; i < 4800; ++i)
        pcm.append(char(i * 7));
    const Json j = written(ClientEvent::appendInputAudioBuffer(std::nullopt, pcm));
    const auto text = j.at("audio").get<std::string>();
    EXPECT_EQ(text, pcm.toBase64().toStdString());
    // MIME-style encoders wrap long output into lines; this payload must stay in one piece.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(ClientEventEquality, SameCaseAndFields)
{
    EXPECT_NE(ClientEvent::updateSession(std::nullopt, Session {}), ClientEvent::cancelResponse(std::nullopt));
    EXPECT_NE(ClientEvent::cancelResponse("e1"), ClientEvent::cancelResponse(std::nullopt));
    // These two carry no fields at all, and the truncate and delete events below have identical
    // arguments, so only the kind can tell them apart.
    EXPECT_NE(ClientEvent::commitInputAudioBuffer(std::nullopt), ClientEvent::clearInputAudioBuffer(std::nullopt));
    EXPECT_NE(ClientEvent::truncateConversationItem(std::nullopt, "i", 0, 0),
        ClientEvent::deleteConversationItem(std::nullopt, "i", 0, 0));
    EXPECT_EQ(ClientEvent::appendInputAudioBuffer(std::nullopt, "pcm"),
        ClientEvent::appendInputAudioBuffer(std::nullopt, "pcm"));
    EXPECT_EQ(ClientEvent::cancelResponse(std::nullopt).kind(), ClientEvent::Kind::cancelResponse);
}
