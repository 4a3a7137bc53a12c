/*
 * Tests the signalling socket client against a relay that can drop a user's connection, refuse
 * negotiations, stop listening or push raw frames, and that keeps a record of what it received.
 * RelayUser ties a client to its backend and records the statuses and presence maps it reports;
 * exchange messages are instead taken from the client's message stream. Statuses are compared as a
 * full history, so the order of connecting, connected and disconnected matters. Where waiting
 * times are the subject, the client's sleeper is replaced, which records the requested waits and
 * keeps the tests fast.
 */
#include "CallsTestSupport.h"
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "platform/net/WebSocketClient.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace kalvo::calls_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;
using Client = WebRTCSocketClient;
using Status = Client::Status;
using Json = nlohmann::json;

// Builds a status update without a receiver. The options are, in order, whether a message that
// cannot be sent raises an error, a retry count, and how many milliseconds to wait for a
// connection.
Client::ManagedMessage presence(
    const QString& sender, Client::User::Status status, Client::MessageDeliveryOptions options)
{
    return { { sender, std::nullopt, signalling::ClientStatusUpdate { status } }, options };
}

// The sender is also written into the request as the caller's id, so the two agree, as the call
// manager demands of a request it lets ring.
Client::ManagedMessage callRequest(const QString& from, const QString& to, Client::MessageDeliveryOptions options)
{
    return { { from, to, Client::Message { Client::Call::Request { { from, "Caller", std::nullopt }, "stream" } } },
        options };
}

// Delivers the next exchange message of the stream, or none within the time.
std::optional<Client::ReceivedMessage> nextExchange(Client& client)
{
    std::optional<Client::ReceivedMessage> received;
    // Taking a message removes it from the stream, so the condition has to store it. It turns true
    // with the first message and the wait ends there, which leaves later messages in the stream
    // for the next call.
    waitUntil([&] { return (received = client.messages.tryNext()).has_value(); });
    return received;
}

// One signed-in user's socket client against the relay, recording what it reports.
struct RelayUser {
    explicit RelayUser(const QString& id, QStringList subscriptions = {})
        : backend(id)
        , client(
              id, std::move(subscriptions), true, [this](const Client::StatusMap& map) { presence.push_back(map); },
              [this](Status status) {
                  statuses.push_back(status);
                  times.push_back(clock.elapsed());
              },
              &backend.api)
    {
        // Runs before anyone can start the client, so every recorded time counts from the creation
        // of the user.
        clock.start();
    }
    // Counts over the whole history and not from the time of the call: a status already reached
    // ends the wait at once, and the second connection needs occurrences set to 2.
    bool waitFor(Status status, size_t occurrences = 1)
    {
        return waitUntil([&] { return std::count(statuses.begin(), statuses.end(), status) >= long(occurrences); });
    }
    // The order of these members matters. The client comes last because it is given the backend's
    // address and its callbacks write to the lists and read the clock; being last, it is created
    // after them and destroyed before them.
    RelayBackend backend;
    std::vector<Client::StatusMap> presence;
    std::vector<Status> statuses;
    std::vector<qint64> times;
    QElapsedTimer clock;
    Client client;
};

// Follows a connection from negotiation to the first written frame. The subscriptions given at
// creation travel with the negotiation, and a message sent too early is held until the socket is
// open.
TEST(WebRTCSocketClient, connectsThroughTheNegotiatedAddressAndSendsOnceConnected)
{
    LogCapture log;
    RelayUser user("sock-a", { "nobody" });
    user.client.start();
    // Started before the socket opens; written at a check after the open.
    bool sent = false;
    // Client and flag are parameters and not captures: the lambda object is gone at the end of
    // this statement while the coroutine is still suspended, and parameters live on in the
    // coroutine itself.
    [](Client* client, bool* sent) -> QCoro::Task<> {
        auto send = client->send(presence("sock-a", Client::User::Status::online, { true, 5, 5000 }));
        co_await std::move(send);
        *sent = true;
    }(&user.client, &sent);
    ASSERT_TRUE(waitUntil([&] { return sent; }));
    EXPECT_EQ(user.statuses, (std::vector { Status::connecting, Status::connected }));
    EXPECT_EQ(user.client.status(), Status::connected);

    const auto negotiations = relayLog("negotiate", "sock-a");
    ASSERT_EQ(negotiations.size(), 1u);
    EXPECT_EQ(negotiations[0].at("subscriptions"), Json::array({ "nobody" }));
    EXPECT_EQ(negotiations[0].at("status"), "online");
    ASSERT_TRUE(waitUntil([&] { return relayFramesFrom("sock-a").size() == 1; }));
    EXPECT_EQ(relayFramesFrom("sock-a")[0],
        Json::parse(R"({"type":"status_update","sender":"sock-a","payload":{"status":"online"}})"));
    EXPECT_TRUE(log.contains("Connecting to WebSocket as user: sock-a"));
    EXPECT_TRUE(log.contains("-->\n{\n  \"payload\": {\n    \"status\": \"online\"\n  },\n  \"sender\": \"sock-a\",\n  "
                             "\"type\": \"status_update\"\n}\n-->"))
        << "outgoing frames are logged pretty-printed with sorted keys";
}

