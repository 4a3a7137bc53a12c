/*
 * Runs the Socket.IO client against peer processes and checks its connection states, its events
 * and its recovery from lost or badly behaved servers. In the fixture, makeClient() registers
 * handlers that append each call to one list, and the tests wait until count() reaches a number
 * before they read an entry with last(). The parameterized cases run once for each server script.
 * The remaining tests use a scripted WebSocket peer that takes the raw frames to send from the
 * client's own connect parameters, so malformed traffic can be produced at will.
 */
#include "platform/net/SocketIOClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;
using platform::SocketIOClient;
using testing_support::Peer;
using testing_support::waitUntil;

namespace {

// One handler call, kept in order of arrival. For events from the server, data is the array of
// arguments, so the first argument is data[0].
struct Recorded {
    QString event;
    nlohmann::json data;
};

// Runs each case against python-socketio and against the reference server under Node.
class SocketIOClientTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // Each test gets a peer process of its own, so a test may stop or replace it without
        // disturbing others.
        peer = std::make_unique<Peer>(QString::fromLatin1(GetParam()));
        ASSERT_TRUE(peer->isRunning());
    }

    // The handlers hold a pointer to the fixture and write to its events, so the client must not
    // outlive the test. The servers accept the default token; passing another one is how a test
    // gets a refusal.
    std::unique_ptr<SocketIOClient> makeClient(const QString& token = QStringLiteral("good-token"), int attempts = 3)
    {
        SocketIOClient::Configuration configuration;
        configuration.serverURL = peer->url(QStringLiteral("/ignored"));
        configuration.path = QStringLiteral("/socket");
        // The space and the ampersand in the value make the query wrong unless the client escapes
        // them.
        configuration.connectParams
            = { { QStringLiteral("organization_id"), QStringLiteral("org 1&2") }, { QStringLiteral("token"), token } };
        configuration.reconnectAttempts = attempts;
        // The short first wait keeps the reconnect tests quick, and the cap bounds how long they
        // have to wait for the client to give up.
        configuration.reconnectWait = 100ms;
        configuration.reconnectWaitMax = 3s;
        auto client = std::make_unique<SocketIOClient>(configuration);
        for (const char* name :
            { "connect", "disconnect", "error", "reconnect", "reconnectAttempt", "echo", "whoami", "received" }) {
            // The name is captured by value as a pointer to a string literal, which stays valid
            // after the loop ends.
            client->on(QString::fromLatin1(name), [this, name](const nlohmann::json& data) {
                events.push_back({ QString::fromLatin1(name), data });
            });
        }
        return client;
    }

    int count(const QString& event) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Recorded& r) { return r.event == event; }));
    }
    // Searches from the newest entry backwards and returns null if there is none, so callers first
    // wait for a count. The pointer goes into the vector and may dangle once another event is
    // appended: use it before waiting again.
    const Recorded* last(const QString& event) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->event == event)
                return &*it;
        }
        return nullptr;
    }

    std::unique_ptr<Peer> peer;
    std::vector<Recorded> events;
};

} // namespace

