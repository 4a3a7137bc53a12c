/*
 * Tests the session client against a Socket.IO server script, after a first test that checks just
 * the JSON forms. A test starts consume, which drains the client's message channel into an
 * Outcome, then calls connect. replay asks the server to send chosen items back as messages, and
 * the test waits for events, an error or the end of the stream. A connected socket is not yet a
 * ready client: that takes a socket-ready message with is_ready true. Two log handlers collect Qt
 * messages through global pointers that are set just for the time of the capture.
 */
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

using kalvo::SessionSocketIOClient;
using ScriptUpdate = SessionSocketIOClient::ScriptUpdate;
using Json = nlohmann::json;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

TEST(SessionSocketMessages, WireForms)
{
    const ScriptUpdate update(QStringLiteral("m-1"), { ScriptUpdate::Role::mentor, QStringLiteral("Hi") });
    EXPECT_EQ(update.encode(),
        Json::parse(R"({"persona_id":"m-1","context_id":null,"transcript":{"role":"mentor","content":"Hi"}})"));
    EXPECT_EQ(kalvo::sessionsocket::eventName(update.event()), "mentor.update-transcript");
    // The null id is written as an empty string here, whereas the transcript's absent context_id
    // above is written as null; in neither case is the key left out.
    const SessionSocketIOClient::SummaryRequestInfo request(
        QString(), QStringLiteral("p"), QStringLiteral("o"), QStringLiteral("s"));
    EXPECT_EQ(request.encode(), Json::parse(R"({"id":"","persona_id":"p","organization_id":"o","socket_id":"s"})"));
    EXPECT_EQ(kalvo::sessionsocket::SendableSocketObject().event(), kalvo::sessionsocket::OutgoingEvent::undefined);

    // Unknown keys such as x are ignored, but a required key that is missing or has the wrong type
    // throws instead of falling back to a default.
    EXPECT_TRUE(platform::json::decode<SessionSocketIOClient::SocketReady>(
        Json::parse(R"({"response_type":"socket-ready","is_ready":true,"x":1})"))
                    .isReady);
    EXPECT_THROW(
        platform::json::decode<SessionSocketIOClient::SocketReady>(Json::parse(R"({"response_type":"socket-ready"})")),
        platform::DecodingError);
    EXPECT_THROW(platform::json::decode<SessionSocketIOClient::SocketReady>(
                     Json::parse(R"({"response_type":"socket-ready","is_ready":"yes"})")),
        platform::DecodingError);
    EXPECT_EQ(
        platform::json::decode<SessionSocketIOClient::SocketError>(Json::parse(R"({"error":"Busy"})")).errorDescription,
        "Busy");
    EXPECT_THROW(platform::json::decode<SessionSocketIOClient::SocketError>(Json::parse(R"({"error":3})")),
        platform::DecodingError);
}

namespace {

// Filled by consume through a bare pointer, so it must outlive the job. The tests declare it
// before the job, and locals are destroyed in reverse order.
struct Outcome {
    std::vector<SessionSocketIOClient::ContinuationStreamEvents> events;
    QString error;
    bool finished = false;
};

QCoro::Task<> consume(platform::Channel<SessionSocketIOClient::ContinuationStreamEvents> messages, Outcome* outcome)
{
    try {
        // An empty result from next() is the normal end of the stream; a failure arrives as an
        // exception out of the same await. The prefixes written below keep the two error types
        // apart.
        while (auto event = co_await messages.next())
            outcome->events.push_back(*event);
    } catch (const SessionSocketIOClient::Failure& failure) {
        outcome->error = QStringLiteral("failure:") + failure.text;
    } catch (const SessionSocketIOClient::SocketError& error) {
        outcome->error = QStringLiteral("socket-error:") + error.errorDescription;
    }
    outcome->finished = true;
}

// A Qt message handler is a plain function without a context argument, so it finds the list to
// fill through a global. Null means that nothing is collected.
QStringList* faultLines = nullptr;
void captureFaults(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (faultLines && type == QtCriticalMsg && message.startsWith(QLatin1String("FAULT: ")))
        faultLines->append(message);
}

QStringList* defaultLevelLines = nullptr;
void captureDefaultLevels(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (defaultLevelLines && type != QtDebugMsg)
        defaultLevelLines->append(message);
}

class SessionSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer.isRunning()); }

    std::unique_ptr<SessionSocketIOClient> makeClient(
        QString token = QStringLiteral("good-token"), std::optional<QString> organization = QStringLiteral("org-7"))
    {
        // Captures copies, because the arguments are gone once makeClient returns while the client
        // may still call the provider.
        auto provider = [token, organization]() -> std::optional<SessionSocketIOClient::Credentials> {
            return SessionSocketIOClient::Credentials { token, organization };
        };
        return std::make_unique<SessionSocketIOClient>(provider, peer.url(QStringLiteral("/")));
    }

    // Makes the server send each item as a "message" event.
    static void replay(SessionSocketIOClient& client, const Json& items)
    {
        // Goes through the client's own socket, which is null after disconnect(), so it needs a
        // client whose connection stands.
        client.socket()->emitEvent(QStringLiteral("replay"), items);
    }

    Peer peer { QStringLiteral("socketio/server.py") };
};

} // namespace

