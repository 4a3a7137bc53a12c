/*
 * Tests the WebSocket client against a scripted peer process: exact frames, close codes, size
 * limits, failed openings, TLS and the JSON encoder. The query of the URL is the script, so each
 * test states in its request what the peer sends and how it closes. What comes back is seen in
 * three places: the message stream, read to its end by drain(); the open and close callbacks,
 * recorded in the fixture; and the lines the peer prints. The fixture's tests share one peer, so
 * they give their connections an id and look for lines with that id. Coroutines are run to
 * completion from the plain test bodies with runTask().
 */
#include "platform/net/WebSocketClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrlQuery>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

using platform::WebSocketClient;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// A record in the style of the protocol records: camelCase members, nested objects and arrays.
struct TruncateEvent {
    std::string itemId;
    int64_t audioEndMs = 0;
    // A floating-point member lets a test put in NaN, which JSON cannot express.
    double ratio = 0.5;
};

// The JSON library finds this function by argument type when an event is sent. The keys are
// written in camelCase, so any snake_case in the output comes from the encoder. The extra braces
// make content an array holding one object.
void to_json(nlohmann::json& j, const TruncateEvent& event)
{
    j = { { "type", "conversation.item.truncate" }, { "itemId", event.itemId }, { "audioEndMs", event.audioEndMs },
        { "ratio", event.ratio }, { "content", { { { "contentIndex", 0 } } } } };
}

// What the owner saw of one connection.
struct Observed {
    int opens = 0;
    // A list rather than a single value, so comparing it with one code also shows that the
    // callback ran exactly once.
    std::vector<int> closeCodes;
};

// How a stream went from start to end. Either error is set or endedWithoutError is true, never
// both.
struct Drained {
    std::vector<QByteArray> frames;
    std::optional<platform::Error> error;
    bool endedWithoutError = false;
};

// Reads until the stream ends, so it returns only if something closes the connection. The channel
// is taken by value and held by the coroutine, which lets the frames be read after the client is
// gone. An empty result from next() is a plain end; a platform error is stored instead of being
// thrown on.
QCoro::Task<Drained> drain(platform::Channel<QByteArray> messages)
{
    Drained result;
    try {
        while (auto frame = co_await messages.next())
            result.frames.push_back(std::move(*frame));
        result.endedWithoutError = true;
    } catch (const platform::ErrorException& error) {
        result.error = error.error();
    }
    co_return result;
}

// Gives an empty array when the stream ends without an error, which looks the same as an empty
// frame, so compare the result with non-empty data. An error in the stream is thrown to the
// caller.
QCoro::Task<QByteArray> nextFrame(platform::Channel<QByteArray> messages)
{
    auto frame = co_await messages.next();
    co_return frame.value_or(QByteArray());
}

// The text is taken by value because the coroutine may be suspended long after the caller's
// argument has gone. The client is only pointed to and has to outlive the send.
QCoro::Task<> sendText(WebSocketClient* client, QString text)
{
    co_await client->send(std::move(text));
}

// Serves both ready-made JSON and typed events, and hands back the encoded bytes that send()
// returns.
template <class Event> QCoro::Task<QByteArray> sendEvent(WebSocketClient* client, Event event)
{
    co_return co_await client->send(event);
}

// Mirrors the peer's binary frames: byte i has the value i mod 256, so byte 255 is 255 and byte
// 256 is 0 again. A lost or shifted piece therefore shows up as a difference.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 256);
    return bytes;
}

