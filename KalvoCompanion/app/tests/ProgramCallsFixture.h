#pragma once

// Companion windows with the program's calls, meeting on the signalling relay.

#include "KalvoCompanion/app/ProgramCalls.h"
#include "KalvoCompanion/calls/tests/CallsTestSupport.h"
#include "KalvoCompanion/calls/tests/FakeWebRTCClient.h"
#include "KalvoCompanion/window/tests/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kalvo::testing {

// The recording environment forwarding to the window's calls as the program's environment does.
class CallsEnvironment : public RecordingEnvironment {
public:
    ProgramCalls* calls = nullptr;
    WebRTCManager* rtcManager() override { return calls ? &calls->manager() : nullptr; }
    void startCall(const MentorInfoRef& mentor) override { calls->startCall(mentor); }
    CallState callState() const override { return static_cast<CallState>(calls->manager().state.value()); }
    bool isCaller() const override { return calls->manager().isCaller; }
    void endCall() override { calls->manager().endCall(); }
    void attachCallOutputView() override { calls->attachWebRTCOutputView(); }
    bool detachCallOutputView() override { return calls->detachWebRTCOutputView(); }
    bool hasCallOutputView() const override { return calls->outputViewController(); }
    void toggleLocalVideo() override { calls->toggleLocalVideo(); }
};

// One user's companion window with its calls over the relay. Peer connections are faked unless
// `dependencies` asks for real ones (no makeWebRTCClient).
struct CallsWindow {
    CallsWindow(const QString& user, const QString& name, std::function<void(ProgramCalls::Dependencies&)> adjust = {})
        : backend(user)
        , environmentRef(std::make_shared<CallsEnvironment>())
        , controller(environmentRef, &session)
    {
        session.playerView = &player;
        ProgramCalls::Dependencies dependencies;
        dependencies.callerInfo = [user, name] { return WebRTCSocketClient::User { user, name, std::nullopt }; };
        dependencies.makeWebRTCClient = clients.make();
        dependencies.showIncomingCall
            = [this](const WebRTCSocketClient::User& from, IncomingCallController::ResolveCallHandler handler) {
                  panels << from.name;
                  resolve = std::move(handler);
              };
        dependencies.closeIncomingCallWindow = [](std::optional<IncomingCallController::Result>) {};
        dependencies.api = &backend.api;
        if (adjust)
            adjust(dependencies);
        calls = std::make_unique<ProgramCalls>(std::move(dependencies));
        environmentRef->calls = calls.get();
        calls->setUp(controller);
        controller.viewDidLoad();
    }
    bool isConnected() const { return calls->manager().socketStatus.value() == WebRTCSocketClient::Status::connected; }

    calls_test::RelayBackend backend;
    calls_test::FakeWebRTCClientFactory clients;
    std::shared_ptr<CallsEnvironment> environmentRef;
    // Gone after the controller, which follows its manager to the end.
    std::unique_ptr<ProgramCalls> calls;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    LiveMentorViewController controller;
    QStringList panels;
    IncomingCallController::ResolveCallHandler resolve;
};

// Alice calls Bob's companion and Bob accepts: both sides have a peer connection.
inline void acceptedCall(CallsWindow& alice, CallsWindow& bob)
{
    const auto bobsCompanion = makeMentor(QStringLiteral("m-bob"), bob.backend.credentials.token);
    alice.controller.showMentor(bobsCompanion);
    alice.calls->startCall(nullptr);
    ASSERT_TRUE(testing_support::waitUntil([&] { return !bob.panels.isEmpty(); }, std::chrono::seconds(15)));
    bob.resolve(IncomingCallController::Result::accept);
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return alice.calls->manager().rtcClient() && bob.calls->manager().rtcClient(); },
        std::chrono::seconds(15)));
}

} // namespace kalvo::testing