TEST_P(SocketIOClientTest, ConnectsWithQueryParametersAndExchangesEvents)
{
    auto client = makeClient();
    // An event emitted too early is refused, not queued. If it were sent later, its echo of 1
    // would be counted below in place of the payload's.
    EXPECT_FALSE(client->emitEvent(QStringLiteral("echo"), nlohmann::json::array({ 1 }))) << "not connected yet";
    EXPECT_TRUE(
        client->connectionURL().toString(QUrl::FullyEncoded).contains("organization_id=org%201%262&token=good-token"));
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1; }));
    EXPECT_EQ(client->status(), SocketIOClient::Status::connected);
    ASSERT_TRUE(client->sid());

    const nlohmann::json payload = { { "text", "héllo" }, { "n", 3 } };
    ASSERT_TRUE(client->emitEvent(QStringLiteral("echo"), nlohmann::json::array({ payload })));
    ASSERT_TRUE(waitUntil([&] { return count("echo") == 1; }));
    EXPECT_EQ(last("echo")->data, nlohmann::json::array({ payload }));

    nlohmann::json request = nlohmann::json::object();
    request["socketID"] = client->sid()->toStdString();
    client->emitEvent(QStringLiteral("mentor.file-summarization"), nlohmann::json::array({ request }));
    // The peer answers with a "received" event describing what it got: the event name, the
    // sender's sid and the arguments.
    ASSERT_TRUE(waitUntil([&] { return count("received") == 1; }));
    const auto& received = last("received")->data.at(0);
    EXPECT_EQ(received.at("event"), "mentor.file-summarization");
    EXPECT_EQ(received.at("sid"), client->sid()->toStdString()) << "our sid is the server's sid for us";
    EXPECT_EQ(received.at("args").at(0).at("socketID"), client->sid()->toStdString());

    // The status is checked with no wait in between, so disconnect() has to change it before
    // returning.
    client->disconnect();
    EXPECT_EQ(client->status(), SocketIOClient::Status::disconnected);
    EXPECT_FALSE(client->emitEvent(QStringLiteral("echo"), nlohmann::json::array({ 1 })));
}

// A server that greets its client from its connect handler may send the greeting ahead of the
// namespace's connect packet: it reaches the handlers after "connect", with the sid known, so a
// reply to it is not dropped.
TEST_P(SocketIOClientTest, AGreetingSentAheadOfTheConnectArrivesOnceConnected)
{
    auto client = makeClient();
    std::vector<QString> order;
    bool replied = false;
    client->on(QStringLiteral("connect"), [&](const nlohmann::json&) { order.push_back(QStringLiteral("connect")); });
    client->on(QStringLiteral("welcome"), [&](const nlohmann::json& data) {
        order.push_back(QStringLiteral("welcome"));
        EXPECT_EQ(data, nlohmann::json::array({ { { "ready", true } } }));
        EXPECT_TRUE(client->sid());
        // The result is kept because emitEvent() returns false while unconnected: true shows that
        // the client already counts as connected when the greeting's handler runs.
        replied = client->emitEvent(QStringLiteral("thanks"), nlohmann::json::array());
    });
    client->connect();
    // This one wait covers the whole round trip: the greeting arrives, the handler replies, and
    // the peer reports the reply.
    ASSERT_TRUE(waitUntil([&] { return count("received") == 1; })) << "the reply to the greeting was dropped";
    EXPECT_EQ(order, (std::vector<QString> { QStringLiteral("connect"), QStringLiteral("welcome") }));
    EXPECT_TRUE(replied);
    EXPECT_EQ(last("received")->data.at(0).at("event"), "thanks");
}

TEST_P(SocketIOClientTest, RefusedConnectionReportsAnErrorAndDoesNotRetry)
{
    auto client = makeClient(QStringLiteral("wrong"));
    client->connect();
    // A refused attempt also ends in "disconnect", although "connect" never came, so that event
    // marks the end of either kind of failure.
    ASSERT_TRUE(waitUntil([&] { return count("disconnect") == 1; }));
    EXPECT_GE(count("error"), 1);
    EXPECT_EQ(count("reconnect"), 0);
    EXPECT_EQ(client->status(), SocketIOClient::Status::disconnected);
}

TEST_P(SocketIOClientTest, ServerSideDisconnectIsFinal)
{
    auto client = makeClient();
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1; }));
    client->emitEvent(QStringLiteral("kick"), nlohmann::json::array());
    ASSERT_TRUE(waitUntil([&] { return count("disconnect") == 1; }));
    // This is the reason Socket.IO gives when the server itself ends the connection, as opposed to
    // a lost transport, which is retried.
    EXPECT_EQ(last("disconnect")->data.at(0), "io server disconnect");
    // The result is ignored because this wait is expected to run out. Half a second is five times
    // the 100 ms first delay, long enough for an unwanted retry to show.
    waitUntil([&] { return count("reconnectAttempt") > 0; }, 500ms);
    EXPECT_EQ(count("reconnectAttempt"), 0);
    EXPECT_EQ(client->status(), SocketIOClient::Status::disconnected);
}

