/*
 * Checks the records against JSON fixtures loaded with golden(). Files under "server/" are decoded
 * and must write back unchanged, files under "client/" are the expected output of the client event
 * constructors, and files under "reference/" hold fuller shapes that only have to decode. Fields
 * are then checked through get<Kind>(), which gives access to the alternative for that event kind.
 * A missing fixture is recorded as a failure and read as an empty object, so a later lookup with
 * at() throws.
 */
#include "OpenAI/ClientEvent.h"
#include "OpenAI/ServerEvent.h"
#include "RecordsTestSupport.h"

using namespace OpenAI;
using namespace records_test;

// Every server event of the published protocol, read and written back, gives the same JSON.
TEST(GoldenServerEvents, EachTypeReadsAsItsOwnAlternativeAndRoundTrips)
{
    // Walks the kinds by number, which relies on the enumerators running from 0 to kindCount - 1
    // without gaps. The fixture name comes from the type string, so adding a kind also means
    // adding "server/<type>.json".
    for (size_t index = 0; index < ServerEvent::kindCount; ++index) {
        const auto kind = static_cast<ServerEvent::Kind>(index);
        const auto type = std::string(ServerEvent::typeString(kind));
        SCOPED_TRACE(type);
        const Json wire = golden(QString::fromStdString("server/" + type + ".json"));
        // Guards against a fixture saved under the wrong name. A failed ASSERT leaves the whole
        // test, so the kinds after it are not checked in that run.
        ASSERT_EQ(wire.at("type"), type);

        // Dumped to bytes to go through the QByteArray overload; the re-read further down starts
        // from a parsed JSON value.
        const auto event = ServerEvent::fromJson(QByteArray::fromStdString(wire.dump()));
        EXPECT_EQ(event.kind(), kind);
        EXPECT_EQ(event.id().toStdString(), wire.at("event_id").get<std::string>());
        // Whole-object equality means these fixtures may hold only members that the records write
        // back. An ignored member would be lost on reading and fail here.
        EXPECT_EQ(event.toJson(), wire) << event.toJson().dump(2);
        // Writing what was read and reading it again gives the same value.
        EXPECT_EQ(ServerEvent::fromJson(event.toJson()), event);
    }
}

TEST(GoldenServerEvents, FieldsLandInTheirMembers)
{
    const auto done = ServerEvent::fromJson(golden("server/response.done.json"));
    const auto& response = done.get<ServerEvent::Kind::responseDone>().response;
    EXPECT_EQ(response.status, Response::Status::completed);
    // Asserted so that the test stops before output[1] is read from a shorter list.
    ASSERT_EQ(response.output.size(), 2u);
    EXPECT_EQ(response.output[1].asFunctionCall()->callId, "call_abc123");
    ASSERT_TRUE(response.usage);
    EXPECT_EQ(response.usage->outputTokens, 148);

    const auto audio = ServerEvent::fromJson(golden("server/response.audio.delta.json"));
    // Compares the decoded bytes and not their base64 text, which for these five is "ACVKb5Q=".
    // The leading zero byte would expose code that treats audio as a null-terminated string.
    const QByteArray expected = QByteArray::fromHex("00254a6f94");
    EXPECT_EQ(audio.get<ServerEvent::Kind::responseAudioDelta>().delta, expected);

    const auto updated = ServerEvent::fromJson(golden("server/session.updated.json"));
    const auto& session = updated.get<ServerEvent::Kind::sessionUpdated>().session;
    EXPECT_EQ(session.voice, Session::Voice::sage);
    EXPECT_EQ(session.toolChoice, Session::ToolChoice::function("get_weather"));
    EXPECT_EQ(session.maxOutputTokens, 200);
    EXPECT_FALSE(session.turnDetection);

    const auto limits = ServerEvent::fromJson(golden("server/rate_limits.updated.json"));
    const auto& rateLimits = limits.get<ServerEvent::Kind::rateLimitsUpdated>().rateLimits;
    ASSERT_EQ(rateLimits.size(), 2u);
    // 60.0 and 60.5 are exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(rateLimits[0].resetSeconds, 60.0);
    EXPECT_EQ(rateLimits[1].resetSeconds, 60.5);
}

