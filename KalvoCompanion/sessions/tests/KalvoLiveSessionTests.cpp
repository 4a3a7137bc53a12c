/*
 * Runs KalvoLiveAPIClient against a local WebSocket peer, with the backend's negotiation replaced
 * by a coroutine whose delay, failures and call count the test controls. A test builds its client
 * with makeClient, starts recording before it connects, and then waits on the event loop for a
 * status or an event. The path in the negotiated URL selects how the peer behaves. Results are
 * judged from three sides: the recorded events, the number of negotiations, and the lines the peer
 * prints about what it received.
 */
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/sessions/KalvoLiveAPIClient.h"
#include "KalvoCompanion/sessions/tests/EventRecorder.h"
#include "platform/core/Async.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using kalvo::KalvoLiveAPIClient;
using kalvo::live::Event;
using Status = kalvo::LiveAPIClient::Status;
using ClientMessage = KalvoLiveAPIClient::ClientMessage;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;
using namespace std::chrono_literals;

using Recorder = kalvo::testing::EventRecorder;
using kalvo::testing::record;

// The task handle is dropped on purpose: a QCoro task starts at once and runs on without it, and
// the coroutine's own shared_ptr keeps the recorder alive.
std::shared_ptr<Recorder> startRecording(const kalvo::LiveAPIClient& client)
{
    auto recorder = std::make_shared<Recorder>();
    [[maybe_unused]] auto task = record(client.events, recorder);
    return recorder;
}

// A stand-in for the backend's negotiation: counts calls, may wait, may fail.
struct Negotiation {
    QUrl url;
    std::chrono::milliseconds delay { 0 };
    // When false, the wait gets an unrelated token, so it runs to its end despite a cancel and the
    // URL still comes back late.
    bool honoursCancel = true;
    // Compared with zero, not tested for being positive: 1 fails the first call only, while -1
    // counts down away from zero and keeps failing.
    int failuresLeft = 0;
    int calls = 0;
};

QCoro::Task<QUrl> negotiate(std::shared_ptr<Negotiation> negotiation, platform::CancelToken token)
{
    // Counted before the wait, so a test can see that a negotiation is under way while it is still
    // pending.
    ++negotiation->calls;
    if (negotiation->delay.count() > 0) {
        const platform::CancelToken waitToken = negotiation->honoursCancel ? token : platform::CancelToken();
        auto waiting = platform::sleepFor(negotiation->delay, waitToken);
        co_await std::move(waiting);
    }
    if (negotiation->failuresLeft != 0) {
        --negotiation->failuresLeft;
        throw platform::ErrorException({ "KalvoAPIClient", 500, "negotiation failed" });
    }
    // A copy: g++ 12 moves from a member named in co_return.
    QUrl url = negotiation->url;
    co_return url;
}

// The counter is written through a raw pointer for as long as the client reports activity, so the
// int must outlive the client. Passing null turns counting off.
std::shared_ptr<KalvoLiveAPIClient> makeClient(std::shared_ptr<Negotiation> negotiation, int* activity = nullptr)
{
    KalvoLiveAPIClient::Services services;
    services.negotiateLiveWebSocket
        = [negotiation](kalvo::MentorInfoRef, platform::CancelToken token) { return negotiate(negotiation, token); };
    services.conversationActivity = [activity] {
        if (activity)
            ++*activity;
    };
    return std::make_shared<KalvoLiveAPIClient>(nullptr, kalvo::live::LoggingOptions { 3 }, std::move(services));
}

// Splits what the peer has printed so far. The last line may still be incomplete, so a single look
// proves little unless the caller waits first.
QStringList peerLines(Peer& peer)
{
    return QString::fromUtf8(peer.output()).split('\n', Qt::SkipEmptyParts);
}

// Looks once and doesn't wait. Wrap it in waitUntil to expect a line; for a line that must be
// absent, first give it time to appear.
bool peerSaid(Peer& peer, const QString& prefix)
{
    for (const auto& line : peerLines(peer))
        if (line.startsWith(prefix))
            return true;
    return false;
}

// A 300 Hz tone in the wire format of 16-bit samples at 16 kHz. 1600 frames last 100 ms and take
// 3200 bytes, the size the peer prints for that block.
platform::PcmBuffer wireBlock(int frames)
{
    platform::PcmBuffer block(kalvo::speechWireAudioFormat16k(), frames);
    block.setFrameLength(frames);
    for (int i = 0; i < frames; ++i)
        block.int16Data()[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 300 * i / 16000.0));
    return block;
}

// One row of two pixels is enough for a complete NV12 chroma pair: two luma bytes, then one Cb and
// one Cr byte, where 0x80 means no colour.
platform::Nv12Frame grayFrame()
{
    platform::Nv12Frame frame;
    frame.width = 2;
    frame.height = 1;
    frame.lumaStride = 2;
    frame.chromaStride = 2;
    frame.luma = QByteArray(2, char(0x80));
    frame.chroma = QByteArray(2, char(0x80));
    return frame;
}