TEST_P(SocketIOClientTest, ReconnectsToARestartedServerAndGivesUpAfterTheAttempts)
{
    auto client = makeClient();
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1; }));
    // The client keeps dialling the same URL, so the replacement peer must listen on the old port,
    // which has to be read before the first peer stops.
    const auto port = peer->port();
    const auto firstSid = client->sid();

    peer->stop();
    // "reconnect" is reported once when the connection is lost, before any server is back. The
    // single tries are reported as "reconnectAttempt".
    ASSERT_TRUE(waitUntil([&] { return count("reconnect") == 1; }));
    peer = std::make_unique<Peer>(QString::fromLatin1(GetParam()), QStringList { "--port", QString::number(port) });
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 2; }, 15s));
    EXPECT_NE(client->sid(), firstSid);
    // As long as attempts remain, a lost connection is not reported as a disconnect.
    EXPECT_EQ(count("disconnect"), 0);

    // The first outage already used some attempts. Taking them off shows that a successful
    // connection restores the full allowance of three.
    const int attemptsBefore = count("reconnectAttempt");
    peer->stop();
    ASSERT_TRUE(waitUntil([&] { return count("disconnect") == 1; }, 20s)) << "3 attempts at most 3 s apart";
    EXPECT_EQ(count("reconnectAttempt") - attemptsBefore, 3);
    EXPECT_EQ(client->status(), SocketIOClient::Status::disconnected);
}

TEST_P(SocketIOClientTest, AHandlerMayDestroyTheClient)
{
    auto client = makeClient();
    // The client is destroyed while it is still calling this handler, so it must not touch its own
    // members once the call returns.
    client->on(QStringLiteral("connect"), [&](const nlohmann::json&) { client.reset(); });
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return client == nullptr; }));
}

TEST_P(SocketIOClientTest, BinaryAttachmentsArriveInTheArguments)
{
    auto client = makeClient();
    // This name is not among those that makeClient() records, so it gets a handler here.
    client->on(QStringLiteral("bytes"), [this](const nlohmann::json& data) { events.push_back({ "bytes", data }); });
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1; }));
    ASSERT_TRUE(client->emitEvent(QStringLiteral("bytes"), nlohmann::json::array()));
    ASSERT_TRUE(waitUntil([&] { return count("bytes") == 1; }));
    const auto& data = last("bytes")->data;
    ASSERT_EQ(data.size(), 1u) << data.dump();
    ASSERT_TRUE(data[0]["first"].is_binary()) << data.dump();
    // The values 0 and 255 show that the bytes are not handled as text on the way.
    EXPECT_EQ(data[0]["first"].get_binary(), (std::vector<std::uint8_t> { 0, 1, 2, 255 }));
    // The second attachment sits in an array inside the argument, so placeholders have to be
    // replaced at every depth.
    EXPECT_EQ(data[0]["nested"][0].get_binary(), (std::vector<std::uint8_t> { 'x', 'y' }));
    // The connection goes on after it.
    ASSERT_TRUE(client->emitEvent(QStringLiteral("echo"), nlohmann::json::array({ 7 })));
    ASSERT_TRUE(waitUntil([&] { return count("echo") == 1; }));
}

// The suffix comes from the position in the list: index 0 is "python" and anything else "node", so
// a third script would need a name of its own to avoid a clash.
INSTANTIATE_TEST_SUITE_P(Servers, SocketIOClientTest, ::testing::Values("socketio/server.py", "socketio/server.js"),
    [](const auto& info) { return std::string(info.index == 0 ? "python" : "node"); });