// The nine client events, built with their constructors, write the published JSON.
TEST(GoldenClientEvents, ConstructorsWriteThePublishedJson)
{
    const auto item = [](const char* file) { return Item::fromJson(golden(file).at("item")); };
    // The session and the response config are read from the fixtures they are later compared with.
    // Those two rows therefore show that reading and writing lose nothing, while the other rows
    // check how constructor arguments map to JSON keys.
    const Json sessionJson = golden("client/session.update.json").at("session");
    const Json responseJson = golden("client/response.create.json").at("response");

    const std::pair<const char*, ClientEvent> cases[] = {
        { "client/session.update.json", ClientEvent::updateSession("event_123", Session::fromJson(sessionJson)) },
        { "client/input_audio_buffer.append.json", ClientEvent::appendInputAudioBuffer("event_456", "abc") },
        { "client/input_audio_buffer.commit.json", ClientEvent::commitInputAudioBuffer("event_789") },
        { "client/input_audio_buffer.clear.json", ClientEvent::clearInputAudioBuffer("event_012") },
        { "client/conversation.item.create.json",
            ClientEvent::createConversationItem("event_345", std::nullopt,
                Item::message(Item::Message("msg_001", Item::ItemRole::user,
                    { Item::Message::Content::makeInputText("Hello, how are you?") }))) },
        { "client/conversation.item.truncate.json",
            ClientEvent::truncateConversationItem("event_678", "msg_002", 0, 1500) },
        { "client/conversation.item.delete.json", ClientEvent::deleteConversationItem("event_901", "msg_003", 0, 0) },
        { "client/response.create.json",
            ClientEvent::createResponse("event_234", Response::Config::fromJson(responseJson)) },
        { "client/response.cancel.json", ClientEvent::cancelResponse("event_567") },
    };
    for (const auto& [file, event] : cases) {
        SCOPED_TRACE(file);
        // The bytes from encoded() are compared after parsing, so key order is irrelevant;
        // toJson() only supplies readable output on failure.
        const Json expected = golden(file);
        EXPECT_EQ(Json::parse(event.encoded().toStdString()), expected) << event.toJson().dump(2);
    }
    // The item built in code equals the one the reference shows.
    EXPECT_EQ(item("client/conversation.item.create.json"),
        Item::message(Item::Message(
            "msg_001", Item::ItemRole::user, { Item::Message::Content::makeInputText("Hello, how are you?") })));
}

// Events as the service sends them, with members the records do not carry ("object", token
// details, "max_response_output_tokens": "inf", nulls): those are ignored.
TEST(GoldenServerEvents, FullReferenceShapesDecode)
{
    const auto created = ServerEvent::fromJson(golden("reference/session.created.json"));
    const auto& session = created.get<ServerEvent::Kind::sessionCreated>().session;
    EXPECT_EQ(session.voice, Session::Voice::sage);
    EXPECT_FALSE(session.inputAudioTranscription);
    // The unlimited setting in the reference leaves this optional empty and raises no decoding
    // error.
    EXPECT_FALSE(session.maxOutputTokens);
    // Asserted because the next line dereferences it.
    ASSERT_TRUE(session.turnDetection);
    EXPECT_EQ(session.turnDetection->prefixPaddingMs, 300);

    const auto done = ServerEvent::fromJson(golden("reference/response.done.json"));
    // The first number is the total: 127 + 148 = 275. The extra parentheses stop the preprocessor
    // from splitting the braced list into separate macro arguments.
    EXPECT_EQ(done.get<ServerEvent::Kind::responseDone>().response.usage, (Response::Usage { 275, 127, 148 }));

    const auto item = ServerEvent::fromJson(golden("reference/conversation.item.created.json"));
    const auto& content = item.get<ServerEvent::Kind::conversationItemCreated>().item.asMessage()->content;
    ASSERT_EQ(content.size(), 1u);
    // The part holds no audio bytes, yet its words are still available through textOrTranscript().
    EXPECT_TRUE(content[0].audio.audio.isEmpty());
    EXPECT_EQ(content[0].textOrTranscript(), "hello how are you");

    const auto error = ServerEvent::fromJson(golden("reference/error.json"));
    // The eventId in this body is a separate field from the id of the error event itself, which
    // event.id() returns.
    const auto& body = error.get<ServerEvent::Kind::error>().error;
    EXPECT_EQ(body.code, "invalid_event");
    EXPECT_FALSE(body.param);
    EXPECT_EQ(body.eventId, "event_567");
}