TEST(WebRTCSocketClient, presenceAndExchangesFlowBetweenTwoUsers)
{
    RelayUser alice("sock-alice"), bob("sock-bob");
    alice.client.start();
    bob.client.start();
    ASSERT_TRUE(alice.waitFor(Status::connected) && bob.waitFor(Status::connected));

    runTask(alice.client.send(
        { { "sock-alice", std::nullopt, signalling::StatusSubscribe { { { "sock-bob" } } } }, { false, 5, 500 } }));
    runTask(bob.client.send(presence("sock-bob", Client::User::Status::busy, { false, 5, 500 })));
    // Compares the last map received, so that maps which came before bob's status do not disturb
    // the check.
    ASSERT_TRUE(waitUntil([&] {
        return !alice.presence.empty()
            && alice.presence.back() == Client::StatusMap { { "sock-bob", Client::User::Status::busy } };
    }));

    runTask(bob.client.send(callRequest("sock-bob", "sock-alice", { true, 3, 1000 })));
    const auto received = nextExchange(alice.client);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->sender, QString("sock-bob"));
    EXPECT_EQ(received->receiver, QString("sock-alice"));
    EXPECT_EQ(std::get<Client::Call::Request>(received->message.payload).caller.id, "sock-bob");
}

// A lost connection is taken up again by the client itself, without a new start. Readers of the
// message stream notice nothing of it, except that messages can come again.
TEST(WebRTCSocketClient, aDroppedSocketReconnectsHalfASecondLaterOnTheSameStream)
{
    RelayUser user("sock-drop", { "x" });
    RelayUser peer("sock-drop-peer");
    user.client.start();
    peer.client.start();
    ASSERT_TRUE(user.waitFor(Status::connected) && peer.waitFor(Status::connected));
    // Followed later; the reconnect still negotiates the list given at creation.
    runTask(user.client.send(
        { { "sock-drop", std::nullopt, signalling::StatusSubscribe { { { "y" } } } }, { false, 5, 500 } }));
    runTask(peer.client.send(callRequest("sock-drop-peer", "sock-drop", { true, 3, 1000 })));
    ASSERT_TRUE(nextExchange(user.client));

    relayControl("/__relay/drop", { { "user", "sock-drop" } });
    ASSERT_TRUE(user.waitFor(Status::connected, 2));
    EXPECT_EQ(user.statuses,
        (std::vector {
            Status::connecting, Status::connected, Status::disconnected, Status::connecting, Status::connected }));
    // Entry 2 is the disconnect and entry 3 the next attempt. The limit of 450 leaves a margin of
    // 50 ms below the nominal 500.
    EXPECT_GE(user.times[3] - user.times[2], 450) << "the new attempt waits half a second";
    const auto negotiations = relayLog("negotiate", "sock-drop");
    ASSERT_EQ(negotiations.size(), 2u);
    // The later wish to follow "y" is not part of the second negotiation. Whoever uses this client
    // has to send such subscriptions again after a reconnect, as the call manager does.
    EXPECT_EQ(negotiations[1].at("subscriptions"), Json::array({ "x" }));

    runTask(peer.client.send(callRequest("sock-drop-peer", "sock-drop", { true, 3, 1000 })));
    EXPECT_TRUE(nextExchange(user.client)) << "the stream spans the reconnect";
}

