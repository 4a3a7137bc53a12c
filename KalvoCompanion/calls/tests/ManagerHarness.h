/*
 * Runs a real call manager against the test relay, with only the peer connection faked, and gives
 * tests both ends of the conversation. Messages to the manager go in through push(), what it
 * writes is read back from the relay's record, and its states, completions and requests collect in
 * vectors through callbacks. A state machine test usually builds a Harness, calls prepare() to
 * bring it to a starting state with empty records, triggers one event and then compares what was
 * recorded and sent.
 */
#pragma once

// One user's call manager on the relay with a fake peer connection, and the ways into a call
// state, for the call state machine's tests.
#include "CallsTestSupport.h"
#include "FakeWebRTCClient.h"
#include "KalvoCompanion/calls/WebRTCManager.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kalvo::calls_test {

using testing_support::runTask;
using testing_support::waitUntil;
using Json = nlohmann::json;
using State = WebRTCManager::State;

// The manager of user `id` on the relay, with a fake peer connection, recording its states,
// completions and incoming requests. Incoming messages are pushed by the relay with any sender.
struct Harness {
    // The callbacks given to the manager capture this, so a Harness must stay where it was built.
    // With startSignalling false the manager is not started and nothing waits for a connection; a
    // test must start it before relying on push() or sent().
    explicit Harness(const QString& id, bool startSignalling = true)
        : me(id)
        , them(id + "-them")
        , backend(id)
    {
        manager = std::make_unique<WebRTCManager>(WebRTCManager::User { id, "Me", std::nullopt },
            WebRTCManager::Dependencies { factory.make(), {}, &backend.api, [this] { return camera; } });
        subscription
            = manager->state.subscribe([this](State state) { states.push_back(state); }, platform::Delivery::immediate);
        manager->callRequestHandler
            = [this](const WebRTCManager::Call::Request& request) { requests.push_back(request); };
        if (startSignalling) {
            manager->start({});
            EXPECT_TRUE(waitUntil([&] { return manager->socketStatus() == WebRTCSocketClient::Status::connected; }));
        }
    }

    WebRTCManager::User remote() const { return { them, "Them", std::nullopt }; }
    WebRTCManager::CallCompletionHandler recorder()
    {
        return [this](const WebRTCManager::CallResult& result) { completions.push_back(result); };
    }
    void push(const Json& payload, const QString& sender)
    {
        // The inner frame is dumped to a string first, because the relay is handed the finished
        // text of a frame inside the control request.
        relayControl("/__relay/push",
            { { "user", me.toStdString() },
                { "frame",
                    Json { { "type", "exchange" }, { "sender", sender.toStdString() }, { "receiver", me.toStdString() },
                        { "payload", payload } }
                        .dump() } });
    }
    void pushFromThem(const Json& payload) { push(payload, them); }
    WebRTCManager::Call::Request request() const { return { remote(), "stream-of-them" }; }
    Json requestPayload() const
    {
        return { { "type", "call_request" },
            { "call_request",
                { { "caller", { { "id", them.toStdString() }, { "name", "Them" } } },
                    { "media_stream_id", "stream-of-them" } } } };
    }
    bool reached(State state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
    // Everything the manager wrote so far, after a marker that follows it on the same socket.
    std::vector<Json> sent()
    {
        runTask(manager->socketClient()->send(
            { { me, std::nullopt, signalling::ClientStatusUpdate { WebRTCManager::User::Status::away } },
                { false, 5, 500 } }));
        std::vector<Json> frames;
        waitUntil([&] {
            frames = relayFramesFrom(me.toStdString());
            return !frames.empty() && frames.back().at("type") == "status_update";
        });
        // Drops the marker itself. Markers from earlier calls are still in the relay's record,
        // which is why the loop below keeps exchanges only.
        frames.pop_back();
        std::vector<Json> exchanges;
        for (auto& frame : frames) {
            if (frame.at("type") == "exchange")
                exchanges.push_back(frame);
        }
        return exchanges;
    }
    // Unlike sent(), this writes no marker and doesn't wait: it counts what the relay has received
    // so far, which may be behind what the manager has written.
    size_t exchangeCount() const
    {
        const auto frames = relayFramesFrom(me.toStdString());
        return std::count_if(frames.begin(), frames.end(), [](const Json& f) { return f.at("type") == "exchange"; });
    }
    // Exchange types (and their status or reason) written since the last call.
    std::vector<std::string> newlySent()
    {
        // sent() returns the whole history each time, and seen is how much of it was handed out
        // before. With seen at 3 and 5 exchanges now, the loop covers indexes 3 and 4.
        const auto all = sent();
        std::vector<std::string> kinds;
        for (size_t i = seen; i < all.size(); ++i) {
            const auto& payload = all[i].at("payload");
            std::string kind = payload.at("type");
            // The body is stored under the plain type name, so it has to be fetched before a
            // suffix is added. An accepted response ends up as "call_response:accepted".
            const auto& body = payload.at(kind);
            if (body.contains("status"))
                kind += ":" + body.at("status").get<std::string>();
            if (body.contains("reason"))
                kind += ":" + body.at("reason").get<std::string>();
            kinds.push_back(kind);
        }
        seen = all.size();
        return kinds;
    }

    QString me;
    QString them;
    RelayBackend backend;
    FakeWebRTCClientFactory factory;
    // The camera chosen in the settings: none unless a test picks one.
    std::optional<CaptureDevice> camera;
    // Declared after backend, factory and camera, which it uses through pointers and callbacks, so
    // that it is destroyed before them.
    std::unique_ptr<WebRTCManager> manager;
    platform::Subscription subscription;
    std::vector<State> states;
    std::vector<WebRTCManager::CallResult> completions;
    std::vector<WebRTCManager::Call::Request> requests;
    size_t seen = 0;
};

// Ways into a state before the event under test.
enum class Start { idle, outgoingCalling, outgoingNegotiating, incomingRinging, incomingConnected };

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for a
// fatal failure itself.
inline void prepare(Harness& h, Start setup)
{
    switch (setup) {
    case Start::idle:
        break;
    case Start::outgoingCalling:
        h.manager->startCall(h.remote(), h.recorder());
        break;
    case Start::outgoingNegotiating:
        h.manager->startCall(h.remote(), h.recorder());
        h.pushFromThem({ { "type", "call_response" },
            { "call_response", { { "status", "accepted" }, { "media_stream_id", "s" } } } });
        ASSERT_TRUE(waitUntil([&] { return h.reached(State::negotiating); }));
        break;
    case Start::incomingRinging:
        h.pushFromThem(h.requestPayload());
        ASSERT_TRUE(waitUntil([&] { return h.requests.size() == 1; }));
        break;
    case Start::incomingConnected:
        h.pushFromThem(h.requestPayload());
        ASSERT_TRUE(waitUntil([&] { return h.requests.size() == 1; }));
        h.manager->acceptIncomingCall(h.requests[0], h.recorder());
        // There is no wait here or after the report below: accepting must create the client, and
        // the ICE report must change the state, before the call returns.
        ASSERT_TRUE(h.factory.last);
        h.factory.last->report(IceConnectionState::connected);
        ASSERT_EQ(h.manager->state(), State::connected);
        break;
    }
    // Moves seen past the messages of the setup. It also waits on the relay, so it comes before
    // the clearing, which then removes states and completions that arrive meanwhile. The requests
    // are kept, since a test on a ringing call still needs requests[0] to answer it.
    h.newlySent();
    h.states.clear();
    h.completions.clear();
}

} // namespace kalvo::calls_test
