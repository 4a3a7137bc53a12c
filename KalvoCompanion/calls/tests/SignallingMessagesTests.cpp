/*
 * Checks how signalling messages are written to JSON and read back, without a socket or a server.
 * Outgoing messages go through the socket client's encoder and are compared with golden JSON;
 * incoming frames go through ServerMessage::decode(). The tests also fix what happens to frames
 * that do not fit: an unknown envelope type raises UnsupportedMessage, other faults raise a
 * DecodingError, and the outline made for the log must not repeat the frame's text.
 */
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "platform/core/Error.h"
#include "platform/net/WebSocketClient.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using Json = nlohmann::json;
using Client = WebRTCSocketClient;
using signalling::StatusSubscribe;

// What the socket writes: compact JSON through the snake-case key conversion.
Json onTheWire(const Client::ClientMessage& message)
{
    // The encoder's output is parsed again, so comparisons look at keys and values and do not
    // depend on key order or white space.
    platform::WebSocketClient::Encoder encoder;
    encoder.keyEncodingStrategy = platform::WebSocketClient::Encoder::KeyEncodingStrategy::convertToSnakeCase;
    return Json::parse(encoder.encode(message).toStdString());
}

// Wraps a payload in the envelope for one peer, always from "me" to "you", which is what the
// golden texts and the read-back test expect.
Client::ClientMessage exchange(Client::Message::Payload payload)
{
    return { "me", QString("you"), Client::Message { std::move(payload) } };
}

TEST(SignallingMessages, everyClientMessageKindMatchesItsGoldenJson)
{
    Client::User caller { "me", "Ada Lovelace",
        Client::User::Info { QString("Engineer"), QString("data:image/png;base64,AAAA") } };
    // Two ways of writing a missing value appear in the rows: without a receiver the key is left
    // out, while a candidate without a mid has "sdp_mid" written as null. Inside an exchange, the
    // payload's "type" also names the key under which the body lies.
    struct Case {
        const char* name;
        Client::ClientMessage message;
        // Parsed before comparing, so the line breaks and indentation inside the raw strings do
        // not count. The \r\n in them is a JSON escape and matches the real line end in the
        // message.
        const char* golden;
    } cases[] = {
        { "status update", { "me", std::nullopt, signalling::ClientStatusUpdate { Client::User::Status::online } },
            R"({"type":"status_update","sender":"me","payload":{"status":"online"}})" },
        { "subscribe", { "me", std::nullopt, StatusSubscribe { { { "a", "b" } } } },
            R"({"type":"status_subscribe","sender":"me","payload":{"subscription":["a","b"]}})" },
        { "empty subscribe", { "me", std::nullopt, StatusSubscribe {} },
            R"({"type":"status_subscribe","sender":"me","payload":{"subscription":[]}})" },
        { "unsubscribe", { "me", std::nullopt, signalling::StatusUnsubscribe { { { "a" } } } },
            R"({"type":"status_unsubscribe","sender":"me","payload":{"subscription":["a"]}})" },
        { "call request with info", exchange(Client::Call::Request { caller, "5d41402abc4b2a76b9719d911017c592" }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"call_request","call_request":
             {"caller":{"id":"me","name":"Ada Lovelace","info":{"job_title":"Engineer",
             "avatar_image":"data:image/png;base64,AAAA"}},"media_stream_id":"5d41402abc4b2a76b9719d911017c592"}}})" },
        { "accepted response", exchange(Client::Call::Response { Client::Call::Response::Status::accepted, "m1" }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"call_response",
             "call_response":{"status":"accepted","media_stream_id":"m1"}}})" },
        { "termination", exchange(Client::Call::Termination { Client::Call::Termination::Reason::cancelled }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"call_termination",
             "call_termination":{"reason":"cancelled"}}})" },
        { "media status",
            exchange(Client::MediaStatus { Client::MediaStatus::State::off, Client::MediaStatus::State::on }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"media_status",
             "media_status":{"camera":"off","microphone":"on"}}})" },
        { "offer", exchange(Client::Offer { { Client::SessionDescription::Type::offer, "v=0\r\n" } }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"webrtc_offer",
             "webrtc_offer":{"sdp":{"sdp":"v=0\r\n","type":"offer"}}}})" },
        { "answer", exchange(Client::Answer { { Client::SessionDescription::Type::answer, "v=0\r\n" } }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"webrtc_answer",
             "webrtc_answer":{"sdp":{"sdp":"v=0\r\n","type":"answer"}}}})" },
        { "candidate with a null mid",
            exchange(Client::Candidate { { std::nullopt, 1, "candidate:1 1 udp 1 1.2.3.4 5 typ host" } }),
            R"({"type":"exchange","sender":"me","receiver":"you","payload":{"type":"webrtc_candidate",
             "webrtc_candidate":{"sdp_mid":null,"m_line_index":1,"sdp":"candidate:1 1 udp 1 1.2.3.4 5 typ host"}}})" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(onTheWire(c.message), Json::parse(c.golden)) << c.name;
}

