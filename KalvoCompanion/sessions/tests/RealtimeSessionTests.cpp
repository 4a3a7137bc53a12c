/*
 * Checks the realtime client first as plain values, then over a WebSocket against a scripted peer
 * process. The peer tests follow one path: connectTo starts the connection, record collects the
 * client's events into a Recorder, and waitUntil holds the test until a status or an expected
 * event shows up. What went out is read back from the peer's printed output, which sessionUpdate
 * searches. Recording starts before connecting, so that the first server events are not missed,
 * and each peer test disconnects and waits for the recorder to finish before its objects go.
 */
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/sessions/RealtimeAPIClient.h"
#include "KalvoCompanion/sessions/tests/EventRecorder.h"
#include "OpenAI/ClientEvent.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

using kalvo::RealtimeAPIClient;
using kalvo::live::Event;
using Status = kalvo::LiveAPIClient::Status;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;
using Json = nlohmann::json;
using namespace std::chrono_literals;

kalvo::MentorInfoRef mentorWithVoices(std::vector<kalvo::MentorModelParameters::Voice> voices)
{
    kalvo::Mentor details;
    details.mentorId = QStringLiteral("mentor-1");
    auto mentor = std::make_shared<kalvo::MentorInfo>(details);
    kalvo::MentorModelParameters parameters;
    parameters.voices = std::move(voices);
    mentor->modelParameters = parameters;
    return mentor;
}

using Providers = kalvo::MentorModelParameters::Voice::Providers;

using Recorder = kalvo::testing::EventRecorder;
using kalvo::testing::record;

// The connection job as startConnection runs it, over the peer's plain ws:// URL.
QCoro::Task<> connectTo(std::shared_ptr<RealtimeAPIClient> client, QNetworkRequest request)
{
    try {
        auto connecting = client->connect(request);
        co_await std::move(connecting);
    } catch (...) {
        // The tests hold this task without awaiting it, so an exception left inside would go
        // unseen.
        client->handleConnectionError(std::current_exception());
    }
}

// Takes the flag by value, so the coroutine does not depend on the lambda that called it. An empty
// result means that text generation is not set up, which leaves the session without tools.
QCoro::Task<std::optional<kalvo::AzureCredentials>> credentials(bool available)
{
    if (!available)
        co_return std::nullopt;
    // The .invalid domain is reserved and never resolves, so these credentials switch the tools on
    // without naming a reachable service.
    co_return kalvo::AzureCredentials { QUrl("https://deployment.invalid"), "key", std::nullopt, "gpt" };
}

// Finds the first session.update line in what the peer has printed and parses the JSON after its
// prefix. Without such a line it returns nothing, which lets a test poll it; a second update in
// the same run would not be seen.
std::optional<Json> sessionUpdate(Peer& peer)
{
    for (const auto& line : QString::fromUtf8(peer.output()).split('\n'))
        if (line.startsWith("RECV session.update "))
            return Json::parse(line.mid(int(strlen("RECV session.update "))).toStdString());
    return std::nullopt;
}

TEST(RealtimeSessionTests, requestAndTools)
{
    RealtimeAPIClient client({ 3 }, { "example.openai.azure.com", "configured-key" });
    const QNetworkRequest request = client.makeRequest();
    EXPECT_EQ(request.url().scheme(), "wss");
    EXPECT_EQ(request.url().host(), "example.openai.azure.com");
    EXPECT_EQ(request.url().path(), "/openai/realtime");
    const QUrlQuery query(request.url());
    EXPECT_EQ(query.queryItemValue("api-version"), "2024-10-01-preview");
    EXPECT_EQ(query.queryItemValue("deployment"), "standard-gpt-4o-realtime-preview-2024-10-01-dev");
    EXPECT_EQ(request.rawHeader("api-key"), "configured-key");
    EXPECT_EQ(request.transferTimeout(), 60000);

    // An empty configuration must end in an exception, not in a request with a half-filled URL.
    RealtimeAPIClient unconfigured({ 3 }, {});
    EXPECT_THROW(unconfigured.makeRequest(), platform::ErrorException);

    const auto tools = RealtimeAPIClient::sessionTools();
    ASSERT_EQ(tools.size(), 4u);
    const char* names[]
        = { "generate_text_content", "find_youtube_video", "search_place_on_map", "find_website_by_query" };
    // Compared by position, so reordering the tools fails the test just as renaming one does.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tools[i].name, names[i]);
        EXPECT_EQ(tools[i].type, "function");
    }
    EXPECT_EQ(*tools[0].parameters.required, (std::vector<QString> { "topic", "content_type", "audience", "length" }));
    // U+2014 is the em dash. Had its three UTF-8 bytes been read as Latin-1, the description would
    // hold three other characters instead.
    EXPECT_TRUE(tools[3].description.contains(QChar(0x2014)));
}

