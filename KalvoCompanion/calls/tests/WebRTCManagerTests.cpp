/*
 * Drives the call manager through calls with a scripted other party and checks what observers see,
 * what the completion gets, what goes out on the wire and what is logged. Many tests bring a
 * Harness to a starting state with prepare, push signalling messages in or let the peer-connection
 * client from the harness factory report something, and then wait for the effect, since messages
 * arrive asynchronously. The harness gathers states, completions and requests, and its seen count
 * marks the sent messages a test has already taken into account. A check that nothing happened
 * needs another event to wait for, such as a log line or a later message.
 */
#include "HostileClient.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCManager.h"
#include "ManagerHarness.h"
#include "platform/media/PcmBuffer.h"

#include <gtest/gtest.h>

namespace kalvo::calls_test {
namespace {

using CallStatus = WebRTCManager::CallStatus;
using Reason = WebRTCManager::DecliningReason;
using Termination = WebRTCManager::TerminationReason;

// Runs one event per row from a prepared state and compares states, completion and sent messages
// with the row, so a new transition needs a new row and no new code. Expected lists are exact: a
// state or message too many fails the row as surely as a missing one.
TEST(WebRTCManager, callStateTable)
{
    using Event = std::function<void(Harness&)>;
    // Builds an event that sends the payload when the row runs. Payload and sender are captured by
    // value because the event outlives this call, and an empty sender is resolved to h.them only
    // then, as the other party's name differs from row to row.
    auto push = [](Json payload, std::string sender = {}) -> Event {
        return [=](Harness& h) { h.push(payload, sender.empty() ? h.them : QString::fromStdString(sender)); };
    };
    const Json response
        = { { "type", "call_response" }, { "call_response", { { "status", "busy" }, { "media_stream_id", "s" } } } };
    const Json accepted = { { "type", "call_response" },
        { "call_response", { { "status", "accepted" }, { "media_stream_id", "s" } } } };
    const Json termination = { { "type", "call_termination" }, { "call_termination", { { "reason", "cancelled" } } } };
    const std::optional<CallStatus> none;
    const Event pushRequest = [](Harness& h) { h.pushFromThem(h.requestPayload()); };
    // The payload names the usual other party as caller but the message comes from "third". That
    // mismatch alone makes the manager ignore the request, while pushRequest sends the same
    // payload from its rightful sender and rings.
    const Event requestOfThem = [](Harness& h) { h.push(h.requestPayload(), "third"); };

    // A row with empty states demands that the state stays what it was before the event. Such a
    // row should carry a log line if its event is a pushed message, because the line is then what
    // shows that the message was handled.
    struct Row {
        const char* name;
        Start from;
        Event event;
        std::vector<State> states; // what observers see, in order
        std::optional<CallStatus> completion; // the one result, if any
        std::vector<std::string> wire;
        const char* logLine = nullptr; // "{me}" stands for the user
    } rows[] = {
        { "place a call", Start::idle, [](Harness& h) { h.manager->startCall(h.remote(), h.recorder()); },
            { State::calling }, none, { "call_request" } },
        { "answered busy", Start::outgoingCalling, push(response), { State::idle }, CallStatus::declined(Reason::busy),
            {} },
        { "accepted: negotiate and offer", Start::outgoingCalling, push(accepted), { State::negotiating }, none,
            { "webrtc_offer" } },
        { "end while calling", Start::outgoingCalling, [](Harness& h) { h.manager->endCall(); },
            { State::terminating, State::idle }, CallStatus::terminated(Termination::cancelled),
            { "call_termination:cancelled" } },
        { "end while negotiating", Start::outgoingNegotiating, [](Harness& h) { h.manager->endCall(); },
            { State::terminating, State::idle }, CallStatus::terminated(Termination::finished),
            { "call_termination:finished" } },
        { "end while connected", Start::incomingConnected, [](Harness& h) { h.manager->endCall(); },
            { State::terminating, State::idle }, none, { "call_termination:finished" } },
        { "end while idle", Start::idle, [](Harness& h) { h.manager->endCall(); }, {}, none, {} },
        { "a request rings", Start::idle, pushRequest, { State::calling }, none, {} },
        { "a request while connected is answered busy", Start::incomingConnected, pushRequest, {}, none,
            { "call_response:busy" }, "Attempting to process incoming call while already in a call state: connected." },
        { "withdrawal while ringing", Start::incomingRinging, push(termination), { State::terminating, State::idle },
            none, {} },
        { "termination while idle", Start::idle, push(termination, "stranger"), {}, none, {},
            "got message from stranger, which is not part of [nil, Optional(\"{me}\")]: call_termination" },
        { "third-party termination ignored", Start::incomingConnected, push(termination, "third"), {}, none, {},
            "got message from third, which is not part of" },
        { "third-party withdrawal while ringing", Start::incomingRinging, push(termination, "third"), {}, none, {},
            "got message from third, which is not part of [Optional(\"{me}-them\")" },
        { "a request in someone else's name", Start::idle, requestOfThem, {}, none, {},
            "Ignoring a call request from third in the name of {me}-them." },
        { "unsolicited acceptance while idle", Start::idle, push(accepted, "stranger"), {}, none, {},
            "got message from stranger" },
        { "third-party acceptance while calling", Start::outgoingCalling, push(accepted, "third"), {}, none, {},
            "got message from third" },
        { "third-party busy reply while calling", Start::outgoingCalling, push(response, "third"), {}, none, {},
            "got message from third" },
        { "a second acceptance while negotiating", Start::outgoingNegotiating, push(accepted), {}, none, {},
            "Ignoring call_response from {me}-them while negotiating." },
        { "a response to a call not placed here", Start::incomingRinging, push(accepted), {}, none, {},
            "Ignoring call_response from {me}-them while calling." },
        { "decline busy", Start::incomingRinging,
            [](Harness& h) { runTask(h.manager->declineIncomingCall(h.requests[0], Reason::busy)); }, {}, none,
            { "call_response:busy" } },
        { "decline", Start::incomingRinging,
            [](Harness& h) { runTask(h.manager->declineIncomingCall(h.requests[0], Reason::rejected)); },
            { State::idle }, none, { "call_response:rejected" } },
        { "accept", Start::incomingRinging,
            [](Harness& h) { h.manager->acceptIncomingCall(h.requests[0], h.recorder()); }, { State::negotiating },
            none, { "call_response:accepted" } },
        { "connection established", Start::outgoingNegotiating,
            [](Harness& h) { h.factory.last->report(IceConnectionState::connected); }, { State::connected },
            CallStatus::started(), {} },
        { "completed ICE alone does not connect", Start::outgoingNegotiating,
            [](Harness& h) { h.factory.last->report(IceConnectionState::completed); }, {}, none, {} },
    };
    // The index gives each row its own user, sm-0, sm-1 and so on, so that messages sent for one
    // row are not counted for another.
    int index = 0;
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        Harness h(QStringLiteral("sm-%1").arg(index++));
        prepare(h, row.from);
        // Taken after prepare and before the event, because an event may change the state before
        // it returns. Rows that expect no change compare against this value.
        const State before = h.manager->state();
        row.event(h);
        // For a message that is to be ignored this wait is what gives the later checks their
        // meaning: without it they could pass simply because the message had not arrived yet.
        if (row.logLine) {
            const QString line = QString::fromLatin1(row.logLine).replace("{me}", h.me);
            EXPECT_TRUE(waitUntil([&] { return log.contains(line); })) << line.toStdString();
        }
        if (!row.states.empty()) {
            EXPECT_TRUE(waitUntil([&] { return h.states.size() >= row.states.size(); }));
        }
        // Waits for at least the expected number of messages beyond those seen during prepare; the
        // comparison after it is exact. With an empty wire list the wait is over at once.
        EXPECT_TRUE(waitUntil([&] { return h.exchangeCount() >= h.seen + row.wire.size(); }));
        EXPECT_EQ(h.newlySent(), row.wire);
        if (row.states.empty()) {
            EXPECT_EQ(h.manager->state(), before);
            EXPECT_TRUE(h.states.empty());
        } else {
            EXPECT_EQ(h.states, row.states);
        }
        // A completion gets one result at most. Establishing the connection reports started and
        // uses it up, which is why ending a connected call expects none, while ending during
        // negotiation still reports finished.
        if (row.completion) {
            // These assertions leave the whole test, so later rows do not run after a failure
            // here. They must come before the access to the first element and to its status, which
            // would otherwise read something that is not there.
            ASSERT_EQ(h.completions.size(), 1u);
            ASSERT_TRUE(h.completions[0].status);
            EXPECT_EQ(*h.completions[0].status, *row.completion);
        } else {
            EXPECT_TRUE(h.completions.empty());
        }
    }
}

// Follows the called side from acceptance to answer: the peer connection takes the stream id of
// the caller's request, the remote offer is set and answered, and local candidates go back to the
// caller.
TEST(WebRTCManager, bothSidesUseTheCallersStreamAndTheCalledSideAnswersTheOffer)
{
    Harness h("sm-answer");
    prepare(h, Start::incomingRinging);
    h.manager->acceptIncomingCall(h.requests[0], h.recorder());
    ASSERT_TRUE(h.factory.last);
    EXPECT_EQ(h.factory.last->mediaStreamID, "stream-of-them");
    EXPECT_EQ(h.manager->calleeInfo, h.remote());

    // The same candidate is sent before and after the offer, and one of the two is expected to
    // count. The checks after the wait rely on that being the second, since the answer to the
    // offer must already be out by then.
    const Json candidate = { { "type", "webrtc_candidate" },
        { "webrtc_candidate", { { "sdp_mid", "0" }, { "m_line_index", 0 }, { "sdp", "c1" } } } };
    h.pushFromThem(candidate);
    h.pushFromThem({ { "type", "webrtc_offer" },
        { "webrtc_offer", { { "sdp", { { "sdp", "remote offer" }, { "type", "offer" } } } } } });
    h.pushFromThem(candidate);
    ASSERT_TRUE(waitUntil([&] { return h.factory.last->candidates.size() == 1; }));
    EXPECT_EQ(h.newlySent(), (std::vector<std::string> { "call_response:accepted", "webrtc_answer" }));
    // The answer's text contains the stream id the client was created with, so this one comparison
    // shows both that an answer was sent and that it was made on the caller's stream.
    EXPECT_EQ(h.sent().back().at("payload").at("webrtc_answer").at("sdp"),
        Json({ { "sdp", "answer stream-of-them" }, { "type", "answer" } }));
    EXPECT_EQ(h.factory.last->remoteDescriptions.at(0).sdp, "remote offer");

    // A candidate gathered here goes to the caller.
    h.factory.last->delegate->webRTCClientDidDiscoverLocalCandidate(h.factory.last.get(), { std::nullopt, 1, "local" });
    ASSERT_TRUE(waitUntil([&] { return h.exchangeCount() > h.seen; }));
    // A candidate without a media id is written with an explicit null for sdp_mid; the key is not
    // left out. The index 1 and the text pass through as they are.
    EXPECT_EQ(h.sent().back().at("payload").at("webrtc_candidate"),
        Json::parse(R"({"sdp_mid":null,"m_line_index":1,"sdp":"local"})"));
    EXPECT_EQ(h.sent().back().at("receiver"), "sm-answer-them");
}

// Makes setting the remote description fail in the middle of a negotiation. The manager passes
// through failed to idle, reports the error to the completion, forgets the other party and still
// handles the next message.
TEST(WebRTCManager, aFailingMessageFailsItsCallButTheLoopGoesOn)
{
    LogCapture log;
    Harness h("sm-fail");
    prepare(h, Start::outgoingNegotiating);
    // A copy of the pointer, so that the client can still be inspected and made to report after
    // the manager has let it go.
    const auto failing = h.factory.last;
    failing->failRemoteSDP = true;
    h.pushFromThem(payloads::answer("a"));
    ASSERT_TRUE(waitUntil([&] { return h.reached(State::idle); }));
    EXPECT_EQ(h.states, (std::vector { State::failed, State::idle }));
    ASSERT_EQ(h.completions.size(), 1u);
    EXPECT_TRUE(h.completions[0].error);
    EXPECT_FALSE(h.manager->calleeInfo);
    EXPECT_TRUE(log.contains("The call failed on a received message: unableToGenerateAnswerSDP"));

    // The failed call's peer connection is closed and let go: its late events count for nothing.
    EXPECT_EQ(h.manager->rtcClient(), nullptr);
    // Waited for and not expected at once, because the state can be idle before the clean-up of
    // the client has run.
    EXPECT_TRUE(waitUntil([&] { return failing->cleanups == 1; }));
    failing->report(IceConnectionState::connected);
    EXPECT_EQ(h.manager->state(), State::idle);
    EXPECT_EQ(h.completions.size(), 1u);

    // The loop goes on: the next request rings on the same signalling client.
    h.pushFromThem(h.requestPayload());
    EXPECT_TRUE(waitUntil([&] { return h.requests.size() == 1; }));
    // A single open entry for this user means that the failed call did not make the signalling
    // client reconnect.
    EXPECT_EQ(relayLog("open", "sm-fail").size(), 1u);
}

// Offers, answers and candidates count only from the remote party, on the side that expects them.
TEST(WebRTCManager, descriptionsAndCandidatesCountOnlyFromTheRemotePartyInTheirRole)
{
    // One capture serves both blocks. The user names in the lines, caller and called, keep the
    // counts of the two apart; the lines about "third" carry no such name here and are counted
    // before the second block adds its own.
    LogCapture log;
    const Json candidate = payloads::candidate("c");
    {
        Harness h("sm-roles-caller");
        prepare(h, Start::outgoingNegotiating);
        auto& client = *h.factory.last;
        // Four of these six messages must be refused: two from a third party, an offer sent to the
        // side that makes the offer, and an answer whose description has the type offer. The
        // counts below, 2 + 1 + 1, account for them. The valid candidate comes last, so that once
        // it has arrived the messages before it have been dealt with.
        h.push(payloads::answer("third"), "third");
        h.push(candidate, "third");
        h.pushFromThem(payloads::offer("an offer to the caller"));
        h.pushFromThem(payloads::description("webrtc_answer", "offer", "an offer posing as an answer"));
        h.pushFromThem(payloads::answer("theirs"));
        h.pushFromThem(candidate);
        ASSERT_TRUE(waitUntil([&] { return client.candidates.size() == 1; }));
        ASSERT_EQ(client.remoteDescriptions.size(), 1u);
        EXPECT_EQ(client.remoteDescriptions[0].sdp, "theirs");
        EXPECT_EQ(log.count("got message from third, which is not part of"), 2);
        EXPECT_EQ(log.count("Ignoring webrtc_offer from sm-roles-caller-them while negotiating."), 1);
        EXPECT_EQ(log.count("Ignoring webrtc_answer from sm-roles-caller-them while negotiating."), 1);
    }
    {
        Harness h("sm-roles-called");
        prepare(h, Start::incomingRinging);
        h.pushFromThem(candidate);
        // Accepting before this line appears could let the candidate arrive when there is already
        // a peer connection, and the case of a candidate during ringing would go untested.
        ASSERT_TRUE(waitUntil([&] {
            return log.contains("Ignoring webrtc_candidate from sm-roles-called-them while calling.");
        })) << "no peer connection yet while ringing";
        h.manager->acceptIncomingCall(h.requests[0], h.recorder());
        auto& client = *h.factory.last;
        // The mirror image of the caller's block: here the offer is expected and the answer is out
        // of place. The candidate sent during ringing was dropped and not kept for later, so the
        // one at the end is the only one the client gets.
        h.push(payloads::offer("third"), "third");
        h.pushFromThem(payloads::answer("an answer to the called side"));
        h.pushFromThem(payloads::offer("theirs"));
        h.pushFromThem(candidate);
        ASSERT_TRUE(waitUntil([&] { return client.candidates.size() == 1; }));
        ASSERT_EQ(client.remoteDescriptions.size(), 1u);
        EXPECT_EQ(client.remoteDescriptions[0].sdp, "theirs");
        EXPECT_EQ(log.count("Ignoring webrtc_answer from sm-roles-called-them while negotiating."), 1);
    }
}

// Tells two situations apart. A manager that has a user but no connection stays in calling without
// an error, whereas a manager without a user fails the call and refuses to send a status.
TEST(WebRTCManager, withoutSignallingOrCallerNothingIsSent)
{
    {
        Harness h("sm-nosocket", false);
        bool failed = false;
        h.manager->startCall(h.remote(), [&](const WebRTCManager::CallResult& result) { failed = bool(result.error); });
        // Lets work already queued run before the checks, so that an error reported through the
        // event loop would be noticed.
        QCoreApplication::processEvents();
        EXPECT_EQ(h.manager->state(), State::calling) << "nothing to send through, and no error";
        EXPECT_FALSE(failed);
        EXPECT_NO_THROW(runTask(h.manager->sendStatusUpdate(WebRTCManager::User::Status::online)));
    }
    {
        WebRTCManager manager(std::nullopt);
        std::vector<State> states;
        // Immediate delivery hands over the current value on subscribing, which is the first idle
        // in the expected list. The failed and the second idle come from start, which fails
        // without a user and returns to rest.
        auto subscription
            = manager.state.subscribe([&](State state) { states.push_back(state); }, platform::Delivery::immediate);
        runTask(manager.start({}));
        EXPECT_EQ(states, (std::vector { State::idle, State::failed, State::idle }));
        EXPECT_EQ(manager.socketClient(), nullptr);

        std::exception_ptr error;
        manager.startCall(
            { "x", "X", std::nullopt }, [&](const WebRTCManager::CallResult& result) { error = result.error; });
        ASSERT_TRUE(waitUntil([&] { return bool(error); }));
        EXPECT_EQ(manager.state(), State::idle);
        EXPECT_THROW(
            runTask(manager.sendStatusUpdate(WebRTCManager::User::Status::online)), WebRTCManager::FailureError);
    }
}

// Starting a second call replaces the completion of the first, which then hears nothing, not even
// an error. Code that waits on the first completion must not count on being called.
TEST(WebRTCManager, aNewCallDropsThePendingCompletionUncalled)
{
    Harness h("sm-replace", false);
    int first = 0;
    h.manager->startCall(h.remote(), [&](const WebRTCManager::CallResult&) { ++first; });
    h.manager->startCall(h.remote(), h.recorder());
    // Nothing has been answered, so the call is still in calling and its end counts as cancelled;
    // from negotiating it would be finished.
    h.manager->endCall();
    ASSERT_TRUE(waitUntil([&] { return h.manager->state() == State::idle; }));
    EXPECT_EQ(first, 0);
    ASSERT_EQ(h.completions.size(), 1u);
    EXPECT_EQ(*h.completions[0].status, CallStatus::terminated(Termination::cancelled));
}

// Covers both directions of the media status: a received one changes only the states that differ
// from it, and a sent one is built from the local camera and microphone settings.
TEST(WebRTCManager, mediaStatusChangesOnlyWhatDiffersAndAnnouncesTheLocalState)
{
    using MediaState = WebRTCManager::MediaStatus::State;
    Harness h("sm-media");
    prepare(h, Start::incomingConnected);
    EXPECT_EQ(h.manager->remoteVideoState(), MediaState::on) << "set when the call was established";
    // Both subscriptions deliver the current value first, so each list starts with on. The message
    // turns the camera off and leaves the microphone on, which makes two entries for video and
    // still one for audio.
    std::vector<MediaState> video, audio;
    auto videoChanges = h.manager->remoteVideoState.subscribe(
        [&](MediaState s) { video.push_back(s); }, platform::Delivery::immediate);
    auto audioChanges = h.manager->remoteAudioState.subscribe(
        [&](MediaState s) { audio.push_back(s); }, platform::Delivery::immediate);
    h.pushFromThem({ { "type", "media_status" }, { "media_status", { { "camera", "off" }, { "microphone", "on" } } } });
    ASSERT_TRUE(waitUntil([&] { return video.size() == 2; }));
    EXPECT_EQ(video, (std::vector { MediaState::on, MediaState::off }));
    EXPECT_EQ(audio, (std::vector { MediaState::on })) << "an equal state announces nothing";

    h.manager->isLocalVideoEnabled = false;
    runTask(h.manager->sendMediaStatus());
    ASSERT_TRUE(waitUntil([&] { return h.exchangeCount() > h.seen; }));
    EXPECT_EQ(h.sent().back().at("payload").at("media_status"), Json({ { "camera", "off" }, { "microphone", "on" } }));
}

// A new connection follows nobody: everyone followed and not let go is asked for again once it is up.
TEST(WebRTCManager, whomTheUserFollowsIsFollowedAgainAfterAReconnect)
{
    Harness h("sm-follow");
    runTask(h.manager->subscribe({ "f-bob", "f-carol" }));
    runTask(h.manager->unsubscribe({ "f-carol" }));
    runTask(h.manager->subscribe({ "f-dave" }));
    // Reads the relay's record anew on each call and picks out the subscription lists in sending
    // order. An unsubscribe has another type and is not counted, so the three calls above give two
    // entries.
    const auto subscriptions = [&] {
        std::vector<Json> found;
        for (const auto& frame : relayFramesFrom(h.me.toStdString()))
            if (frame.at("type") == "status_subscribe")
                found.push_back(frame.at("payload").at("subscription"));
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return subscriptions().size() == 2; }));
    relayControl("/__relay/drop", { { "user", h.me.toStdString() } });
    // The client pauses before it connects again, hence the longer limit of 15 seconds for this
    // wait.
    ASSERT_TRUE(waitUntil([&] { return subscriptions().size() == 3; }, std::chrono::seconds(15)));
    // Following bob and carol, letting carol go and adding dave leaves bob and dave. They are
    // asked for in one message, although they were first followed in two.
    EXPECT_EQ(subscriptions().back(), Json({ "f-bob", "f-dave" }));
}