class KalvoLiveSessionTests : public testing::Test {
protected:
    // Lives as long as the fixture, which Google Test builds anew for each test, so printed lines
    // don't carry over between tests, though cases looped over inside one test share them.
    Peer peer { QStringLiteral("backend/live_peer.py") };
    QUrl url(const char* path) { return peer.url(QString::fromUtf8(path), QStringLiteral("ws")); }
};

TEST_F(KalvoLiveSessionTests, scriptedSessionCarriesSpeechTranscriptsAndAFunctionCall)
{
    auto negotiation = std::make_shared<Negotiation>(Negotiation { url("/live/session") });
    int activity = 0;
    auto client = makeClient(negotiation, &activity);
    auto recorder = startRecording(*client);
    client->startConnection(0ms);

    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::preparing; }));
    client->sendAudioBuffer(wireBlock(1600)); // not ready: dropped
    runTask(client->send(ClientMessage::fileSummarySettings(QStringLiteral("notes"))));
    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::ready; }));

    // Video notices go out once; frames only after the start.
    runTask(client->stopVideo());
    // Sent before the start, so it must not reach the peer; the list at the end has a single
    // send_video line, from the frame after startVideo.
    client->sendVideoFrame(grayFrame());
    runTask(client->startVideo());
    runTask(client->startVideo());
    client->sendVideoFrame(grayFrame());

    // Three different sizes show that blocks keep their order and aren't merged: 1600, 3200 and
    // 4800 frames arrive as 3200, 6400 and 9600 bytes.
    for (int frames : { 1600, 3200, 4800 })
        client->sendAudioBuffer(wireBlock(frames));
    // The checks below read the recorder without waiting again, so they rely on the function call
    // arriving after the speech and the transcripts.
    ASSERT_TRUE(waitUntil([&] { return !recorder->of(Event::Kind::functionCall).empty(); }, 20s));

    EXPECT_EQ(recorder->statuses(),
        (std::vector<Status> { Status::connecting, Status::connected, Status::preparing, Status::ready }));
    EXPECT_EQ(recorder->of(Event::Kind::vadSpeechStarted).size(), 1u);
    EXPECT_EQ(recorder->of(Event::Kind::vadSpeechStopped).size(), 1u);

    const auto transcripts = recorder->of(Event::Kind::receivedTranscription);
    ASSERT_EQ(transcripts.size(), 2u);
    EXPECT_EQ(transcripts[0]->role, kalvo::live::Role::user);
    EXPECT_EQ(transcripts[1]->role, kalvo::live::Role::assistant);
    EXPECT_TRUE(transcripts[1]->text.startsWith("Hello"));
    EXPECT_EQ(activity, 3); // two completed messages and the end of the talk

    const auto created = recorder->of(Event::Kind::responseCreated);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->metadata.responseIdentifier.size(), 36); // a made-up UUID

    // Speech arrives in whole seconds, the rest flagged finished, then the end.
    const QRegularExpression speechLine("SPEECH 16000 (\\d+)");
    const auto match = speechLine.match(QString::fromUtf8(peer.output()));
    ASSERT_TRUE(match.hasMatch());
    const int speechBytes = match.captured(1).toInt();
    const auto deltas = recorder->of(Event::Kind::responseAudioDelta);
    ASSERT_GE(deltas.size(), 2u);
    int lipSyncFrames = 0;
    // Only the last delta may hold a part of a second. For example, 80000 bytes are 40000 samples,
    // which could come as 16000, 16000 and a finished 8000; the sum must equal the bytes divided
    // by two, so nothing is lost or repeated.
    for (size_t i = 0; i < deltas.size(); ++i) {
        const bool last = i + 1 == deltas.size();
        EXPECT_EQ(deltas[i]->metadata.isFinished, last);
        EXPECT_EQ(deltas[i]->metadata.responseIdentifier, created[0]->metadata.responseIdentifier);
        EXPECT_EQ(deltas[i]->metadata.itemIdentifier, "talk-1");
        if (!last) {
            EXPECT_EQ(deltas[i]->lipSyncBuffer.frameLength() % 16000, 0);
        }
        lipSyncFrames += deltas[i]->lipSyncBuffer.frameLength();
    }
    EXPECT_EQ(lipSyncFrames, speechBytes / 2);
    EXPECT_EQ(recorder->of(Event::Kind::responseAudioDone).size(), 1u);

    // Copied out of the event and not kept as a pointer into the recorder, since the send below
    // runs the event loop and new events may move the vector.
    const auto call = recorder->of(Event::Kind::functionCall).front()->functionCall;
    EXPECT_EQ(call->callId, "call-1");
    EXPECT_EQ(call->parseSearchArguments().query, "how tornadoes form");
    runTask(client->send(ClientMessage::sendSunctionOutput({ call->callId, "https://example.invalid/v" })));

    // The undecodable frame and the unknown event were skipped on the same connection.
    EXPECT_EQ(client->status.value(), Status::ready);
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
    EXPECT_FALSE(recorder->error);
    EXPECT_EQ(client->status.value(), Status::disconnected);
    // The close is the last thing the peer sees on this connection, so once its line is there, the
    // list collected below is complete.
    ASSERT_TRUE(waitUntil([&] { return peerSaid(peer, "CLOSE /live/session 1001"); }));

    QStringList sent;
    // Keeps the first three words of a line, which is the full text for audio and video sizes but
    // cuts JSON after its first key, so the payloads aren't compared here.
    for (const auto& line : peerLines(peer))
        if (line.startsWith("RECV") || line.startsWith("OPEN"))
            sent << line.section(' ', 0, 2);
    // The whole list is compared, so a message that should have been dropped fails the test as an
    // extra line. The closing stop_video comes from disconnect(): the early stopVideo() call had
    // nothing to stop and sent nothing.
    EXPECT_EQ(sent,
        (QStringList { "OPEN /live/session", "RECV set_settings {\"data\":", "RECV start_video {\"type\":",
            "RECV send_video 6", "RECV send_audio 3200", "RECV send_audio 6400", "RECV send_audio 9600",
            "RECV send_function_output {\"data\":", "RECV stop_video {\"type\":" }));
}