// Any user of the server can have a frame sent here: one the client cannot use is skipped and the
// connection stays; one that does not decode is logged by its outline, never its text.
TEST(WebRTCSocketClient, framesThatDoNotDecodeAreSkippedAndTheConnectionStays)
{
    LogCapture log;
    RelayUser user("sock-frames");
    user.client.start();
    ASSERT_TRUE(user.waitFor(Status::connected));

    // Kept in a variable because the expected log line states the length of this frame in bytes.
    const std::string missingBody = R"({"type":"exchange","sender":"z","payload":{"type":"call_termination"}})";
    // The first two frames fail on their type, and each has its own log message. The next three
    // cannot be decoded, which gives the count of 3 below. The sixth is a presence map with one
    // unknown value, and the last is a valid exchange whose arrival shows that the ones before it
    // have been handled.
    for (const std::string frame :
        { R"({"type":"foo","payload":{}})", R"({"type":5})", "SECRET is not JSON", missingBody.c_str(),
            R"({"type":"exchange","sender":"z","payload":{"type":"call_request","call_request":{"caller":"SECRET"}}})",
            R"({"type":"status_update","payload":{"a":"online","b":"dnd"}})",
            R"({"type":"exchange","sender":"z","payload":{"type":"call_termination","call_termination":{"reason":"finished"}}})" })
        relayControl("/__relay/push", { { "user", "sock-frames" }, { "frame", frame } });
    const auto afterSkipped = nextExchange(user.client);
    ASSERT_TRUE(afterSkipped) << "reading goes on after frames it cannot use";
    EXPECT_EQ(afterSkipped->sender, QString("z"));
    EXPECT_EQ(user.presence, (std::vector<Client::StatusMap> { { { "a", Client::User::Status::online } } }))
        << "a presence outside the four reads as unknown; the rest of its map counts";
    EXPECT_EQ(user.statuses, (std::vector { Status::connecting, Status::connected }));
    EXPECT_EQ(relayLog("open", "sock-frames").size(), 1u);

    EXPECT_TRUE(log.contains("Failed to decode server message with type: foo"));
    EXPECT_TRUE(log.contains("Failed to decode server message. Entry 'type' is missing or has wrong type."));
    EXPECT_EQ(log.count("Skipped an undecodable server message: "), 3);
    EXPECT_TRUE(log.contains(QStringLiteral("Skipped an undecodable server message: keyNotFound at "
                                            "payload.call_termination, %1 bytes, exchange/call_termination")
                                 .arg(missingBody.size())));
    // The word occurs in two of the frames, once in plain text and once as a field's value.
    // Neither may reach the log, since the sender decides what stands there.
    EXPECT_FALSE(log.contains("SECRET"));
    EXPECT_TRUE(log.contains("<--\n{\n  \"payload\": {\n    \"a\": \"online\""))
        << "frames that decode are logged pretty-printed with sorted keys";
}

// Records the client's reconnect waits and keeps them short; its 50 ms send checks run as asked.
void shortenReconnectWaits(Client& client, std::vector<std::chrono::milliseconds>& waits)
{
    client.sleeper = [&waits](std::chrono::milliseconds duration, platform::CancelToken token) {
        // Reconnects and waiting sends share this one sleeper and can be told apart only by the
        // duration. A reconnect wait of the same length as the send check would be missing from
        // the list.
        if (duration.count() == Client::sendCheckIntervalMs)
            return platform::sleepFor(duration, std::move(token));
        // Records the wait that was asked for, not the one that follows: 15000 ms is noted as such
        // but takes 10 ms, and a wait of 0 stays 0.
        waits.push_back(duration);
        return platform::sleepFor(std::chrono::milliseconds(duration.count() ? 10 : 0), std::move(token));
    };
}

