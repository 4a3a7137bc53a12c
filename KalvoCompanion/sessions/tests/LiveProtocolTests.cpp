/*
 * Pins down the live session protocol in both directions: server frames decode to typed messages
 * or to a particular error, client messages encode to JSON, function call arguments are read, and
 * messages are formatted for the debug log. Most tests are tables of literal JSON, so the wire
 * spelling stands beside the expected result. Key conversion links several of them: server
 * payloads have their snake_case keys converted before fields are read, while realtime items keep
 * theirs, so the argument readers must accept both spellings.
 */
#include "KalvoCompanion/sessions/FunctionResponseInfo.h"
#include "KalvoCompanion/sessions/KalvoLiveClientMessage.h"
#include "KalvoCompanion/sessions/KalvoLiveServerMessage.h"
#include "KalvoCompanion/sessions/LiveMessageLog.h"
#include "platform/net/WebSocketClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace kalvo::live;
using Json = nlohmann::json;
using platform::DecodingError;

QByteArray frame(const char* text)
{
    return QByteArray(text);
}

TEST(LiveVocabularyTests, rawValuesAreExact)
{
    EXPECT_EQ(serviceFromRawValue("openAI"), Service::openAI);
    EXPECT_EQ(serviceFromRawValue("kalvo"), Service::kalvo);
    // Lookup is case-sensitive, and an unknown spelling gives no value rather than an error.
    EXPECT_FALSE(serviceFromRawValue("openai"));
    EXPECT_EQ(functionNameFromRawValue("find_youtube_video"), FunctionNames::findYoutubeVideo);
    EXPECT_FALSE(functionNameFromRawValue("find_Youtube_video"));
    EXPECT_EQ(toString(Status::ready), "ready");
    const auto created = Event::responseCreated({ "r", std::nullopt, false });
    EXPECT_FALSE(created.metadata.itemIdentifier);
    EXPECT_FALSE(created.metadata.isFinished);
}

// Decoding: accepted frames and the value each gives.
TEST(ServerMessageTests, decodesEachEvent)
{
    // The extra top-level "message" of 1 must be ignored, since the state is read from "data".
    auto ready
        = ServerMessage::decode(frame(R"({"event":"avatar_state_changed","data":{"state":"ready"},"message":1})"));
    EXPECT_EQ(ready.event, ServerMessage::Event::avatarStateChanged);
    EXPECT_EQ(ready.avatarState.state, AvatarState::State::ready);

    // Both spellings must fill the same field: conversion turns response_id into responseId and
    // leaves responseId as it is.
    for (const char* key : { "response_id", "responseId" }) {
        const std::string text = std::string(R"({"event":"message_received","data":{"message":{"action":"created",")")
            + key + R"(":"r1"},"other":true}})";
        auto created = ServerMessage::decode(QByteArray::fromStdString(text));
        // The frame has no "type", so response is the default. An explicit null is different and
        // is rejected in the failure table below.
        EXPECT_EQ(created.message.type, ServerMessage::Message::Type::response) << key;
        EXPECT_EQ(created.message.action, ServerMessage::Message::Action::created);
        EXPECT_EQ(created.message.responseIdentifier, "r1");
        // Optional fields that are absent stay empty instead of failing the decode.
        EXPECT_FALSE(created.message.itemIdentifier || created.message.role || created.message.content);
    }

    auto talk = ServerMessage::decode(
        frame(R"({"event":"talk_state_changed","data":{"state":"in_progress","talk_id":"t"}})"));
    EXPECT_EQ(talk.talkState, (TalkState { TalkState::State::in_progress, "t" }));

    // An empty payload is valid and gives empty audio, not a decoding error.
    auto empty = ServerMessage::decode(frame(R"({"event":"audio_received","data":{"data":""}})"));
    EXPECT_TRUE(empty.audio.isEmpty());
    auto audio = ServerMessage::decode(frame(R"({"event":"audio_received","data":{"data":"AAEC"}})"));
    // The length is passed explicitly because the data begins with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(audio.audio, QByteArray("\x00\x01\x02", 3));

    auto call = ServerMessage::decode(frame(
        R"({"event":"function_implicitly_called","data":{"call_id":"c","item_id":"i","name":"generate_text_content",
            "arguments":{"topic":"t","content_type":"essay","audience":"kids","length":"short","gone":null}}})"));
    ASSERT_TRUE(call.functionCall);
    EXPECT_EQ(call.functionCall->callId, "c");
    // Null arguments are dropped when a server frame is decoded, so a reader sees them as missing.
    // The realtime item path keeps them.
    EXPECT_FALSE(call.functionCall->arguments.contains("gone"));
    const auto text = call.functionCall->parseTextContentArguments();
    EXPECT_EQ(text.contentType, "essay"); // found under the converted "contentType"
    EXPECT_EQ(text.length, "short");
}