// The status-gated send: what happens to one message in each status.
TEST_F(KalvoLiveSessionTests, sendIsGatedByStatus)
{
    auto fresh = makeClient(std::make_shared<Negotiation>());
    EXPECT_THROW(runTask(fresh->send(ClientMessage::startVideo())), platform::ErrorException); // no socket

    auto client = makeClient(std::make_shared<Negotiation>(Negotiation { url("/live/session") }));
    auto recorder = startRecording(*client);
    client->startConnection(0ms);
    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::preparing; }));

    // Refused and dropped both leave nothing on the wire; they differ in what the caller sees, an
    // invalidStatus error or a normal return.
    enum class Outcome { sent, refused, dropped };
    const std::pair<Status, Outcome> cases[] = {
        { Status::idle, Outcome::refused },
        { Status::connecting, Outcome::refused },
        { Status::connected, Outcome::sent },
        { Status::preparing, Outcome::sent },
        { Status::ready, Outcome::sent },
        { Status::reconnecting, Outcome::refused },
        { Status::disconnected, Outcome::dropped },
        { Status::cancelling, Outcome::sent },
    };
    for (const auto& [status, outcome] : cases) {
        const QString talkId = kalvo::live::toString(status);
        SCOPED_TRACE(talkId.toStdString());
        // Forces the status while the real socket stays open, so the outcome depends on the gate
        // alone. The status name doubles as the talk_id, which tells the peer's lines apart.
        client->updateStatus(status);
        bool refused = false;
        try {
            runTask(client->send(ClientMessage::talk({ talkId, "x" })));
        } catch (const platform::ErrorException& error) {
            refused = platform::WebSocketClient::failure(error.error())
                == platform::WebSocketClient::Failure::invalidStatus;
        }
        EXPECT_EQ(refused, outcome == Outcome::refused);
        const QString line = QStringLiteral("\"talk_id\": \"%1\"").arg(talkId);
        if (outcome == Outcome::sent) {
            EXPECT_TRUE(waitUntil([&] { return QString::fromUtf8(peer.output()).contains(line); }));
        }
    }
    // Absence can be checked without a further wait because the table ends with a sent case: its
    // message has already arrived, and one wrongly sent earlier would have come before it.
    for (const char* status : { "idle", "connecting", "reconnecting", "disconnected" })
        EXPECT_FALSE(QString::fromUtf8(peer.output()).contains(QStringLiteral("\"talk_id\": \"%1\"").arg(status)));

    // Setting the same status again changes nothing.
    const auto before = recorder->statuses().size();
    // Repeats the status left by the table's last row; if the rows are reordered, this has to
    // follow.
    client->updateStatus(Status::cancelling);
    EXPECT_EQ(recorder->statuses().size(), before);
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
    EXPECT_FALSE(recorder->error);
}