// The relay goes away (its socket stops listening) and comes back, twice. While it is away every
// attempt fails: each outage logs its first failure and its first unsent message at error level,
// the attempts and messages after them at debug level, and its end once.
TEST(WebRTCSocketClient, anOutageIsLoggedOnceNotPerAttempt)
{
    LogCapture log;
    RelayUser user("sock-outage", { "nobody" });
    std::vector<std::chrono::milliseconds> waits;
    shortenReconnectWaits(user.client, waits);
    user.client.start();
    ASSERT_TRUE(user.waitFor(Status::connected));
    // An empty text matches every line, so this counts all lines at error level from the socket
    // client.
    const auto errors = [&] { return log.count(QString(), QtCriticalMsg, "WebRTCSocketClient"); };
    for (int outage = 1; outage <= 2; ++outage) {
        // The history keeps growing, so the second outage has to count from the failures of the
        // first: the wait is for five more, not for five in all.
        const auto failuresBefore = std::count(user.statuses.begin(), user.statuses.end(), Status::disconnected);
        relayControl("/__relay/outage", { { "down", true } });
        ASSERT_TRUE(user.waitFor(Status::disconnected, size_t(failuresBefore + 5))) << "five attempts fail";
        // A time-out of 0 and no importance make each send give up quickly without raising an
        // error. Of the three, the first is logged as an error and the other two at debug level.
        for (int i = 0; i < 3; ++i)
            runTask(user.client.send(presence("sock-outage", Client::User::Status::offline, { false, 5, 0 })));
        EXPECT_EQ(errors(), 2 * outage) << "one failed attempt and one unsent message at error level";
        // At least four, because attempts go on while the messages above are being sent and more
        // may have failed by now.
        EXPECT_GE(log.count("Connection attempt ", QtDebugMsg, "WebRTCSocketClient"), 4 * outage);
        EXPECT_EQ(
            log.count("Unable to send message while disconnected: ", QtDebugMsg, "WebRTCSocketClient"), 2 * outage);

        relayControl("/__relay/outage", { { "down", false } });
        ASSERT_TRUE(user.waitFor(Status::connected, size_t(outage + 1)));
        EXPECT_EQ(log.count("Connected again after ", QtInfoMsg, "WebRTCSocketClient"), outage);
        runTask(user.client.send(presence("sock-outage", Client::User::Status::online, { false, 5, 500 })));
        // Sending works again and adds no error. That the next outage starts with two new error
        // lines shows that the connection has reset both the attempt and the message logging.
        EXPECT_EQ(errors(), 2 * outage);
    }
}

// The backend refuses the negotiation for a while, as when the service is down: the client asks
// again after 0.5 s, then twice as long each time up to 15 s, and the whole outage writes one
// error line (the backend client's own lines for the attempts in it go to debug) and one line at
// its end.
TEST(WebRTCSocketClient, aServerThatStaysAwayIsAskedLessAndLessOftenAndToldOnce)
{
    using std::chrono::milliseconds;
    LogCapture log;
    // Set before the client starts, so that the first attempt is already refused.
    relayControl("/__relay/fail", { { "user", "sock-away" }, { "count", 8 } });
    RelayUser user("sock-away");
    std::vector<milliseconds> waits;
    // The eight waits after refusals add up to 60.5 seconds; shortened, they take about 80 ms.
    shortenReconnectWaits(user.client, waits);
    user.client.start();
    ASSERT_TRUE(user.waitFor(Status::connected));
    // Nine waits belong to nine attempts, eight refused and one that connects. The first attempt
    // starts without delay, then the wait doubles from 500 to 8000; the next step would be 16000
    // and is held at 15000 from there on.
    EXPECT_EQ(waits,
        (std::vector<milliseconds> { milliseconds(0), milliseconds(500), milliseconds(1000), milliseconds(2000),
            milliseconds(4000), milliseconds(8000), milliseconds(15000), milliseconds(15000), milliseconds(15000) }));
    EXPECT_EQ(std::count(user.statuses.begin(), user.statuses.end(), Status::disconnected), 8);
    // The first negotiation warns of its empty list as every first one does; the outage is told
    // once by the socket client.
    EXPECT_EQ(log.count(QString(), QtCriticalMsg), 2) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.count(QString(), QtCriticalMsg, "WebRTCSocketClient"), 1);
    EXPECT_EQ(log.count("Connected again after 8 failed connection attempts", QtInfoMsg, "WebRTCSocketClient"), 1);
}