// Decoding failures: which kind of error each frame gives.
TEST(ServerMessageTests, rejectsFramesWithTheRightError)
{
    // The order matters: the DecodingError branch below uses the numeric value as an index into
    // its table, so the four decoding kinds must keep the values 2 to 5.
    enum class Expect {
        unsupportedWithName,
        unsupportedWithoutName,
        keyNotFound,
        typeMismatch,
        valueNotFound,
        dataCorrupted,
        invalidFunctionName
    };
    struct Case {
        const char* frame;
        Expect expect;
    };
    // Several cases differ from an accepted frame in one detail. A null "type" is an error though
    // a missing one is not, and "arguments" must be a JSON object, so an object written as a
    // string is a type mismatch. Both spellings, "canceled" for a message action and "cancelled"
    // for a talk state, are refused.
    const Case cases[] = {
        { R"({"event":"avatar_dance","data":{}})", Expect::unsupportedWithName },
        { R"({"data":{}})", Expect::unsupportedWithoutName },
        { R"({"event":3,"data":{}})", Expect::unsupportedWithoutName },
        { R"({"event":"message_received","data":{}})", Expect::keyNotFound },
        { R"({"event":"avatar_state_changed"})", Expect::keyNotFound },
        { R"({"event":"message_received","data":{"message":{"type":null,"action":"created"}}})",
            Expect::valueNotFound },
        { R"({"event":"message_received","data":{"message":{"action":"canceled"}}})", Expect::dataCorrupted },
        { R"({"event":"talk_state_changed","data":{"state":"cancelled","talk_id":"t"}})", Expect::dataCorrupted },
        { R"({"event":"talk_state_changed","data":{"state":"ended"}})", Expect::keyNotFound },
        { R"({"event":"audio_received","data":{"data":"AA\nEC"}})", Expect::dataCorrupted },
        { R"({"event":"function_implicitly_called","data":{"call_id":"c","item_id":"i","name":"find_youtube_video","arguments":"{\"query\":\"x\"}"}})",
            Expect::typeMismatch },
        { R"({"event":"function_implicitly_called","data":{"call_id":"c","name":"find_youtube_video"}})",
            Expect::keyNotFound },
        { R"({"event":"function_implicitly_called","data":{"call_id":"c","item_id":"i","name":"dance"}})",
            Expect::invalidFunctionName },
        { "not json", Expect::dataCorrupted },
        { "[1]", Expect::typeMismatch },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        try {
            ServerMessage::decode(frame(c.frame));
            // Reached only if decoding did not throw, which is a failure for every case in the
            // table.
            ADD_FAILURE() << "decoded";
        } catch (const ServerMessage::Failure& failure) {
            // The failure carries the event name only if the frame had one as a string. A missing
            // event and the number 3 both leave it empty.
            if (c.expect == Expect::unsupportedWithName)
                EXPECT_EQ(failure.unsupportedEvent, "avatar_dance");
            else
                EXPECT_EQ(c.expect, Expect::unsupportedWithoutName);
            EXPECT_TRUE(c.expect == Expect::unsupportedWithName || !failure.unsupportedEvent);
        } catch (const FunctionResponseInfo::Failure& failure) {
            EXPECT_EQ(c.expect, Expect::invalidFunctionName);
            EXPECT_EQ(failure.payload, "dance");
        } catch (const DecodingError& error) {
            // Indexed by the expectation. The first two entries only fill the places of the
            // unsupported cases, and the range checks below stop the test before they or anything
            // past the end can be used.
            const DecodingError::Kind kinds[] = { DecodingError::Kind::keyNotFound, DecodingError::Kind::keyNotFound,
                DecodingError::Kind::keyNotFound, DecodingError::Kind::typeMismatch, DecodingError::Kind::valueNotFound,
                DecodingError::Kind::dataCorrupted };
            ASSERT_GE(int(c.expect), 2);
            ASSERT_LE(int(c.expect), 5);
            EXPECT_EQ(error.kind(), kinds[int(c.expect)]) << error.what();
            // The frame is a raw string, so it holds a backslash and an n, which the search text
            // spells with an escaped backslash. JSON parsing turns the pair into a real newline,
            // and that makes the base64 invalid. The path names both nested "data" keys.
            if (std::string(c.frame).find("AA\\nEC") != std::string::npos) {
                EXPECT_EQ(error.debugDescription(), "Invalid base64-encoded data.");
                EXPECT_EQ(error.pathString(), "data.data");
            }
        }
    }
}