TEST_F(SessionSocketTest, WithoutAnOrganizationTheStreamEndsAtOnce)
{
    // The provider does return credentials here; the missing organization alone is enough to
    // refuse them, and the test ends without a socket.
    auto client = makeClient(QStringLiteral("good-token"), std::nullopt);
    Outcome outcome;
    auto job = consume(client->messages(), &outcome);
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return outcome.finished; }));
    EXPECT_EQ(outcome.error, "failure:Failed to get credentials");
    EXPECT_EQ(client->socket(), nullptr);
}

TEST_F(SessionSocketTest, ReadinessSummariesTranscriptsAndTheServerError)
{
    auto client = makeClient();
    Outcome outcome;
    auto job = consume(client->messages(), &outcome);
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return client->socket()->status() == platform::SocketIOClient::Status::connected; }));
    std::vector<Json> received;
    // The server reports the events it gets back as "received", which shows what really went over
    // the wire.
    client->socket()->on(QStringLiteral("received"), [&](const Json& data) { received.push_back(data.at(0)); });

    // The socket is connected but no socket-ready has come, so this line must be dropped, not
    // queued for later.
    client->updateTranscript(QStringLiteral("too early"), ScriptUpdate::Role::user, QStringLiteral("m-1"));
    QStringList faults;
    faultLines = &faults;
    auto previous = qInstallMessageHandler(captureFaults);
    // Seven items yield three events. The first four yield none: not ready, no is_ready, a
    // mis-cased type and a payload that is no object. The ready message, the summary and the
    // repeated ready message give one each. Of the first four, only the mis-cased type is logged
    // as a fault.
    replay(*client,
        Json::array({
            Json { { "response_type", "socket-ready" }, { "is_ready", false } },
            Json { { "response_type", "socket-ready" } },
            Json { { "response_type", "Socket-Ready" }, { "is_ready", true } },
            Json { { "response_type", "file-summary" }, { "payload", "not an object" } },
            Json { { "response_type", "socket-ready" }, { "is_ready", true } },
            Json { { "response_type", "file-summary" }, { "payload", { { "summary", "A report" } } } },
            Json { { "response_type", "socket-ready" }, { "is_ready", true } },
        }));
    ASSERT_TRUE(waitUntil([&] { return outcome.events.size() == 3; }));
    qInstallMessageHandler(previous);
    faultLines = nullptr;
    EXPECT_EQ(faults.size(), 1) << "one fault line for the mis-cased type";
    EXPECT_TRUE(std::holds_alternative<SessionSocketIOClient::Connected>(outcome.events[0]));
    ASSERT_TRUE(std::holds_alternative<SessionSocketIOClient::FileSummary>(outcome.events[1]));
    // The event carries the whole payload as compact JSON, not just the summary's text.
    EXPECT_EQ(std::get<SessionSocketIOClient::FileSummary>(outcome.events[1]).text, R"({"summary":"A report"})");
    EXPECT_TRUE(client->isConnected());

    client->updateTranscript(QStringLiteral("Hello"), ScriptUpdate::Role::user, QStringLiteral("m-1"));
    client->requestFileSummary(QStringLiteral("file-9"), QStringLiteral("m-1"));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0].at("event"), "mentor.update-transcript") << "the early line was never sent";
    EXPECT_EQ(received[0].at("args").at(0),
        Json::parse(R"({"persona_id":"m-1","context_id":null,"transcript":{"role":"user","content":"Hello"}})"));
    EXPECT_EQ(received[1].at("event"), "mentor.file-summarization");
    EXPECT_EQ(received[1].at("args").at(0).at("socket_id"), received[1].at("sid")) << "our sid is the server's";
    EXPECT_EQ(received[1].at("args").at(0).at("organization_id"), "org-7");

    // A socket-error from the server is final: the stream ends with its text and the client gives
    // up the socket.
    replay(
        *client, Json::array({ Json { { "response_type", "socket-error" }, { "error", "Session limit reached" } } }));
    ASSERT_TRUE(waitUntil([&] { return outcome.finished; }));
    EXPECT_EQ(outcome.error, "socket-error:Session limit reached");
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->socket(), nullptr);
}