// The peer process lives for the whole suite and its output keeps growing, whereas observed is new
// for each test. A test that opens several connections in a loop resets observed itself.
class WebSocketClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = new Peer(QStringLiteral("ws/server.py")); }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }

    // Items keep their order and a key may occur more than once, which is what lets a list such as
    // several "binary" entries act as a sequence of steps.
    static QNetworkRequest request(const QString& path, const QList<std::pair<QString, QString>>& items = {},
        const QString& scheme = QStringLiteral("ws"), Peer* server = peer)
    {
        QUrl url = server->url(path, scheme);
        QUrlQuery query;
        for (const auto& [key, value] : items)
            query.addQueryItem(key, value);
        url.setQuery(query);
        return QNetworkRequest(url);
    }

    // The callbacks write to this fixture's observed, so the client has to be gone before the
    // fixture is.
    std::unique_ptr<WebSocketClient> makeClient(
        QNetworkRequest request, const std::function<void(WebSocketClient::Encoder&)>& configure = {})
    {
        return std::make_unique<WebSocketClient>(
            std::move(request), configure, [this] { ++observed.opens; },
            [this](WebSocketClient::CloseCode code) { observed.closeCodes.push_back(static_cast<int>(code)); });
    }

    // Polls, because the peer prints on its own schedule and may lag behind what the client has
    // seen. The whole line has to match, so an id that is a prefix of another is not mistaken for
    // it.
    static bool peerPrinted(const QByteArray& line, Peer* server = peer)
    {
        return waitUntil([&] { return server->output().split('\n').contains(line); });
    }

    // Takes the output as it is now, without waiting. To count lines reliably, first wait for a
    // line that the peer prints after them.
    static QByteArrayList linesFor(const QByteArray& prefix)
    {
        QByteArrayList lines;
        for (const auto& line : peer->output().split('\n')) {
            if (line.startsWith(prefix))
                lines.push_back(line);
        }
        return lines;
    }

    static inline Peer* peer = nullptr;
    Observed observed;
};

TEST_F(WebSocketClientTest, FramesArriveAsTheirExactBytesInOrderAndTheStreamEndsWithAnError)
{
    // The sizes lie on both sides of the points where the frame header changes: lengths up to 125
    // fit in the first length field, up to 65535 take 16 more bits, and larger ones take 64.
    const std::vector<int> sizes = { 0, 1, 125, 126, 65535, 65536, 300000 };
    QList<std::pair<QString, QString>> script = { { "id", "frames" } };
    for (int size : sizes)
        script.push_back({ "binary", QString::number(size) });
    const QString text = QStringLiteral("h\u00e9llo \u2713 \U0001F600");
    script.push_back({ "text", text });
    // The script has to end with a close, as drain() would otherwise wait for more frames.
    script.push_back({ "close", "1000" });

    auto client = makeClient(request("/frames", script));
    client->connect();
    const auto drained = runTask(drain(client->messages));

    ASSERT_EQ(drained.frames.size(), sizes.size() + 1);
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(drained.frames[i], pattern(sizes[i])) << "frame " << i << " of " << sizes[i] << " bytes";
    EXPECT_EQ(drained.frames.back(), text.toUtf8());
    // Even a normal close with 1000 ends the stream with an error, so a reader cannot take a
    // closed connection for a finished sequence.
    EXPECT_FALSE(drained.endedWithoutError);
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_EQ(observed.opens, 1);
    EXPECT_EQ(observed.closeCodes, std::vector<int> { 1000 });
}

TEST_F(WebSocketClientTest, DisconnectClosesWithGoingAwayAndEndsTheStreamWithNotConnected)
{
    auto client = makeClient(request("/echo", { { "id", "leave" } }));
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return observed.opens == 1; }));

    // The stream is first read after the disconnect, so its final error has to be kept until
    // someone asks for it.
    client->disconnect();
    const auto drained = runTask(drain(client->messages));

    EXPECT_TRUE(peerPrinted("CLOSE leave 1001"));
    EXPECT_FALSE(drained.endedWithoutError);
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_EQ(drained.error->domain, WebSocketClient::posixErrorDomain);
    EXPECT_EQ(drained.error->code, WebSocketClient::socketNotConnectedCode);
    // The close callback also runs when this side closes, and reports the code the client itself
    // sent.
    EXPECT_EQ(observed.closeCodes, std::vector<int> { 1001 });
}

TEST_F(WebSocketClientTest, ServerCloseCodeReachesTheCloseCallbackAndEndsTheStream)
{
    auto client = makeClient(request("/bye", { { "id", "server-close" }, { "close", "4000" }, { "reason", "done" } }));
    client->connect();
    const auto drained = runTask(drain(client->messages));

    EXPECT_EQ(observed.opens, 1);
    EXPECT_EQ(observed.closeCodes, std::vector<int> { 4000 });
    EXPECT_TRUE(drained.frames.empty());
    EXPECT_FALSE(drained.endedWithoutError);
    EXPECT_TRUE(drained.error.has_value());
    EXPECT_TRUE(peerPrinted("CLOSE server-close 4000"));
}