// The other side's camera can be announced before this side's connection is up: the connection
// coming up does not take it back.
TEST(WebRTCManager, aMediaStatusBeforeTheConnectionIsUpIsKept)
{
    using MediaState = WebRTCManager::MediaStatus::State;
    Harness h("sm-early-media");
    prepare(h, Start::incomingRinging);
    h.manager->acceptIncomingCall(h.requests[0], h.recorder());
    ASSERT_TRUE(h.factory.last);
    h.pushFromThem({ { "type", "media_status" }, { "media_status", { { "camera", "off" }, { "microphone", "on" } } } });
    // The connection may be reported only after the message has been taken in; the other way round
    // the test would check an ordinary change during a call. With nothing announced earlier, the
    // remote video is on once the call is established.
    ASSERT_TRUE(waitUntil([&] { return h.manager->remoteVideoState() == MediaState::off; }));
    h.factory.last->report(IceConnectionState::connected);
    EXPECT_EQ(h.manager->state(), State::connected);
    EXPECT_EQ(h.manager->remoteVideoState(), MediaState::off);
    EXPECT_EQ(h.manager->remoteAudioState(), MediaState::on);
}

// When the offer cannot be made, the completion gets the error and the other party is forgotten,
// but state and peer connection stay as they are until someone ends the call. The caller of
// startCall therefore still has to end it.
TEST(WebRTCManager, aFailedOfferLosesTheRemotePartySoEndingFailsBackToIdle)
{
    LogCapture log;
    Harness h("sm-offer");
    h.factory.failOffers = true;
    prepare(h, Start::outgoingCalling);
    h.pushFromThem(
        { { "type", "call_response" }, { "call_response", { { "status", "accepted" }, { "media_stream_id", "s" } } } });
    ASSERT_TRUE(waitUntil([&] { return h.completions.size() == 1; }));
    EXPECT_TRUE(h.completions[0].error);
    EXPECT_EQ(h.manager->state(), State::negotiating) << "the state stays";
    EXPECT_FALSE(h.manager->calleeInfo);
    EXPECT_NE(h.manager->rtcClient(), nullptr) << "the peer connection stays";

    // Ending needs the other party's name for the termination message. It is gone, so the path
    // leads from terminating through failed to idle, with missingCalleeInfo in the log, and the
    // client is cleaned up all the same.
    h.manager->endCall();
    ASSERT_TRUE(waitUntil([&] { return h.manager->state() == State::idle; }));
    EXPECT_EQ(h.states, (std::vector { State::negotiating, State::terminating, State::failed, State::idle }));
    EXPECT_TRUE(log.contains("missingCalleeInfo"));
    EXPECT_EQ(h.factory.last->cleanups, 1);
    EXPECT_EQ(h.manager->rtcClient(), nullptr);
}