// GoogleTest builds a new fixture for each parameter value, so both runs get a peer of their own
// whose output starts out empty. The parameter says whether the credentials provider has anything
// to give.
class RealtimeSessionPeerTests : public testing::TestWithParam<bool> {
protected:
    Peer peer { QStringLiteral("backend/live_peer.py") };
};

// A realtime session with and without the text-generation settings.
TEST_P(RealtimeSessionPeerTests, configuresSessionAndMapsServerEvents)
{
    const bool credentialsAvailable = GetParam();
    auto client = std::make_shared<RealtimeAPIClient>(kalvo::live::LoggingOptions { 3 },
        RealtimeAPIClient::Configuration { "127.0.0.1", "test-key" },
        [credentialsAvailable] { return credentials(credentialsAvailable); });
    auto recorder = std::make_shared<Recorder>();
    [[maybe_unused]] auto recording = record(client->events, recorder);
    QNetworkRequest request(peer.url("/realtime", "ws"));
    request.setRawHeader("api-key", "test-key");
    [[maybe_unused]] auto connecting = connectTo(client, request);
    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::connected; }));

    // A companion without an OpenAI voice: refused, nothing changes.
    try {
        runTask(client->configureSession(mentorWithVoices({ { "rachel", Providers::ElevenLabs } }), "Be kind."));
        ADD_FAILURE() << "configured without a voice";
    } catch (const kalvo::live::FailureError& error) {
        EXPECT_EQ(error.failure, kalvo::live::Failure::missingMentorVoice);
    }
    EXPECT_EQ(client->status.value(), Status::connected);

    // With the OpenAI voice in second place, finding "alloy" in the update shows that the choice
    // goes by provider and not by position.
    runTask(client->configureSession(
        mentorWithVoices({ { "rachel", Providers::ElevenLabs }, { "alloy", Providers::OpenAI } }), "Be kind."));
    // configureSession returns before the server has accepted the update; ready follows only with
    // the server's answer.
    EXPECT_EQ(client->status.value(), Status::preparing);
    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::ready; }));

    const auto update = sessionUpdate(peer);
    ASSERT_TRUE(update);
    // contains() is true for a null member too, so this field has to be left out altogether, not
    // sent as null. The same goes for turn_detection and max_output_tokens below.
    EXPECT_FALSE(update->contains("event_id"));
    const Json& session = update->at("session");
    EXPECT_EQ(session.at("voice"), "alloy");
    EXPECT_EQ(session.at("tool_choice"), "auto");
    EXPECT_EQ(session.at("temperature"), 0.8);
    EXPECT_EQ(session.at("input_audio_transcription"), Json({ { "model", "whisper-1" } }));
    EXPECT_FALSE(session.contains("turn_detection"));
    EXPECT_FALSE(session.contains("max_output_tokens"));
    // at() throws on a missing key, so without credentials the list must still be sent, just
    // empty.
    EXPECT_EQ(session.at("tools").size(), credentialsAvailable ? 4u : 0u);
    const std::string prompt = "Be kind.";
    EXPECT_EQ(session.at("instructions"),
        credentialsAvailable ? prompt + RealtimeAPIClient::functionNote.toStdString() : prompt);
    if (credentialsAvailable) {
        EXPECT_EQ(session.at("tools")[0].at("parameters").at("required")[1], "content_type");
    }

    // "session.updated": ready first, then the session.
    size_t readyIndex = 0, updatedIndex = 0;
    // The loop keeps the last index of each kind. Being exactly one apart, as with 3 and 4, means
    // that no other event came between them.
    for (size_t i = 0; i < recorder->events.size(); ++i) {
        if (recorder->events[i].kind == Event::Kind::statusChanged && recorder->events[i].status == Status::ready)
            readyIndex = i;
        if (recorder->events[i].kind == Event::Kind::sessionUpdated)
            updatedIndex = i;
    }
    EXPECT_EQ(updatedIndex, readyIndex + 1);

    // 100 ms of microphone audio at 24 kHz goes out as one append.
    platform::PcmBuffer block(kalvo::speechWireAudioFormat24k(), 2400);
    block.setFrameLength(2400);
    client->sendAudioBuffer(block);
    // The audio checks below have no wait of their own: they rely on the function call being the
    // later event.
    ASSERT_TRUE(waitUntil([&] { return !recorder->of(Event::Kind::functionCall).empty(); }, 20s));
    // 2400 frames of two bytes make 4800, so the peer reports raw bytes; in base64 the same block
    // would be 6400 characters.
    EXPECT_TRUE(QString::fromUtf8(peer.output()).contains("RECV input_audio_buffer.append 4800"));

    ASSERT_EQ(recorder->of(Event::Kind::sessionCreated).size(), 1u);
    const auto created = recorder->of(Event::Kind::responseCreated);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->metadata.responseIdentifier, "resp-1");

    const auto match = QRegularExpression("SPEECH 24000 (\\d+)").match(QString::fromUtf8(peer.output()));
    ASSERT_TRUE(match.hasMatch());
    const auto deltas = recorder->of(Event::Kind::responseAudioDelta);
    ASSERT_GE(deltas.size(), 2u);
    int lipSyncFrames = 0;
    for (size_t i = 0; i < deltas.size(); ++i) {
        EXPECT_EQ(deltas[i]->metadata.isFinished, i + 1 == deltas.size());
        EXPECT_EQ(deltas[i]->metadata.itemIdentifier, "item-1");
        // The last piece carries whatever remains, so its length is not checked.
        if (i + 1 < deltas.size()) {
            EXPECT_EQ(deltas[i]->playerBuffer.frameLength() % 24000, 0); // whole seconds at the player rate
        }
        lipSyncFrames += deltas[i]->lipSyncBuffer.frameLength();
    }
    // Derives the expected lip-sync length from the figure the peer printed: halving turns bytes
    // into two-byte samples, and 2/3 goes from 24 kHz to 16 kHz. A figure of 48000 gives 24000
    // samples and then 16000 frames. The tolerance of 6 leaves room for a few frames lost or
    // gained in the conversion.
    EXPECT_NEAR(lipSyncFrames, match.captured(1).toInt() / 2 * 2 / 3, 6);
    EXPECT_EQ(recorder->of(Event::Kind::responseAudioDone).size(), 1u);

    const auto call = recorder->of(Event::Kind::functionCall).front()->functionCall;
    EXPECT_EQ(call->callId, "call-9");
    EXPECT_EQ(call->itemId, "item-2");
    EXPECT_EQ(call->parseTextContentArguments().contentType, "essay");

    // The unknown event type and the "error" event left the session as it was. The peer sends
    // nothing after them to wait for: let them arrive.
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(client->status.value(), Status::ready);
    // A single OPEN shows that neither event made the client connect again.
    EXPECT_EQ(QString::fromUtf8(peer.output()).count("OPEN /realtime"), 1);
    EXPECT_TRUE(QString::fromUtf8(peer.output()).contains("HEADER api-key: test-key"));

    // Disconnecting ends the event stream, which is what sets finished. Waiting for it lets the
    // recording end while the peer and the client still exist.
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
}