TEST_F(KalvoLiveSessionTests, serverCloseWhileReadyReconnectsWithAFreshURL)
{
    auto negotiation = std::make_shared<Negotiation>(Negotiation { url("/live/drop") });
    auto client = makeClient(negotiation);
    auto recorder = startRecording(*client);
    client->startConnection(0ms);
    // Both conditions are needed: the status is also ready before the peer drops the first
    // connection, and the second call is counted before the new connection is ready.
    ASSERT_TRUE(waitUntil([&] { return negotiation->calls == 2 && client->status.value() == Status::ready; }))
        << "negotiations " << negotiation->calls << ", status "
        << kalvo::live::toString(client->status.value()).toStdString() << "\n"
        << peer.output().toStdString();
    EXPECT_EQ(recorder->statuses(),
        (std::vector<Status> { Status::connecting, Status::connected, Status::ready, Status::disconnected,
            Status::connecting, Status::connected, Status::ready }));
    // The drop appears only as statuses; the same event stream goes on across the reconnection and
    // ends at disconnect().
    EXPECT_FALSE(recorder->finished);
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
    EXPECT_FALSE(recorder->error);
}

// Speech ending in half a sample loses that byte, never the session.
TEST_F(KalvoLiveSessionTests, aStrayOddSpeechByteKeepsTheSession)
{
    auto negotiation = std::make_shared<Negotiation>(Negotiation { url("/live/odd") });
    auto client = makeClient(negotiation);
    auto recorder = startRecording(*client);
    client->startConnection(0ms);
    ASSERT_TRUE(waitUntil([&] { return recorder->of(Event::Kind::responseAudioDone).size() == 2; }))
        << peer.output().toStdString();
    int lipSyncFrames = 0;
    for (const auto* delta : recorder->of(Event::Kind::responseAudioDelta))
        lipSyncFrames += delta->lipSyncBuffer.frameLength();
    // 16000 samples from 32000 bytes plus 1600 from 3200 make 17600; the stray byte adds none.
    EXPECT_EQ(lipSyncFrames, 32000 / 2 + 3200 / 2);
    EXPECT_EQ(negotiation->calls, 1) << "no reconnection";
    EXPECT_EQ(client->status.value(), Status::ready);
    client->disconnect();
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }));
    EXPECT_FALSE(recorder->error);
}

// Ending a session while the backend is asked, or while a retry waits, ends it for good.
TEST_F(KalvoLiveSessionTests, cancelWhileNegotiatingOrWaitingNeverReconnects)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;
        bool honoursCancel;
        int failures;
    };
    // The first two rows cancel while the negotiation is waiting; in the second, a usable URL
    // still arrives after the disconnect and must not be opened. The third cancels between a
    // failed attempt and its retry.
    const Case cases[] = {
        { "negotiation stopped by the cancel", 2000ms, true, 0 },
        { "negotiation that ignores the cancel", 300ms, false, 0 },
        { "retry pending after a failed negotiation", 0ms, true, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto negotiation
            = std::make_shared<Negotiation>(Negotiation { url("/live/session"), c.delay, c.honoursCancel, c.failures });
        auto client = makeClient(negotiation);
        auto recorder = startRecording(*client);
        client->startConnection(0ms);
        // One call is enough when the negotiation is still waiting, but the failing row must also
        // reach disconnected, or the cancel could land before the failure.
        ASSERT_TRUE(waitUntil([&] {
            return negotiation->calls == 1 && (c.failures == 0 || client->status.value() == Status::disconnected);
        }));
        client->disconnect();
        ASSERT_TRUE(waitUntil([&] { return recorder->finished; }, 5s));
        EXPECT_FALSE(recorder->error);
        // The predicate can't succeed, so this simply runs the event loop for the full time and
        // its result is ignored. It also outlasts the 300 ms negotiation that ignores the cancel.
        waitUntil([] { return false; }, 800ms); // longer than the first retry delay
        EXPECT_EQ(negotiation->calls, 1);
        EXPECT_EQ(client->status.value(), Status::disconnected);
        EXPECT_FALSE(peerSaid(peer, "OPEN"));
    }
}

TEST_F(KalvoLiveSessionTests, retriesBackOffAndGiveUpWithTheError)
{
    // With -1 the negotiation keeps failing, so only the retry limit can end the session.
    auto negotiation = std::make_shared<Negotiation>(Negotiation { url("/live/session"), 0ms, true, -1 });
    auto client = makeClient(negotiation);
    // Short delays let the retries run out well inside the five-second wait below.
    client->setRetryPolicy({ 20ms, 80ms, 3 });
    auto recorder = startRecording(*client);
    client->startConnection(0ms);
    ASSERT_TRUE(waitUntil([&] { return recorder->finished; }, 5s));
    // Running out of retries ends the stream with the last failure, whereas disconnect() ends it
    // without an error.
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(platform::describe(recorder->error), "negotiation failed");
    EXPECT_EQ(negotiation->calls, 4); // the first attempt and three retries
    EXPECT_EQ(client->status.value(), Status::disconnected);
}

} // namespace