TEST_F(WebSocketClientTest, DestroyingAConnectedClientClosesWithGoingAwayAndEndsTheStream)
{
    // The second round destroys the client right after disconnect(), before the event loop has had
    // a chance to finish the closing handshake.
    for (const bool disconnectFirst : { false, true }) {
        const QString id = disconnectFirst ? QStringLiteral("dropped-after-disconnect") : QStringLiteral("dropped");
        observed = {};
        auto client = makeClient(request("/echo", { { "id", id } }));
        // Take the channel while the client exists: it is a member and cannot be reached through
        // the client after the reset.
        const auto messages = client->messages;
        client->connect();
        ASSERT_TRUE(waitUntil([&] { return observed.opens == 1; }));

        if (disconnectFirst)
            client->disconnect();
        client.reset();
        const auto drained = runTask(drain(messages));

        EXPECT_TRUE(drained.error.has_value()) << id.toStdString();
        // The peer must still get a proper close frame with 1001, not just a dropped connection,
        // even though the client object no longer exists.
        EXPECT_TRUE(peerPrinted("CLOSE " + id.toUtf8() + " 1001")) << id.toStdString();
    }
}

TEST_F(WebSocketClientTest, RequestHeadersReachTheServer)
{
    // The local variable hides the fixture's function of the same name, so the call needs this->.
    auto request = this->request("/headers", { { "id", "headers" }, { "headers", "1" } });
    request.setRawHeader("api-key", "test-key-123");
    auto client = makeClient(request);
    client->connect();

    const auto headers = nlohmann::json::parse(runTask(nextFrame(client->messages)).toStdString());
    // The empty default turns a missing header into a failed comparison instead of an exception.
    EXPECT_EQ(headers.value("api-key", ""), "test-key-123");
}

TEST_F(WebSocketClientTest, SendsBeforeConnectAndAfterDisconnectAreDroppedSilently)
{
    auto client = makeClient(request("/echo", { { "id", "gated" } }));
    EXPECT_NO_THROW(runTask(sendText(client.get(), "before connect")));
    // The encoded bytes come back even when nothing is sent.
    EXPECT_EQ(runTask(sendEvent(client.get(), nlohmann::json { { "early", true } })), R"({"early":true})");

    client->connect();
    // Sent while the handshake runs: waits for the socket to open.
    runTask(sendText(client.get(), "while connecting"));
    EXPECT_EQ(runTask(nextFrame(client->messages)), "while connecting");

    client->disconnect();
    EXPECT_NO_THROW(runTask(sendText(client.get(), "after disconnect")));
    // Reading to the end lets the connection finish closing, so the next send meets a closed
    // socket rather than a closing one.
    runTask(drain(client->messages));
    EXPECT_NO_THROW(runTask(sendText(client.get(), "after close")));

    // Wait for the close before counting: the peer prints it after the messages it received, so
    // the list read next is complete.
    ASSERT_TRUE(peerPrinted("CLOSE gated 1001"));
    EXPECT_EQ(linesFor("RECV gated "), QByteArrayList { "RECV gated text while connecting" });
}

TEST_F(WebSocketClientTest, EncoderSettingsApplyToEverySendAndBadNumbersSendNothing)
{
    // Counts how often the settings function runs: once during construction, and not again for
    // each send.
    int configureCalls = 0;
    auto client = makeClient(request("/echo", { { "id", "encoder" } }), [&](WebSocketClient::Encoder& encoder) {
        ++configureCalls;
        encoder.keyEncodingStrategy = WebSocketClient::Encoder::KeyEncodingStrategy::convertToSnakeCase;
    });
    EXPECT_EQ(configureCalls, 1);
    client->connect();

    // Encoding fails before anything reaches the socket. The first echo read below is therefore
    // the valid event's, and the peer counts two messages, not three.
    TruncateEvent bad { "item_1", 1500, std::numeric_limits<double>::quiet_NaN() };
    EXPECT_THROW(runTask(sendEvent(client.get(), bad)), platform::EncodingError);

    const TruncateEvent event { "item_1", 1500, 0.25 };
    const QByteArray sent = runTask(sendEvent(client.get(), event));
    const auto expected = nlohmann::json::parse(R"({"type":"conversation.item.truncate","item_id":"item_1",
        "audio_end_ms":1500,"ratio":0.25,"content":[{"content_index":0}]})");
    // Compared as parsed JSON because the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(sent.toStdString()), expected);
    // The echo equals the returned value byte for byte, so send() returns exactly what went over
    // the wire.
    EXPECT_EQ(runTask(nextFrame(client->messages)), sent);
    runTask(sendText(client.get(), "second"));
    EXPECT_EQ(runTask(nextFrame(client->messages)), "second");

    EXPECT_EQ(configureCalls, 1);
    EXPECT_EQ(linesFor("RECV encoder ").size(), 2);
}