// A renderer that draws nothing: only its address matters to the manager.
struct NoRenderer : VideoRenderer {
    void OnFrame(const webrtc::VideoFrame&) override { }
};

// Walks the local camera through its cases in one call: no camera, no preview, a good start, a
// failed start and a stop. The steps build on each other, since each one leaves behind the camera,
// the renderer or the error that the next one uses.
TEST(WebRTCManager, localCameraFollowsItsStartsAndStopsAndAnnouncesThem)
{
    LogCapture log;
    Harness h("sm-camera");
    CaptureDevice camera;
    camera.uniqueID = "cam";
    camera.hasVideo = true;
    // Before a call neither start nor stop does anything; the completion is not called.
    bool stopped = false;
    h.manager->stopLocalVideo([&] { stopped = true; });
    h.manager->startLocalVideo();
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(h.manager->isLocalVideoEnabled());

    prepare(h, Start::incomingConnected);
    auto& client = *h.factory.last;
    // Waits for a message newer than the last one seen and then marks all as seen, so each use
    // takes in one fresh announcement and fails if none came. It uses EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    auto lastMediaStatus = [&] {
        EXPECT_TRUE(waitUntil([&] { return h.exchangeCount() > h.seen; }));
        const auto all = h.sent();
        h.seen = all.size();
        return all.back().at("payload").at("media_status");
    };

    // No camera at all: the call goes on without video, announced; the starter learns why, and
    // nothing is logged as a fault.
    std::exception_ptr failure;
    h.manager->startLocalVideo([&](std::exception_ptr error) { failure = error; });
    EXPECT_FALSE(h.manager->isLocalVideoEnabled());
    EXPECT_EQ(lastMediaStatus(), Json({ { "camera", "off" }, { "microphone", "on" } }));
    EXPECT_TRUE(failure);
    EXPECT_TRUE(log.contains("No camera: the call goes on without video."));
    EXPECT_FALSE(log.contains("Cannot continue capturing local video"));
    EXPECT_TRUE(client.captureStarts.empty());

    // A camera, but no preview attached yet: camera off, announced, and the reason logged.
    h.camera = camera;
    h.manager->startLocalVideo();
    EXPECT_FALSE(h.manager->isLocalVideoEnabled());
    EXPECT_EQ(lastMediaStatus(), Json({ { "camera", "off" }, { "microphone", "on" } }));
    EXPECT_TRUE(log.contains("Cannot continue capturing local video because it was not started."));
    EXPECT_TRUE(client.captureStarts.empty());

    // With a preview the selected camera starts; success turns the camera on.
    NoRenderer preview;
    client.renderer = &preview;
    h.manager->startLocalVideo();
    ASSERT_EQ(client.captureStarts.size(), 1u);
    ASSERT_TRUE(client.captureStarts[0]);
    EXPECT_EQ(client.captureStarts[0]->uniqueID, "cam");
    EXPECT_TRUE(h.manager->isLocalVideoEnabled());
    EXPECT_EQ(lastMediaStatus(), Json({ { "camera", "on" }, { "microphone", "on" } }));
    EXPECT_TRUE(log.contains("Local video enabled."));

    // A failed start turns it off again.
    client.captureError = std::make_exception_ptr(GenericError(0));
    h.manager->startLocalVideo();
    EXPECT_FALSE(h.manager->isLocalVideoEnabled());
    EXPECT_EQ(lastMediaStatus().at("camera"), "off");

    // Stopping calls the completion first, then announces the camera off.
    h.manager->isLocalVideoEnabled = true;
    std::vector<std::string> order;
    auto watch = h.manager->isLocalVideoEnabled.subscribe(
        [&](bool on) { order.push_back(on ? "on" : "off"); }, platform::Delivery::immediate);
    // Subscribing has already delivered the current on. Clearing it leaves only what the stop
    // itself causes, and in the right order.
    order.clear();
    h.manager->stopLocalVideo([&] { order.push_back("completion"); });
    EXPECT_EQ(client.captureStops, 1);
    EXPECT_EQ(order, (std::vector<std::string> { "completion", "off" }));
    EXPECT_EQ(lastMediaStatus().at("camera"), "off");
    EXPECT_TRUE(log.contains("Local video disabled."));
}