INSTANTIATE_TEST_SUITE_P(Credentials, RealtimeSessionPeerTests, testing::Bool());

// A session event far above the socket's 1 MiB default still arrives.
TEST(RealtimeSessionWire, LargeServerEventsArrive)
{
    Peer peer { QStringLiteral("backend/live_peer.py") };
    auto client = std::make_shared<RealtimeAPIClient>(kalvo::live::LoggingOptions { 3 },
        RealtimeAPIClient::Configuration { "127.0.0.1", "test-key" }, [] { return credentials(false); });
    auto recorder = std::make_shared<Recorder>();
    [[maybe_unused]] auto recording = record(client->events, recorder);
    [[maybe_unused]] auto connecting = connectTo(client, QNetworkRequest(peer.url("/realtime/long", "ws")));
    ASSERT_TRUE(waitUntil([&] { return !recorder->of(Event::Kind::sessionCreated).empty(); }, 20s));
    EXPECT_EQ(client->status.value(), Status::connected);
    // Has to be read before disconnect(), which closes the connection from this side.
    EXPECT_FALSE(QString::fromUtf8(peer.output()).contains("CLOSE"));
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
}

// Schema keywords and property names are data: they reach the server as written.
TEST(RealtimeSessionWire, ToolSchemasKeepTheirKeys)
{
    Peer peer { QStringLiteral("backend/live_peer.py") };
    auto client = std::make_shared<RealtimeAPIClient>(kalvo::live::LoggingOptions { 3 },
        RealtimeAPIClient::Configuration { "127.0.0.1", "test-key" }, [] { return credentials(false); });
    auto recorder = std::make_shared<Recorder>();
    [[maybe_unused]] auto recording = record(client->events, recorder);
    QNetworkRequest request(peer.url("/realtime", "ws"));
    [[maybe_unused]] auto connecting = connectTo(client, request);
    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::connected; }));

    // Built by hand and sent without configureSession, so that the names can be chosen. A
    // serialiser that put every key into snake case, like the message's own tool_choice, would
    // turn contentType into content_type.
    OpenAI::Tool tool;
    tool.type = QStringLiteral("function");
    tool.name = QStringLiteral("pickColour");
    tool.description = QStringLiteral("d");
    OpenAI::Tool::FunctionParameters::Property count;
    count.type = OpenAI::Tool::FunctionParameters::JSONType::integer;
    // JSON Schema spells these keywords in camel case, unlike the message fields around them.
    count.multipleOf = 2;
    count.minItems = 1;
    count.maxItems = 4;
    count.uniqueItems = true;
    tool.parameters.properties = std::map<QString, OpenAI::Tool::FunctionParameters::Property> {
        { QStringLiteral("contentType"), OpenAI::Tool::FunctionParameters::Property {} },
        { QStringLiteral("itemCount"), count }
    };
    tool.parameters.required = std::vector<QString> { QStringLiteral("contentType") };
    OpenAI::Session session;
    session.tools = { tool };
    session.toolChoice = OpenAI::ToolChoice::automatic();
    // The event id given here must reach the server, whereas the update sent by configureSession
    // carries none.
    runTask(client->send(OpenAI::ClientEvent::updateSession(QStringLiteral("ev1"), session)));
    ASSERT_TRUE(waitUntil([&] { return sessionUpdate(peer).has_value(); }));

    const auto update = *sessionUpdate(peer);
    EXPECT_EQ(update.at("event_id"), "ev1");
    EXPECT_EQ(update.at("session").at("tool_choice"), "auto");
    const Json& parameters = update.at("session").at("tools")[0].at("parameters");
    EXPECT_TRUE(parameters.at("properties").contains("contentType")) << parameters.dump();
    EXPECT_EQ(parameters.at("properties").at("itemCount").at("multipleOf"), 2) << parameters.dump();
    EXPECT_EQ(parameters.at("properties").at("itemCount").at("minItems"), 1) << parameters.dump();
    EXPECT_EQ(parameters.at("required")[0], "contentType");
    // The whole schema arrives as the tool wrote it, not just the keys checked above.
    EXPECT_EQ(parameters.dump(), tool.parameters.toJson().dump());
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
}

} // namespace
