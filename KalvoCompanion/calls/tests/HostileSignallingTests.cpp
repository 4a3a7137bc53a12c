#include "CallsInstanceProcess.h"
#include "HostileClient.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace kalvo::calls_test {
namespace {

using Json = nlohmann::json;
namespace p = payloads;

void favour(const std::string& user, const std::vector<std::string>& owners)
{
    Json list = Json::array();
    for (const auto& owner : owners)
        list.push_back({ { "mentorId", "m-" + owner }, { "userId", owner } });
    relayControl("/__relay/favourites", { { "token", user }, { "favourites", list } });
}

// Text a hostile frame carries that must never reach the log.
const std::string secret = "SECRET-7f3a";

// How often the program's own log lines (not the WebRTC stack's) contain `text`.
qsizetype ownLogLinesWith(const Instance& instance, const QString& text)
{
    return instance.logs.filter("com.orbisk.").filter(text).size();
}

TEST(HostileThirdUser, malformedFramesAndUnknownPresenceNeitherDropTheSocketNorSilenceCalls)
{
    favour("hx-alice", { "hx-bob", "hx-mallory" });
    favour("hx-bob", { "hx-alice" });
    Instance bob("hx-bob", "Bob");
    ASSERT_TRUE(bob.waitFor("SOCKET connected"));
    HostileClient mallory("hx-mallory");
    mallory.status("dnd");

    // Alice's first presence map holds Bob's entry and Mallory's unknown one.
    Instance alice("hx-alice", "Alice");
    ASSERT_TRUE(alice.waitFor("PRESENCE hx-bob online"));

    const Json malformed[] = {
        { { "type", "call_request" } },
        { { "type", "call_ringing" }, { "call_ringing", Json::object() } },
        { { "type", "webrtc_candidate" },
            { "webrtc_candidate", { { "sdp_mid", "0" }, { "m_line_index", 1e40 }, { "sdp", secret } } } },
        { { "type", "call_response" }, { "call_response", { { "status", secret }, { "media_stream_id", "m" } } } },
        { { "type", "webrtc_offer" }, { "webrtc_offer", { { "sdp", { { "sdp", secret } } } } } },
        Json(secret),
    };
    for (const auto& payload : malformed)
        mallory.exchange("hx-alice", payload);
    for (const Json& presence : { Json("dnd"), Json(42), Json { { "nested", secret } } })
        mallory.status(presence);
    // Frames the relay itself cannot use: it skips them and keeps Mallory's connection.
    for (const char* frame : { "not json", "[1,2]", R"({"type":"status_update","payload":"x"})",
             R"({"type":"status_subscribe","payload":{"subscription":5}})",
             R"({"type":"exchange","receiver":["hx-alice"],"payload":{}})" })
        mallory.send(QString::fromLatin1(frame));
    mallory.status("busy");
    ASSERT_TRUE(alice.waitFor("PRESENCE hx-mallory busy"));

    EXPECT_EQ(alice.lines.count("SOCKET connected"), 1);
    EXPECT_FALSE(alice.lines.contains("SOCKET disconnected"));
    EXPECT_EQ(relayLog("open", "hx-alice").size(), 1u);
    EXPECT_TRUE(relayLog("close", "hx-mallory").empty());
    EXPECT_EQ(relayLog("skip", "hx-mallory").size(), 5u);
    // One line per shape of frame: the second exchange of an unknown type is counted, not written.
    EXPECT_EQ(alice.logs.filter("Skipped an undecodable server message").size(), qsizetype(std::size(malformed)) - 1);
    EXPECT_EQ(ownLogLinesWith(alice, QString::fromStdString(secret)), 0) << "frames are logged by outline only";

    bob.send("call hx-alice Alice");
    ASSERT_TRUE(alice.waitFor("REQUEST hx-bob Bob"));
    alice.send("decline");
    EXPECT_TRUE(bob.waitFor("RESULT declined:rejected"));
}

// With the stand-in and with the real peer connection.
TEST(HostileThirdUser, anUnsolicitedAcceptanceLeavesAnIdleUserReachable)
{
    for (const QString mode : { "", "rtc" }) {
        SCOPED_TRACE(mode.toStdString());
        const QString alicesId = "hu-alice-" + mode, bobsId = "hu-bob-" + mode;
        Instance alice(alicesId, "Alice", mode.isEmpty() ? QStringList() : QStringList { mode });
        Instance bob(bobsId, "Bob", mode.isEmpty() ? QStringList() : QStringList { mode });
        ASSERT_TRUE(alice.waitFor("SOCKET connected") && bob.waitFor("SOCKET connected"));
        HostileClient mallory("hu-mallory-" + mode);

        mallory.exchange(alicesId, p::response("accepted"));
        // On the relay before Bob's call, so Alice handles it first.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return relayLog("recv", "hu-mallory-" + mode.toStdString()).size() == 1; }));

        bob.send("call " + alicesId + " Alice");
        ASSERT_TRUE(alice.waitFor("REQUEST " + bobsId + " Bob"));
        EXPECT_FALSE(alice.lines.contains("STATE negotiating"));
        alice.send("accept");
        EXPECT_TRUE(alice.waitFor("RESULT started") && bob.waitFor("RESULT started"));
    }
}

TEST(HostileThirdUser, aThirdUserCannotStartOrEndSomeoneElsesCall)
{
    Instance alice("ht-alice", "Alice");
    Instance bob("ht-bob", "Bob");
    ASSERT_TRUE(alice.waitFor("SOCKET connected") && bob.waitFor("SOCKET connected"));
    HostileClient mallory("ht-mallory");
    // Mallory's messages are on the relay before Bob's next move, so Alice handles them first.
    auto fromMallory = [&](std::initializer_list<Json> messages) {
        const size_t before = relayLog("recv", "ht-mallory").size();
        for (const auto& payload : messages)
            mallory.exchange("ht-alice", payload);
        return testing_support::waitUntil(
            [&] { return relayLog("recv", "ht-mallory").size() == before + messages.size(); });
    };
    const QStringList established { "STATE idle", "STATE calling", "STATE negotiating", "STATE connected" };

    // A request in Bob's name, then Alice calls Bob: Mallory's acceptance, answer, candidate, busy
    // reply, media status and hang-up count for nothing.
    ASSERT_TRUE(fromMallory({ p::request("ht-bob", "Mallory as Bob") }));
    alice.send("call ht-bob Bob");
    ASSERT_TRUE(bob.waitFor("REQUEST ht-alice Alice"));
    ASSERT_TRUE(fromMallory({ p::response("accepted"), p::answer("v=0"), p::candidate("candidate"), p::response("busy"),
        p::mediaStatus("off", "off"), p::termination("cancelled") }));
    bob.send("accept");
    ASSERT_TRUE(alice.waitFor("STATE connected") && bob.waitFor("STATE connected"));
    EXPECT_EQ(alice.lines.filter("STATE "), established);
    EXPECT_EQ(alice.lines.filter("RESULT "), QStringList { "RESULT started" });

    // Connected: neither Mallory's offer, media status nor hang-up reaches the call; Bob's does.
    ASSERT_TRUE(fromMallory({ p::offer("v=0"), p::mediaStatus("off", "off"), p::termination() }));
    bob.send("mic off");
    ASSERT_TRUE(alice.waitFor("REMOTE audio off"));
    EXPECT_EQ(alice.lines.filter("STATE "), established);
    EXPECT_FALSE(alice.lines.contains("REMOTE video off"));
    alice.send("end");
    ASSERT_TRUE(alice.waitFor("STATE idle", 2) && bob.waitFor("STATE idle", 2));

    // Bob's call rings at Alice (the request in his name never did): Mallory cannot withdraw it,
    // nor ring herself. Her own call request is handled after her hang-up, and logged.
    bob.send("call ht-alice Alice");
    ASSERT_TRUE(alice.waitFor("REQUEST ht-bob Bob"));
    EXPECT_FALSE(alice.lines.contains("REQUEST ht-bob Mallory as Bob"));
    ASSERT_TRUE(fromMallory({ p::termination("cancelled"), p::request("ht-mallory", "Mallory") }));
    ASSERT_TRUE(alice.waitForLog("Attempting to process incoming call while already in a call state: calling."));
    EXPECT_FALSE(alice.lines.contains("REQUEST ht-mallory Mallory"));
    alice.send("accept");
    ASSERT_TRUE(alice.waitFor("STATE connected", 2));
    EXPECT_FALSE(alice.after("REQUEST ht-bob Bob").contains("STATE terminating"));
}

// Mallory sends hang-ups by the thousand: Alice writes the first refusal, then counts the rest
// into a line every few seconds (the last when she quits), and still hears Mallory's real call.
TEST(HostileThirdUser, aFloodOfRefusedMessagesIsCountedNotWrittenOneByOne)
{
    Instance alice("hf-alice", "Alice");
    ASSERT_TRUE(alice.waitFor("SOCKET connected"));
    HostileClient mallory("hf-mallory");
    constexpr int kFlood = 3000;
    for (int i = 0; i < kFlood; ++i)
        mallory.exchange("hf-alice", p::termination());
    mallory.exchange("hf-alice", p::request("hf-mallory", "Mallory"));
    ASSERT_TRUE(alice.waitFor("REQUEST hf-mallory Mallory", 1, std::chrono::seconds(60)));
    alice.quit();

    const QStringList refusals = alice.logs.filter("com.orbisk.").filter("got message from hf-mallory");
    EXPECT_LE(refusals.size(), 6) << refusals.join('\n').toStdString();
    // Every refusal is in the log: a line stands for itself and the count it carries.
    const QRegularExpression counted(QStringLiteral("\\(and (\\d+) more like it in the last \\d+ s\\)"));
    qsizetype told = 0;
    for (const QString& line : refusals) {
        const auto match = counted.match(line);
        told += 1 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
    }
    EXPECT_EQ(told, kFlood);
}

// Mallory calls properly, then answers with garbage: that call fails, the next one rings.
TEST(HostileThirdUser, aCallBrokenByAGarbageAnswerLeavesLaterCallsRinging)
{
    Instance alice("hg-alice", "Alice", { "rtc" });
    Instance bob("hg-bob", "Bob", { "rtc" });
    ASSERT_TRUE(alice.waitFor("SOCKET connected") && bob.waitFor("SOCKET connected"));
    HostileClient mallory("hg-mallory");

    alice.send("call hg-mallory Mallory");
    const auto request = mallory.receive("call_request");
    ASSERT_TRUE(request);
    mallory.exchange("hg-alice", p::response("accepted", request->at("media_stream_id").get<std::string>()));
    ASSERT_TRUE(mallory.receive("webrtc_offer"));
    mallory.exchange("hg-alice", p::answer("garbage " + secret));
    ASSERT_TRUE(alice.waitFor("RESULT error"));
    ASSERT_TRUE(alice.waitFor("STATE idle", 2));
    EXPECT_TRUE(alice.lines.contains("STATE failed"));
    EXPECT_EQ(ownLogLinesWith(alice, QString::fromStdString(secret)), 0);

    bob.send("call hg-alice Alice");
    ASSERT_TRUE(alice.waitFor("REQUEST hg-bob Bob"));
    alice.send("accept");
    EXPECT_TRUE(alice.waitFor("RESULT started") && bob.waitFor("RESULT started"));
}

} // namespace
} // namespace kalvo::calls_test