TEST_F(WebSocketClientTest, MessagesOverTheMaximumEndTheConnection)
{
    struct Case {
        std::optional<quint64> maximum;
        int fits;
        int tooLarge;
    };
    // The limit is inclusive: with a maximum of 1000, a message of 1000 bytes is delivered and one
    // of 1001 ends the connection. The second case leaves the default in place and tests the same
    // edge there.
    const quint64 oneMiB = WebSocketClient::defaultMaximumMessageSize;
    for (const auto& [maximum, fits, tooLarge] :
        { Case { 1000, 1000, 1001 }, Case { std::nullopt, int(oneMiB), int(oneMiB) + 1 } }) {
        const QString id = QStringLiteral("limit-%1").arg(fits);
        auto client = makeClient(request(
            "/big", { { "id", id }, { "binary", QString::number(fits) }, { "binary", QString::number(tooLarge) } }));
        if (maximum)
            client->setMaximumMessageSize(*maximum);
        client->connect();
        const auto drained = runTask(drain(client->messages));

        ASSERT_EQ(drained.frames.size(), 1u) << id.toStdString();
        EXPECT_EQ(drained.frames[0].size(), fits);
        ASSERT_TRUE(drained.error.has_value());
        EXPECT_EQ(drained.error->domain, WebSocketClient::posixErrorDomain);
        // The reader gets the "message too long" error, while the peer is told 1009, the WebSocket
        // code for a message that is too big.
        EXPECT_EQ(drained.error->code, WebSocketClient::messageTooLongCode);
        EXPECT_TRUE(peerPrinted("CLOSE " + id.toUtf8() + " 1009"));
    }
}

TEST_F(WebSocketClientTest, FailedOpeningsEndTheStreamWithoutOpenOrClose)
{
    // Listening without a port number makes the system pick a free one. Closing the socket again
    // leaves a port where a connection is refused at once.
    QTcpServer closedPort;
    ASSERT_TRUE(closedPort.listen(QHostAddress::LocalHost));
    const quint16 unusedPort = closedPort.serverPort();
    closedPort.close();

    auto stalled = request("/stall");
    // The client takes its limit for the handshake from the request's transfer time-out, so the
    // stalled case ends after 300 ms.
    stalled.setTransferTimeout(300);
    QNetworkRequest refused(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(unusedPort)));
    struct Case {
        const char* name;
        QNetworkRequest request;
        std::optional<int64_t> socketError;
    };
    const Case cases[] = {
        { "handshake refused with 403", request("/reject", { { "status", "403" } }), std::nullopt },
        { "nobody listening", refused, QAbstractSocket::ConnectionRefusedError },
        { "handshake never answered", stalled, QAbstractSocket::SocketTimeoutError },
        { "not a WebSocket URL", QNetworkRequest(QUrl("http://127.0.0.1/")), std::nullopt },
    };
    for (const auto& testCase : cases) {
        observed = {};
        auto client = makeClient(testCase.request);
        client->connect();
        const auto drained = runTask(drain(client->messages));
        ASSERT_TRUE(drained.error.has_value()) << testCase.name;
        EXPECT_TRUE(drained.frames.empty()) << testCase.name;
        // Only the cases that fail at the socket name a code. For the others, some error is
        // enough.
        if (testCase.socketError) {
            EXPECT_EQ(drained.error->code, *testCase.socketError) << testCase.name;
        }
        // The callbacks come as a pair for connections that did open, so a failed opening must
        // trigger neither.
        EXPECT_EQ(observed.opens, 0) << testCase.name;
        EXPECT_TRUE(observed.closeCodes.empty()) << testCase.name;
        // Nothing is sent on a connection that never opened, and no error is raised.
        EXPECT_NO_THROW(runTask(sendText(client.get(), "nobody")));
    }
}