TEST(SignallingMessages, receivedExchangesReadBackWhatWasWritten)
{
    const Client::User caller { "me", "Ada", Client::User::Info { QString("Engineer"), std::nullopt } };
    // The candidate here has a mid on purpose: one without it can be written but is refused on
    // receipt, as the failure rows further down show. The unknown microphone state and the
    // provisional answer have to survive the trip as well.
    const Client::Message::Payload payloads[] = {
        Client::Call::Request { caller, "m1" },
        Client::Call::Response { Client::Call::Response::Status::busy, "m1" },
        Client::Call::Termination { Client::Call::Termination::Reason::finished },
        Client::MediaStatus { Client::MediaStatus::State::on, Client::MediaStatus::State::unknown },
        Client::Offer { { Client::SessionDescription::Type::offer, "o" } },
        Client::Answer { { Client::SessionDescription::Type::prAnswer, "a" } },
        Client::Candidate { { QString("0"), 0, "c" } },
    };
    for (const auto& payload : payloads) {
        // Client and server envelopes share their layout for exchanges, so the text written by the
        // client side can be fed straight to the server-message decoder.
        Json envelope = onTheWire(exchange(payload));
        const auto decoded = Client::ServerMessage::decode(QByteArray::fromStdString(envelope.dump()));
        EXPECT_EQ(decoded.type, Client::ServerMessage::Type::exchange);
        EXPECT_EQ(decoded.sender, QString("me"));
        EXPECT_EQ(decoded.receiver, QString("you"));
        EXPECT_EQ(std::get<Client::Message>(decoded.payload), Client::Message { payload }) << envelope.dump();
    }
}

TEST(SignallingMessages, userInfoIsReadInEitherSpelling)
{
    for (const char* info :
        { R"({"jobTitle":"Pilot","avatarImage":"x"})", R"({"job_title":"Pilot","avatar_image":"x"})" }) {
        // The info object is spliced into a complete user, so the spelling is tested at the depth
        // at which it occurs.
        const auto user = Json::parse(std::string(R"({"id":"u","name":"N","info":)") + info + "}").get<Client::User>();
        ASSERT_TRUE(user.info) << info;
        EXPECT_EQ(user.info->jobTitle, QString("Pilot")) << info;
        EXPECT_EQ(user.info->avatarImage, QString("x")) << info;
    }
    // An explicit null counts as no info and is not an error.
    EXPECT_FALSE(Json::parse(R"({"id":"u","name":"N","info":null})").get<Client::User>().info);
}