TEST_F(SessionSocketTest, ARefusedConnectionEndsTheStreamWithAnError)
{
    // A refusal at connect time surfaces as the client's Failure, not as a SocketError, which the
    // prefix in the outcome tells.
    auto client = makeClient(QStringLiteral("expired-token"));
    Outcome outcome;
    auto job = consume(client->messages(), &outcome);
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return outcome.finished; }));
    EXPECT_EQ(outcome.error, "failure:UnknownError");
}

TEST_F(SessionSocketTest, DisconnectLeavesTheStreamOpenAndConnectAgainStartsAfresh)
{
    auto client = makeClient();
    client->disconnect(); // never connected: nothing happens
    Outcome outcome;
    auto job = consume(client->messages(), &outcome);
    client->connect();
    client->connect(); // still connecting: ignored
    ASSERT_TRUE(waitUntil([&] { return client->socket()->status() == platform::SocketIOClient::Status::connected; }));
    replay(*client, Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    // This event shows the client as ready, the state in which the next connect() replaces the
    // socket instead of being ignored.
    ASSERT_TRUE(waitUntil([&] { return outcome.events.size() == 1; }));
    // Kept for comparing addresses only; after the next connect() it may point to a destroyed
    // object.
    auto* first = client->socket();
    client->connect(); // ready: the old socket goes, a new one connects
    EXPECT_NE(client->socket(), first);
    ASSERT_TRUE(waitUntil([&] { return client->socket()->status() == platform::SocketIOClient::Status::connected; }));
    client->disconnect();
    EXPECT_EQ(client->socket(), nullptr);
    // Nothing marks a stream that stays open: let the closing socket's notices come and go.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    // An error from the server finishes the stream; a disconnect asked for on this side does not.
    EXPECT_FALSE(outcome.finished);
}

TEST_F(SessionSocketTest, AnUnreadableMessageIsLoggedByItsOutlineNeverItsText)
{
    auto client = makeClient();
    Outcome outcome;
    auto job = consume(client->messages(), &outcome);
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return client->socket()->status() == platform::SocketIOClient::Status::connected; }));

    const std::string secret = "my diagnosis came back";
    // Each reason names the shape that was found: a JSON type, a missing key or an unknown type
    // name. The unknown name itself is logged, the content beside it is not.
    const struct {
        Json item;
        QString reason;
    } cases[] = {
        { secret, "the first item is not an object (string)" },
        { Json { { "transcript", { { "role", "user" }, { "content", secret } } } }, "no \"response_type\"" },
        { Json { { "response_type", 7 }, { "summary", secret } }, "\"response_type\" is not a text (number)" },
        { Json { { "response_type", "mentor.transcript" }, { "content", secret } },
            "unknown \"response_type\" \"mentor.transcript\"" },
    };
    Json items = Json::array();
    for (const auto& c : cases)
        items.push_back(c.item);
    items.push_back(Json { { "response_type", "socket-ready" }, { "is_ready", true } }); // marks the end

    QStringList lines;
    defaultLevelLines = &lines;
    auto previous = qInstallMessageHandler(captureDefaultLevels);
    replay(*client, items);
    // Kept in a variable and asserted later, so that the handler is removed before a failed ASSERT
    // leaves the test; lines is a local it would otherwise go on writing to.
    const bool ended = waitUntil([&] { return outcome.events.size() == 1; });
    qInstallMessageHandler(previous);
    defaultLevelLines = nullptr;
    ASSERT_TRUE(ended);

    QStringList parseFaults = lines.filter(QStringLiteral("Failed to parse socket message: "));
    ASSERT_EQ(parseFaults.size(), std::size(cases)) << lines.join('\n').toStdString();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The logged size is that of the whole argument array in compact form. The first case is
        // 22 characters plus two quotes and two brackets, so 26 bytes.
        const auto bytes = Json::array({ cases[i].item }).dump().size();
        EXPECT_TRUE(parseFaults[int(i)].endsWith(cases[i].reason + ", " + QString::number(bytes) + " bytes"))
            << parseFaults[int(i)].toStdString();
    }
    // Covers every captured line, not only the parse faults. Debug messages are not among them, as
    // captureDefaultLevels leaves those out.
    for (const auto& line : lines)
        EXPECT_FALSE(line.contains(QString::fromStdString(secret))) << line.toStdString();
}