TEST(WebRTCSocketClient, failedNegotiationsAndAnEmptyUserRetry)
{
    relayControl("/__relay/fail", { { "user", "sock-refused" }, { "count", 1 } });
    RelayUser refused("sock-refused");
    refused.client.start();
    ASSERT_TRUE(refused.waitFor(Status::connected));
    EXPECT_EQ(refused.statuses,
        (std::vector { Status::connecting, Status::disconnected, Status::connecting, Status::connected }));

    // An empty user id counts as a failed attempt and is retried like any other failure, but the
    // client gives up before it asks the backend.
    RelayUser nobody("");
    nobody.client.start();
    ASSERT_TRUE(nobody.waitFor(Status::disconnected, 2));
    // Only the first four are compared, since the client keeps trying and further statuses may
    // have been added in the meantime.
    EXPECT_EQ(std::vector(nobody.statuses.begin(), nobody.statuses.begin() + 4),
        (std::vector { Status::connecting, Status::disconnected, Status::connecting, Status::disconnected }));
    for (const auto& negotiation : relayLog("negotiate"))
        EXPECT_NE(negotiation.at("user"), "") << "an empty user id is never negotiated";
}

// Without a connection a send checks every 50 ms until its time-out has passed. An important
// message then raises invalidStatus, while any other is written to the log and the send returns
// normally.
TEST(WebRTCSocketClient, sendWaitsInFiftyMillisecondStepsUpToItsTimeOut)
{
    // For a time-out of 0 or more the number of waits is the time-out divided by 50, rounded down,
    // plus 1. So 49 gives 1, 50 gives 2 and 500 gives 11; a negative time-out gives up without
    // waiting.
    struct Case {
        int timeout;
        int waits;
    } cases[] = { { -1, 0 }, { 0, 1 }, { 49, 1 }, { 50, 2 }, { 500, 11 }, { 1000, 21 } };
    for (const auto& c : cases) {
        for (bool important : { true, false }) {
            LogCapture log;
            // This client is not started, so no connection can come up and end the waiting early.
            Client client("never", {}, false, {}, {});
            int waits = 0;
            // Checks that each step asks for 50 ms and counts it, but sleeps for 0, so the case of
            // 1000 does not take a second.
            client.sleeper = [&waits](std::chrono::milliseconds duration, platform::CancelToken token) {
                EXPECT_EQ(duration.count(), 50);
                ++waits;
                return platform::sleepFor(std::chrono::milliseconds(0), std::move(token));
            };
            std::optional<platform::WebSocketClient::Failure> failure;
            try {
                runTask(client.send(presence("never", Client::User::Status::away, { important, 5, c.timeout })));
            } catch (const platform::ErrorException& error) {
                failure = platform::WebSocketClient::failure(error.error());
            }
            EXPECT_EQ(waits, c.waits) << c.timeout;
            if (important) {
                EXPECT_EQ(failure, platform::WebSocketClient::Failure::invalidStatus) << c.timeout;
            } else {
                EXPECT_FALSE(failure);
                EXPECT_TRUE(log.contains("Unable to send message: ClientMessage(sender: \"never\", receiver: nil, "
                                         "payload: statusUpdate(status: away))"));
            }
        }
    }
}

// The retry count decides whether a message is written at all: with 0 the send returns without an
// error and without a frame, even for an important message, and with 5 there is one frame and not
// five.
TEST(WebRTCSocketClient, theRetryCountGatesTheWriteAndNeverRepeatsIt)
{
    RelayUser user("sock-gate");
    user.client.start();
    ASSERT_TRUE(user.waitFor(Status::connected));
    runTask(user.client.send(presence("sock-gate", Client::User::Status::away, { true, 0, 500 })));
    runTask(user.client.send(presence("sock-gate", Client::User::Status::busy, { true, 5, 500 })));
    // Both messages use the same socket in turn. If the first frame to arrive is the busy one, the
    // away message sent before it was not written.
    ASSERT_TRUE(waitUntil([&] { return !relayFramesFrom("sock-gate").empty(); }));
    const auto frames = relayFramesFrom("sock-gate");
    ASSERT_EQ(frames.size(), 1u) << "count 0 writes nothing, count 5 writes once";
    EXPECT_EQ(frames[0].at("payload").at("status"), "busy");
}

} // namespace
} // namespace kalvo::calls_test