TEST_F(WebSocketClientTest, CloseCodesWithoutAStatusOrWithoutAFrame)
{
    struct Case {
        const char* id;
        const char* action;
        int code;
    };
    // 1005 and 1006 are never sent in a frame. The client reports 1005 for a close frame without a
    // status and 1006 for a connection that broke off without a close frame.
    const Case cases[] = {
        { "empty-close", "closeempty", 1005 },
        { "tcp-drop", "drop", 1006 },
        { "normal-close", "close", 1000 },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.id);
        observed = {};
        // Only "close" takes a code as its value; for the other two actions the 1 just switches
        // them on.
        auto client = makeClient(
            request("/end", { { "id", testCase.id }, { testCase.action, testCase.code == 1000 ? "1000" : "1" } }));
        client->connect();
        const auto drained = runTask(drain(client->messages));
        EXPECT_TRUE(drained.error.has_value());
        EXPECT_EQ(observed.opens, 1);
        EXPECT_EQ(observed.closeCodes, std::vector<int> { testCase.code });
    }
}

TEST_F(WebSocketClientTest, TextMessagesAreCheckedWholeNotPerFragment)
{
    // The text has characters of two, three and four bytes, so a fragment can end in the middle of
    // one.
    const QString text = QStringLiteral("caf\u00e9 \u2713 \U0001F600 end");
    auto client = makeClient(request("/split", { { "id", "split" }, { "split", text } }));
    client->connect();
    EXPECT_EQ(runTask(nextFrame(client->messages)), text.toUtf8());
    // A client that checked each fragment alone would reject such a piece and close with 1007.
    EXPECT_TRUE(observed.closeCodes.empty());
}

TEST_F(WebSocketClientTest, InvalidUtf8TextEndsTheConnectionWith1007)
{
    auto invalid = makeClient(request("/bad", { { "id", "bad-utf8" }, { "badtext", "1" } }));
    invalid->connect();
    const auto drained = runTask(drain(invalid->messages));
    EXPECT_TRUE(drained.frames.empty());
    EXPECT_EQ(observed.closeCodes, std::vector<int> { 1007 });
    EXPECT_TRUE(peerPrinted("CLOSE bad-utf8 1007"));
}

TEST_F(WebSocketClientTest, ASendWaitingForTheHandshakeFailsWhenItNeverCompletes)
{
    EXPECT_EQ(
        WebSocketClient(QNetworkRequest(QUrl("ws://127.0.0.1/"))).handshakeTimeout(), std::chrono::milliseconds(60000))
        << "a request without its own time-out gets the default";

    // The three ways in which a handshake can end without opening. The peer's /stall path never
    // answers, so each round controls when that happens.
    enum class End { timeout, disconnect, destroy };
    for (const End end : { End::timeout, End::disconnect, End::destroy }) {
        SCOPED_TRACE(int(end));
        auto stalled = request("/stall");
        // The other two rounds get 30 s, far beyond the 5 s wait below, so that the time-out
        // cannot be what makes their send fail.
        stalled.setTransferTimeout(end == End::timeout ? 300 : 30000);
        auto client = makeClient(stalled);
        client->connect();
        bool finished = false;
        std::optional<platform::Error> failure;
        // The lambda captures nothing and gets pointers as parameters. The closure is gone after
        // this statement while the coroutine is still suspended, so captures would dangle, but
        // parameters are kept in the coroutine's frame.
        auto sending
            = [](WebSocketClient* client, bool* finished, std::optional<platform::Error>* failure) -> QCoro::Task<> {
            try {
                co_await client->send(QStringLiteral("waiting"));
            } catch (const platform::ErrorException& error) {
                *failure = error.error();
            }
            *finished = true;
        }(client.get(), &finished, &failure);
        // The send waits: nothing marks that it goes on waiting, so time passes.
        waitUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_FALSE(finished);
        if (end == End::disconnect)
            client->disconnect();
        else if (end == End::destroy)
            client.reset();
        // In the destroy round the send resumes after its client is gone, so it has to finish with
        // an error without using the client.
        ASSERT_TRUE(waitUntil([&] { return finished; }, std::chrono::seconds(5)));
        ASSERT_TRUE(failure.has_value()) << "the send must fail, not succeed silently";
    }
}

class WebSocketClientTlsTest : public testing_support::TempDirTest { };