TEST(SignallingMessages, serverPresenceMapsDecode)
{
    const auto empty = Client::ServerMessage::decode(R"({"type":"status_update","payload":{}})");
    EXPECT_TRUE(std::get<Client::ServerMessage::StatusUpdate>(empty.payload).statuses.empty());

    const auto two = Client::ServerMessage::decode(R"({"type":"status_update","payload":{"c1":"online","c2":"busy"}})");
    const auto& update = std::get<Client::ServerMessage::StatusUpdate>(two.payload);
    EXPECT_EQ(update.statuses,
        (Client::StatusMap { { "c1", Client::User::Status::online }, { "c2", Client::User::Status::busy } }));
    // The description uses the display texts, not the wire values: "online" shows as "Available".
    EXPECT_EQ(update.description(), "Statuses: [\n  c1: Available\n  c2: Busy\n]");

    // The server passes on any presence a user sets: a value outside the four reads as unknown
    // and the rest of the map still counts.
    const auto mixed = Client::ServerMessage::decode(
        R"({"type":"status_update","payload":{"a":"online","b":"dnd","c":42,"d":null,"e":{"f":"busy"}}})");
    const auto& mixedUpdate = std::get<Client::ServerMessage::StatusUpdate>(mixed.payload);
    // "dnd", a number, a null and an object are all unusable as a presence. None of them makes
    // decoding fail; only "a" ends up in the map.
    EXPECT_EQ(mixedUpdate.statuses, (Client::StatusMap { { "a", Client::User::Status::online } }));
    // The ids with unusable values are kept by name, not dropped silently.
    EXPECT_EQ(mixedUpdate.unknown, (QStringList { "b", "c", "d", "e" }));

    // When an id comes twice the later pair wins: away followed by offline leaves offline.
    const auto repeated = Client::ServerMessage::StatusUpdate::fromPairs(
        { { "a", Client::User::Status::away }, { "a", Client::User::Status::offline } });
    EXPECT_EQ(repeated.statuses.at("a"), Client::User::Status::offline);
    // The order is part of the check, not just the four members.
    EXPECT_EQ(Client::User::allCases,
        (std::vector { Client::User::Status::online, Client::User::Status::busy, Client::User::Status::away,
            Client::User::Status::offline }));
}

TEST(SignallingMessages, failuresAreClassifiedAsUnsupportedOrDecodingErrors)
{
    // Only the envelope's own "type" decides whether a frame is unsupported. If it is missing, a
    // number or null, the error carries no type; if it is an unknown string such as "foo", the
    // error carries that string. An unknown type inside an exchange, such as "call_ringing", is a
    // decoding error, and so is a known type whose body is missing or malformed.
    enum class Outcome { unsupportedWithoutType, unsupportedWithType, decodingError };
    struct Case {
        const char* frame;
        Outcome outcome;
        // Set only for the row whose error is expected to name a type.
        const char* type = nullptr;
    } cases[] = {
        { R"({"payload":{}})", Outcome::unsupportedWithoutType },
        { R"({"type":7,"payload":{}})", Outcome::unsupportedWithoutType },
        { R"({"type":null,"payload":{}})", Outcome::unsupportedWithoutType },
        { R"({"type":"foo","payload":{}})", Outcome::unsupportedWithType, "foo" },
        { R"({"type":"exchange","payload":{"type":"call_ringing","call_ringing":{}}})", Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"call_termination"}})", Outcome::decodingError },
        { R"({"type":"status_update","payload":["a"]})", Outcome::decodingError },
        { R"({"type":"status_update"})", Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"call_response","call_response":{"status":"maybe","media_stream_id":"m"}}})",
            Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"sdp_mid":null,"m_line_index":0,"sdp":"c"}}})",
            Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"m_line_index":0,"sdp":"c"}}})",
            Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"webrtc_offer","webrtc_offer":{"sdp":{"sdp":"v=0"}}}})",
            Outcome::decodingError },
        // A line index that is not a whole number fitting 32 bits.
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"sdp_mid":"0","m_line_index":1e40,"sdp":"c"}}})",
            Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"sdp_mid":"0","m_line_index":0.5,"sdp":"c"}}})",
            Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"sdp_mid":"0","m_line_index":2147483648,"sdp":"c"}}})",
            Outcome::decodingError },
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"sdp_mid":"0","m_line_index":true,"sdp":"c"}}})",
            Outcome::decodingError },
        { R"(not json)", Outcome::decodingError },
        { R"(["status_update"])", Outcome::decodingError },
    };
    for (const auto& c : cases) {
        // The two handlers cover the two permitted exceptions. Another kind would leave the test
        // body and fail the test, and a frame that decodes is reported without stopping the
        // remaining rows.
        try {
            Client::ServerMessage::decode(c.frame);
            ADD_FAILURE() << "decoded: " << c.frame;
        } catch (const Client::ServerMessage::UnsupportedMessage& error) {
            EXPECT_NE(c.outcome, Outcome::decodingError) << c.frame;
            // Tells the two unsupported outcomes apart by whether the exception carries a type at
            // all.
            EXPECT_EQ(error.type.has_value(), c.outcome == Outcome::unsupportedWithType) << c.frame;
            if (c.type) {
                EXPECT_EQ(error.type, QString(c.type));
            }
        } catch (const platform::DecodingError&) {
            EXPECT_EQ(c.outcome, Outcome::decodingError) << c.frame;
        }
    }
}

