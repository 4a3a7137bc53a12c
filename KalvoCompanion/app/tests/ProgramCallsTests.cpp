#include "KalvoCompanion/app/ProgramCalls.h"
#include "KalvoCompanion/calls/tests/CallsTestSupport.h"
#include "KalvoCompanion/calls/tests/FakeWebRTCClient.h"
#include "KalvoCompanion/window/tests/WindowTestSupport.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace kalvo::testing;
using Activity = MentorViewController::Activity;
using Result = IncomingCallController::Result;
using namespace std::chrono_literals;
using testing_support::waitUntil;

// The recording environment with the window's call manager, which the controller follows.
class CallsEnvironment : public RecordingEnvironment {
public:
    ProgramCalls* calls = nullptr;
    WebRTCManager* rtcManager() override { return calls ? &calls->manager() : nullptr; }
    void startCall(const MentorInfoRef& mentor) override { calls->startCall(mentor); }
    CallState callState() const override { return static_cast<CallState>(calls->manager().state.value()); }
    bool isCaller() const override { return calls->manager().isCaller; }
    void endCall() override { calls->manager().endCall(); }
};

// One user's companion window with its calls over the relay; the peer connection is faked.
struct Window {
    Window(const QString& user, const QString& name)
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
        dependencies.closeIncomingCallWindow = [](std::optional<Result>) {};
        dependencies.api = &backend.api;
        calls = std::make_unique<ProgramCalls>(std::move(dependencies));
        environmentRef->calls = calls.get();
        calls->setUp(controller);
        controller.viewDidLoad();
    }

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

bool connected(Window& window)
{
    return waitUntil(
        [&] { return window.calls->manager().socketStatus.value() == WebRTCSocketClient::Status::connected; }, 15s);
}

// A call to a companion's owner rings in the owner's window: the panel, a decline that the
// caller hears as "rejected"; a call reaching a window already in a call is answered busy with no
// panel, and the caller, still showing that companion, talks to the companion instead.
TEST(ProgramCalls, IncomingPanelDeclineAndBusyFallback)
{
    calls_test::LogCapture log;
    Window alice("pc-alice", "Alice Liddell");
    Window bob("pc-bob", "Bob Dylan");
    ASSERT_TRUE(connected(alice) && connected(bob));
    const auto bobsCompanion = makeMentor(QStringLiteral("m-bob"), QStringLiteral("pc-bob"));
    alice.controller.showMentor(bobsCompanion);
    alice.environmentRef->cached = { bobsCompanion };

    // Without an owner nothing is called.
    alice.calls->startCall(makeMentor(QStringLiteral("m-none")));
    EXPECT_EQ(alice.calls->manager().state.value(), WebRTCManager::State::idle);

    alice.calls->startCall(nullptr); // the companion on show
    ASSERT_TRUE(waitUntil([&] { return !bob.panels.isEmpty(); }, 15s));
    EXPECT_EQ(bob.panels, QStringList { "Alice Liddell" });
    EXPECT_EQ(bob.controller.activity(), Activity::initiatingCall);
    bob.resolve(Result::decline);
    EXPECT_TRUE(waitUntil([&] { return log.contains("Call declined with reason: rejected."); }, 15s));
    ASSERT_TRUE(waitUntil([&] {
        return alice.calls->manager().state.value() == WebRTCManager::State::idle
            && bob.calls->manager().state.value() == WebRTCManager::State::idle;
    }));

    // Bob's window still shows a call (its activity lags behind): busy, no panel. Both windows
    // have followed the ended attempt first, so that nothing of it comes after.
    ASSERT_TRUE(waitUntil(
        [&] { return alice.controller.activity() == Activity::idle && bob.controller.activity() == Activity::idle; }));
    bob.controller.setActivity(Activity::talkingToUser);
    alice.environmentRef->take();
    alice.calls->startCall(bobsCompanion);
    EXPECT_TRUE(waitUntil([&] { return log.contains("Call declined with reason: busy."); }, 15s));
    EXPECT_EQ(bob.panels.size(), 1);
    // The companion is still on show: the attempt ends and its conversation is asked for.
    EXPECT_TRUE(waitUntil([&] { return alice.environmentRef->effects.contains("current:m-bob"); }, 5s))
        << alice.environmentRef->effects.join('\n').toStdString();
}

TEST(ProgramCalls, CallResultTexts)
{
    using Status = WebRTCManager::CallStatus;
    const struct {
        WebRTCManager::CallResult result;
        const char* text;
    } rows[] = {
        { { Status::started(), nullptr }, "Call started." },
        { { Status::declined(WebRTCManager::DecliningReason::missing), nullptr },
            "Call declined with reason: missing." },
        { { Status::terminated(WebRTCManager::TerminationReason::finished), nullptr },
            "Call terminated with reason: finished." },
        { { std::nullopt,
              std::make_exception_ptr(WebRTCManager::FailureError(WebRTCManager::Failure::missingCalleeInfo)) },
            "missingCalleeInfo" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProgramCalls::describe(row.result), row.text);
}

} // namespace
} // namespace kalvo