// A key without underscores is left alone, so talkId keeps its capital, while URL_VALUE is
// lowercased and rejoined as urlValue. Underscores at either end are kept, a run of them between
// words counts as one separator, and a key made only of underscores is unchanged.
TEST(ServerMessageTests, keyConversionFollowsSnakeCaseRules)
{
    const std::pair<const char*, const char*> cases[] = {
        { "talk_id", "talkId" },
        { "talkId", "talkId" },
        { "event", "event" },
        { "_private_key_", "_privateKey_" },
        { "URL_VALUE", "urlValue" },
        { "a__b", "aB" },
        { "___", "___" },
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(ServerMessage::convertFromSnakeCase(std::string_view(key)), expected) << key;
}

// Encoding: the JSON each client message produces through the socket's snake_case encoder.
TEST(ClientMessageTests, encodesWireForm)
{
    platform::WebSocketClient::Encoder encoder;
    // Without this strategy keys such as talk_id and trigger_response would not come out in the
    // snake_case form the table expects.
    encoder.keyEncodingStrategy = platform::WebSocketClient::Encoder::KeyEncodingStrategy::convertToSnakeCase;
    // Parsing the output again makes the comparison independent of key order and spacing.
    const auto wire = [&](const ClientMessage& message) { return Json::parse(encoder.encode(message).toStdString()); };

    struct Case {
        ClientMessage message;
        Json expected;
    };
    // In a Json initializer, a list of pairs that each start with a string becomes an object. The
    // video case has 2 by 1 pixels in 6 bytes, and 6 bytes encode to 8 base64 characters. The
    // temperature 0.5 has an exact binary form, so the float equals the double it is compared
    // with.
    const Case cases[] = {
        { ClientMessage::stopVideo(), { { "type", "stop_video" } } },
        { ClientMessage::startVideo(), { { "type", "start_video" } } },
        { ClientMessage::sendMessage({ Role::user, "next", false }),
            { { "type", "send_message" },
                { "data", { { "role", "user" }, { "text", "next" }, { "trigger_response", false } } } } },
        { ClientMessage::sendAudio({}), { { "type", "send_audio" }, { "data", { { "data", "" } } } } },
        { ClientMessage::sendVideo(QByteArray(6, '\xff'), 2, 1),
            { { "type", "send_video" }, { "data", { { "data", "////////" }, { "width", 2 }, { "height", 1 } } } } },
        { ClientMessage::sendSunctionOutput({ "c1", "done" }),
            { { "type", "send_function_output" }, { "data", { { "call_id", "c1" }, { "output", "done" } } } } },
        { ClientMessage::talk({ "t1", "hi" }),
            { { "type", "talk" }, { "data", { { "talk_id", "t1" }, { "text", "hi" } } } } },
        { ClientMessage::setSettings({ "be brief", 0.5F }),
            { { "type", "set_settings" }, { "data", { { "instructions", "be brief" }, { "temperature", 0.5 } } } } },
        { ClientMessage::fileSummarySettings("notes"),
            { { "type", "set_settings" },
                { "data",
                    { { "instructions", "The user has provided an additional file containing information: notes" },
                        { "temperature", 1.0 } } } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire(c.message), c.expected) << c.expected.dump();

    // JSON has no way to write NaN, so encoding must throw instead of sending a changed value.
    EXPECT_THROW(encoder.encode(ClientMessage::setSettings({ "x", std::numeric_limits<float>::quiet_NaN() })),
        platform::EncodingError);
    // A float temperature is written in its short form.
    EXPECT_EQ(
        encoder.encode(ClientMessage::setSettings({ "x", 0.8F })).toStdString().find("0.800000"), std::string::npos);
}

TEST(FunctionResponseInfoTests, argumentReaders)
{
    // Converts the keys in place before building the info, so the readers are tested on camelCase
    // keys as they would be after decoding a server frame.
    const auto make = [](const char* json) {
        Json payload = Json::parse(json);
        ServerMessage::convertFromSnakeCase(payload);
        return FunctionResponseInfo::fromJson(payload);
    };
    const auto search = make(R"({"call_id":"c","item_id":"i","name":"find_youtube_video","arguments":{"query":"q"}})");
    EXPECT_EQ(search.parseSearchArguments().query, "q");
    // The search kind follows from the function name; the arguments hold nothing but the query.
    EXPECT_EQ(search.parseSearchArguments().kind, FunctionResponseInfo::SearchKind::youtube);
    EXPECT_STREQ(
        searchTypeString(make(R"({"call_id":"c","item_id":"i","name":"search_place_on_map","arguments":{"query":"q"}})")
                             .parseSearchArguments()
                             .kind),
        "MAP");

    using Kind = FunctionResponseInfo::Failure::Kind;
    // Gives true only for the expected failure kind. A normal return or another kind gives false,
    // and an exception of any other type leaves the lambda and fails the test.
    const auto failsToPrepare = [](auto read) {
        try {
            read();
            return false;
        } catch (const FunctionResponseInfo::Failure& failure) {
            return failure.kind == Kind::failedToPrepareArguments;
        }
    };
    // The last case does have a query, so it shows that the reader also checks which function was
    // called.
    for (const char* json : { R"({"call_id":"c","item_id":"i","name":"find_youtube_video"})",
             R"({"call_id":"c","item_id":"i","name":"find_youtube_video","arguments":null})",
             R"({"call_id":"c","item_id":"i","name":"generate_text_content","arguments":{"query":"q"}})" }) {
        // Building the info must succeed even with absent or null arguments; the failure comes
        // only when they are read.
        const auto info = make(json);
        EXPECT_TRUE(failsToPrepare([&] { info.parseSearchArguments(); })) << json;
    }
    // Builds the info directly, without key conversion, so snake_case names reach the reader as
    // written.
    const auto text = [&](const char* arguments) {
        return FunctionResponseInfo("c", "i", FunctionNames::generateTextContent, Json::parse(arguments));
    };
    // The number 500 is not turned into text: a length of the wrong type fails the whole read.
    EXPECT_TRUE(failsToPrepare(
        [&] { text(R"({"topic":"t","content_type":"e","audience":"a","length":500})").parseTextContentArguments(); }));
    // A value of the wrong type under one spelling does not end the search: content_type is 5, so
    // the string under contentType is used.
    EXPECT_EQ(text(R"({"topic":"t","content_type":5,"contentType":"essay","audience":"a","length":"l"})")
                  .parseTextContentArguments()
                  .contentType,
        "essay");
    const FunctionResponseInfo website("c", "i", FunctionNames::findWebsiteByQuery, Json::parse(R"({"topic":"t"})"));
    EXPECT_TRUE(failsToPrepare([&] { website.parseTextContentArguments(); }));
}

// A realtime item carries its arguments as JSON text, which the constructor parses itself. It can
// therefore fail in three ways, for text that is not JSON, for JSON that is not an object, and for
// an unknown function name.
TEST(FunctionResponseInfoTests, fromRealtimeItem)
{
    OpenAI::Item::FunctionCall item;
    item.id = "item-7";
    item.callId = "call-7";
    item.name = "generate_text_content";
    item.arguments = R"({"topic":"storms","content_type":"essay","audience":"kids","length":"short","n":null})";
    const FunctionResponseInfo info(item);
    EXPECT_EQ(info.callId, "call-7");
    EXPECT_EQ(info.itemId, "item-7");
    EXPECT_TRUE(info.arguments.contains("content_type")); // no key conversion on this path
    // Unlike in a decoded server frame, a null argument stays in place here.
    EXPECT_TRUE(info.arguments.at("n").is_null());
    EXPECT_EQ(info.parseTextContentArguments().contentType, "essay");

    // This is valid JSON but not an object, so it gives the type's own failure with the original
    // text as payload, while text that is not JSON gives a DecodingError.
    item.arguments = "[1,2]";
    try {
        FunctionResponseInfo failing(item);
        ADD_FAILURE();
    } catch (const FunctionResponseInfo::Failure& failure) {
        EXPECT_EQ(failure.kind, FunctionResponseInfo::Failure::Kind::failedToParseArguments);
        EXPECT_EQ(failure.payload, "[1,2]");
    }
    item.arguments = "not json";
    // The braces are needed: with parentheses the statement would declare a new variable called
    // item instead of constructing from the existing one.
    EXPECT_THROW(FunctionResponseInfo { item }, DecodingError);
    // The arguments are made valid again so that the unknown name is the only reason left to
    // throw.
    item.arguments = "{}";
    item.name = "dance";
    EXPECT_THROW(FunctionResponseInfo { item }, FunctionResponseInfo::Failure);
}

// Which messages reach the debug log, and how media payloads are shown.
TEST(LiveMessageLogTests, optionsDecideWhatIsLogged)
{
    const QByteArray audioOut = R"({"type":"send_audio","data":{"data":"AAECAw=="}})";
    const QByteArray audioIn = R"({"event":"audio_received","data":{"data":"AAEC"}})";
    const QByteArray plain = R"({"event":"avatar_state_changed","data":{"state":"ready"}})";
    const QByteArray realtimeAudio = R"({"type":"input_audio_buffer.append","audio":"AAEC"})";
    struct Case {
        Service service;
        // The values combine as bits, as the table shows: 1 alone leaves out outgoing messages, 2
        // alone leaves out incoming ones, 3 logs both, and adding 4 also logs media messages.
        int options;
        QByteArray message;
        bool incoming;
        const char* expectedMarker; // nullptr: not logged
    };
    // The first marker has a space after the colon that the input lacks, so logged JSON is written
    // out afresh. A media payload is replaced by its count of base64 characters, padding included:
    // "AAECAw==" gives 8, though it holds 4 bytes. An array or text that is not JSON gives no log
    // entry and no error.
    const Case cases[] = {
        { Service::kalvo, 3, plain, true, "\"state\": \"ready\"" },
        { Service::kalvo, 3, plain, false, "\"state\": \"ready\"" },
        { Service::kalvo, 1, plain, false, nullptr },
        { Service::kalvo, 2, plain, true, nullptr },
        { Service::kalvo, 3, audioOut, false, nullptr },
        { Service::kalvo, 7, audioOut, false, "<Base64: 8 symbols>" },
        { Service::kalvo, 7, audioIn, true, "<Base64: 4 symbols>" },
        { Service::openAI, 3, realtimeAudio, false, nullptr },
        { Service::openAI, 7, realtimeAudio, false, "<Base64: 4 symbols>" },
        // The other service's media message is a plain message here.
        { Service::kalvo, 3, realtimeAudio, false, "AAEC" },
        { Service::kalvo, 3, "[1,2]", true, nullptr },
        { Service::kalvo, 3, "garbage", true, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString() + " options " + std::to_string(c.options));
        const auto text = formatLiveMessageLog(c.service, { c.options }, c.message, c.incoming);
        if (!c.expectedMarker) {
            EXPECT_FALSE(text);
            continue;
        }
        ASSERT_TRUE(text);
        const QString arrow = c.incoming ? "<--" : "-->";
        // The arrow gives the direction and must stand alone on both the first and the last line,
        // enclosing the message.
        EXPECT_TRUE(text->startsWith(arrow + "\n") && text->endsWith("\n" + arrow));
        EXPECT_TRUE(text->contains(c.expectedMarker)) << text->toStdString();
    }
}

} // namespace