// A frame that does not decode is logged by its outline: the reason with our own key path, its
// size and the type names it carries when they are ours, never its text.
TEST(SignallingMessages, undecodableFramesAreOutlinedWithoutTheirText)
{
    // SECRET is planted wherever a sender could put text of its own: as the whole frame, an array
    // element, a payload, a key, an inner type, a status and a candidate. An inner type that is
    // not one of ours shows up as "unknown", and the key path stops at names we know.
    struct Case {
        const char* frame;
        const char* outline; // %1 stands for the size
    } cases[] = {
        { "SECRET is not JSON", "dataCorrupted, %1 bytes, not JSON" },
        { R"(["SECRET"])", "typeMismatch, %1 bytes, Array" },
        { R"({"type":"status_update","payload":"SECRET"})", "typeMismatch at payload, %1 bytes, status_update" },
        { R"({"type":"exchange","payload":{"type":"call_request"},"SECRET":1})",
            "keyNotFound at payload.call_request, %1 bytes, exchange/call_request" },
        { R"({"type":"exchange","payload":{"type":"SECRET","SECRET":{}}})",
            "dataCorrupted at payload.type, %1 bytes, exchange/unknown" },
        { R"({"type":"exchange","payload":"SECRET"})", "typeMismatch at payload, %1 bytes, exchange/unknown" },
        { R"({"type":"exchange","payload":{"type":"call_response","call_response":{"status":"SECRET","media_stream_id":"m"}}})",
            "dataCorrupted at payload.call_response.status, %1 bytes, exchange/call_response" },
        { R"({"type":"exchange","payload":{"type":"webrtc_candidate","webrtc_candidate":{"sdp_mid":"0","m_line_index":1e40,"sdp":"SECRET"}}})",
            "typeMismatch at payload.webrtc_candidate.m_line_index, %1 bytes, exchange/webrtc_candidate" },
    };
    for (const auto& c : cases) {
        // Decoding and outlining get the same bytes, so the size in the outline is that of the
        // frame as received.
        const QByteArray frame(c.frame);
        try {
            Client::ServerMessage::decode(frame);
            ADD_FAILURE() << "decoded: " << c.frame;
        } catch (const platform::DecodingError& error) {
            const QString outline = Client::ServerMessage::outline(frame, error);
            // The first frame has 18 bytes, so its outline has to read "dataCorrupted, 18 bytes,
            // not JSON".
            EXPECT_EQ(outline, QString::fromLatin1(c.outline).arg(frame.size())) << c.frame;
            // The rule is checked separately, so it still holds as a test if someone edits an
            // expected outline to include the frame's text.
            EXPECT_FALSE(outline.contains("SECRET")) << c.frame;
        }
    }
}

TEST(SignallingMessages, presencesHaveTheirDisplayTexts)
{
    using S = Client::User::Status;
    // The wire value and the display text are separate: "online" is shown as "Available", while
    // the other three differ only in their capital letter. Changing a text for users must leave
    // the wire value as it is, because peers read that one.
    for (auto [status, wire, text] : { std::tuple { S::online, "online", "Available" },
             { S::offline, "offline", "Offline" }, { S::away, "away", "Away" }, { S::busy, "busy", "Busy" } }) {
        EXPECT_STREQ(signalling::wireString(status), wire);
        EXPECT_EQ(signalling::displayText(status), text);
    }
}

} // namespace
} // namespace kalvo