// Keeps the frame count of each block it is handed, which is enough to tell how many blocks came
// through and whether their length was changed.
struct RemoteAudioRecorder : WebRTCManagerRemoteAudioCallDelegate {
    void webRTCManagerDidReceiveRemoteAudioBuffer(WebRTCManager*, const platform::PcmBuffer& buffer) override
    {
        lengths.push_back(buffer.frameLength());
    }
    std::vector<int> lengths;
};

// The manager sits between client and listener as the client's audio delegate. The test calls that
// delegate directly, in place of a real connection that delivers sound.
TEST(WebRTCManager, remoteAudioPassesThroughUnchangedOnlyWhileSomeoneListens)
{
    Harness h("sm-audio");
    prepare(h, Start::incomingConnected);
    auto& client = *h.factory.last;
    ASSERT_NE(client.remoteAudioDelegate, nullptr);
    platform::PcmBuffer block(platform::PcmFormat { platform::SampleFormat::float32, 16000, 1, false }, 160);
    block.setFrameLength(160);
    client.remoteAudioDelegate->webRTCClientDidReceiveRemoteAudioBuffer(&client, block); // dropped: nobody listens
    RemoteAudioRecorder window;
    h.manager->remoteAudioPCMBufferDelegate = &window;
    client.remoteAudioDelegate->webRTCClientDidReceiveRemoteAudioBuffer(&client, block);
    // A single entry shows that the first block was dropped for good and not held back until a
    // listener appeared.
    EXPECT_EQ(window.lengths, (std::vector { 160 }));

    // Ending the call detaches the manager from the client before the client goes.
    auto keep = h.factory.last;
    h.manager->endCall();
    ASSERT_TRUE(waitUntil([&] { return h.manager->state() == State::idle; }));
    // With the delegate cleared, a client that lives on a little longer has no way to hand sound
    // to the manager.
    EXPECT_EQ(keep->remoteAudioDelegate, nullptr);
}

// An error during clean-up is logged and goes no further: the clean-up is tried once, the client
// is let go and the state returns to idle, so that a new call remains possible.
TEST(WebRTCManager, aFailingCleanUpStillReleasesTheCallAndReturnsToIdle)
{
    LogCapture log;
    Harness h("sm-cleanup");
    prepare(h, Start::incomingConnected);
    h.factory.last->failCleanup = true;
    h.manager->endCall();
    ASSERT_TRUE(waitUntil([&] { return h.manager->state() == State::idle; }));
    EXPECT_EQ(h.factory.last->cleanups, 1);
    EXPECT_EQ(h.manager->rtcClient(), nullptr);
    EXPECT_TRUE(log.contains("unableToCreatePeerConnection"));
}

} // namespace
} // namespace kalvo::calls_test