TEST_F(WebSocketClientTlsTest, WssTrustsTheGivenCaAndRefusesAnUnknownOne)
{
    Peer server(QStringLiteral("ws/server.py"), { QStringLiteral("--tls-dir"), path() });
    ASSERT_TRUE(server.isRunning());
    // The peer was given this directory for its TLS files, and the authority's certificate is read
    // from there once the peer is running.
    QFile caFile(path("ca.pem"));
    ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
    const auto authorities = QSslCertificate::fromData(caFile.readAll());
    ASSERT_EQ(authorities.size(), 1);

    QNetworkRequest trusting(server.url("/echo", "wss"));
    auto configuration = QSslConfiguration::defaultConfiguration();
    // The test authority is added to the default ones for this request only, so the second client
    // below is not affected by it.
    configuration.addCaCertificates(authorities);
    trusting.setSslConfiguration(configuration);
    int opens = 0;
    {
        WebSocketClient client(trusting, {}, [&] { ++opens; });
        client.connect();
        // No wait for the opening is needed, since a send during the handshake is held until the
        // socket opens.
        runTask(sendText(&client, "over tls"));
        EXPECT_EQ(runTask(nextFrame(client.messages)), "over tls");
        EXPECT_EQ(opens, 1);
    }

    // Without the test CA only the system store is consulted.
    WebSocketClient untrusting(QNetworkRequest(server.url("/echo", "wss")), {}, [&] { ++opens; });
    untrusting.connect();
    const auto drained = runTask(drain(untrusting.messages));
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_EQ(drained.error->code, QAbstractSocket::SslHandshakeFailedError);
    // Still one, from the first client: a failed TLS handshake must not count as an opening.
    EXPECT_EQ(opens, 1);
}

TEST(WebSocketClientEncoder, SnakeCaseConversion)
{
    // A run of capitals counts as one word, and its last capital starts the next word if a
    // lower-case letter follows: myURLProperty gives my_url_property. Keys already in snake_case
    // and the empty key stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        { "type", "type" },
        { "eventId", "event_id" },
        { "audioEndMs", "audio_end_ms" },
        { "previousItemId", "previous_item_id" },
        { "myURLProperty", "my_url_property" },
        { "callID", "call_id" },
        { "already_snake", "already_snake" },
        { "a", "a" },
        { "", "" },
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(WebSocketClient::Encoder::convertToSnakeCase(key), expected) << key;
}

TEST(WebSocketClientEncoder, CustomStrategySeesTheCodingPath)
{
    WebSocketClient::Encoder encoder;
    encoder.keyEncodingStrategy = WebSocketClient::Encoder::KeyEncodingStrategy::custom;
    // Keys under "properties" are data and stay as written.
    encoder.customKeyEncoding = [](const std::vector<std::string>& path) {
        // The size check has to come first, because a top-level key has no parent and the index
        // would wrap around. searchQuery stands directly under "properties" and is kept, while
        // maxLength has searchQuery as its parent and becomes max_length.
        if (path.size() >= 2 && path[path.size() - 2] == "properties")
            return path.back();
        return WebSocketClient::Encoder::convertToSnakeCase(path.back());
    };
    const auto input
        = nlohmann::json::parse(R"({"toolChoice":"auto","tools":[{"properties":{"searchQuery":{"maxLength":3}}}]})");
    const auto output = nlohmann::json::parse(encoder.encodeJson(input).toStdString());
    EXPECT_EQ(output,
        nlohmann::json::parse(R"({"tool_choice":"auto","tools":[{"properties":{"searchQuery":{"max_length":3}}}]})"));
}

TEST(WebSocketClientFailure, ErrorsRoundTripThroughTheirDomain)
{
    // A failure is turned into a general error and back, so callers that hold only the error can
    // still tell which one it was.
    for (auto failure : { WebSocketClient::Failure::invalidURL, WebSocketClient::Failure::invalidStatus,
             WebSocketClient::Failure::invalidMessage })
        EXPECT_EQ(WebSocketClient::failure(WebSocketClient::error(failure)), failure);
    EXPECT_EQ(WebSocketClient::error(WebSocketClient::Failure::invalidStatus).message, "invalidStatus");
    // A number alone is not enough: code 1 in the POSIX domain must not be read as one of the
    // client's own failures.
    EXPECT_FALSE(WebSocketClient::failure({ WebSocketClient::posixErrorDomain, 1, {} }).has_value());
}

} // namespace