// A server that speaks the protocol badly (the scripted WebSocket peer plays it): nothing it
// sends may take the process down, and what can be read is still delivered.
TEST(SocketIOClientMisbehavingServer, WrongTypesAndStrayFramesAreSurvived)
{
    Peer peer(QStringLiteral("ws/server.py"));
    ASSERT_TRUE(peer.isRunning());
    SocketIOClient::Configuration configuration;
    configuration.serverURL = peer.url(QStringLiteral("/"));
    // With retries off, a transport ended by one of these frames stays down instead of being
    // hidden by a new connection.
    configuration.reconnects = false;
    // The peer sends these frames in order, then echoes.
    configuration.connectParams = {
        { "text", R"(0{"sid":"e1","pingInterval":"soon","pingTimeout":{"x":1}})" },
        { "text", R"(40{"sid":"s1"})" },
        { "binary", "3" }, // announced by nothing
        { "text", R"(42["plain",1)" }, // cut short
        { "text", R"(451-["bin",{"_placeholder":true,"num":0},"tail"])" },
        { "binary", "4" },
        { "text", R"(452-["missing",{"_placeholder":true,"num":5}])" },
        { "binary", "1" },
        { "binary", "1" },
        { "text", R"(42["after",2])" },
    };
    // In a text frame 4 marks a message, and the next digit its kind: 0 connect, 2 event, 5 binary
    // event. The number before the hyphen says how many binary frames follow, so 451- waits for
    // one and 452- for two.
    SocketIOClient client(configuration);
    std::vector<Recorded> events;
    for (const char* name : { "connect", "disconnect", "bin", "missing", "plain", "after" })
        client.on(QString::fromLatin1(name), [&events, name](const nlohmann::json& data) {
            events.push_back({ QString::fromLatin1(name), data });
        });
    client.connect();
    const auto hasAfter = [&] {
        return std::any_of(events.begin(), events.end(), [](const Recorded& r) { return r.event == "after"; });
    };
    ASSERT_TRUE(waitUntil(hasAfter));
    // (The peer echoes the client's own "40" afterwards: only what came before counts.)
    std::vector<QString> names;
    for (const auto& event : events) {
        names.push_back(event.event);
        if (event.event == "after")
            break;
    }
    // The badly typed ping settings do not prevent the connection. "plain" is missing because its
    // JSON is cut short, and "missing" because it asks for attachment 5 when only 0 and 1 were
    // sent.
    EXPECT_EQ(names, (std::vector<QString> { "connect", "bin", "after" }));
    EXPECT_EQ(client.sid(), QStringLiteral("s1"));
    // The script's "binary" of 4 is a frame of four bytes counting up from 0. It takes the
    // placeholder's position, so "tail" stays the second argument.
    EXPECT_EQ(events[1].data[0].get_binary(), (std::vector<std::uint8_t> { 0, 1, 2, 3 }));
    EXPECT_EQ(events[1].data[1], "tail");
    EXPECT_EQ(client.status(), SocketIOClient::Status::connected);
}

// What a server sends is bounded in size, and its silence in time: either ends the transport.
TEST(SocketIOClientMisbehavingServer, AnOversizedMessageOrASilentServerEndsTheTransport)
{
    Peer peer(QStringLiteral("ws/server.py"));
    ASSERT_TRUE(peer.isRunning());
    struct Case {
        const char* name;
        std::vector<std::pair<QString, QString>> frames;
    };
    const Case cases[] = {
        { "a binary message past the bound",
            { { "text", R"(0{"sid":"e1","pingInterval":25000,"pingTimeout":20000})" }, { "text", R"(40{"sid":"s1"})" },
                { "binary", "4096" } } },
        { "no opening packet", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketIOClient::Configuration configuration;
        configuration.serverURL = peer.url(QStringLiteral("/"));
        configuration.reconnects = false;
        // The first case exceeds this bound with 4096 bytes after a proper opening. The second
        // sends no frames at all, so only the open time-out of 500 ms can end it.
        configuration.maximumMessageBytes = 1024;
        configuration.openTimeout = std::chrono::milliseconds(500);
        configuration.connectParams = c.frames;
        SocketIOClient client(configuration);
        bool disconnected = false;
        client.on(QStringLiteral("disconnect"), [&](const nlohmann::json&) { disconnected = true; });
        client.connect();
        EXPECT_TRUE(waitUntil([&] { return disconnected; }));
        EXPECT_EQ(client.status(), SocketIOClient::Status::disconnected);
    }
}
