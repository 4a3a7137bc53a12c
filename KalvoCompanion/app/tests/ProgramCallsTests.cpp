#include "KalvoCompanion/shell/kit/ToggleButton.h"
#include "KalvoCompanion/window/views/CompanionButtonsView.h"
#include "ProgramCallsFixture.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace kalvo::testing;
using Activity = MentorViewController::Activity;
using Result = IncomingCallController::Result;
using namespace std::chrono_literals;
using testing_support::waitUntil;

using Window = CallsWindow;

bool connected(Window& window)
{
    return waitUntil([&] { return window.isConnected(); }, 15s);
}

// Whether `user` has answered a call with `status` (its wire name), as the relay carried it.
bool answered(const std::string& user, const std::string& status)
{
    for (const auto& frame : calls_test::relayFramesFrom(user)) {
        const auto payload = frame.find("payload");
        if (frame.value("type", "") != "exchange" || payload == frame.end() || !payload->is_object()
            || payload->value("type", "") != "call_response")
            continue;
        if (payload->value("call_response", nlohmann::json::object()).value("status", "") == status)
            return true;
    }
    return false;
}

// A call to a companion's owner rings in the owner's window: the panel, a decline that the
// caller hears as "rejected"; a call reaching a window already in a call is answered busy with no
// panel, and the caller, still showing that companion, talks to the companion instead.
TEST(ProgramCalls, IncomingPanelDeclineAndBusyFallback)
{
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
    EXPECT_TRUE(waitUntil([&] { return answered("pc-bob", "rejected"); }, 15s));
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
    EXPECT_TRUE(waitUntil([&] { return answered("pc-bob", "busy"); }, 15s));
    EXPECT_EQ(bob.panels.size(), 1);
    // The companion is still on show: the attempt ends and its conversation is asked for.
    EXPECT_TRUE(waitUntil([&] { return alice.environmentRef->effects.contains("current:m-bob"); }, 5s))
        << alice.environmentRef->effects.join('\n').toStdString();
}

// The camera button ignores clicks while the camera stops or starts: a quick second click does
// not toggle it back, and the button takes clicks again once the camera has switched.
TEST(ProgramCalls, TheCameraButtonIsLockedWhileTheCameraSwitches)
{
    CaptureDevice device;
    device.uniqueID = QStringLiteral("cam");
    device.localizedName = QStringLiteral("Camera");
    device.hasVideo = true;
    platform::Published<std::optional<CaptureDevice>> chosen { device };
    Window alice("pc-cam-alice", "Alice Liddell",
        [&](ProgramCalls::Dependencies& dependencies) { dependencies.selectedVideoDevice = &chosen; });
    Window bob("pc-cam-bob", "Bob Dylan");
    ASSERT_TRUE(connected(alice) && connected(bob));
    ASSERT_NO_FATAL_FAILURE(acceptedCall(alice, bob));
    auto& client = *alice.clients.last;
    client.holdsStops = true;
    CompanionButtonsController& buttons = *alice.controller.buttonsController();
    CompanionButtonsView row(std::make_unique<CompanionButtonsBuilder>(buttons));
    ToggleButton* camera = row.builder().cameraButton();

    camera->click();
    camera->click();
    EXPECT_EQ(client.captureStops, 1);
    EXPECT_TRUE(buttons.isCameraIgnoreClicks.value());
    EXPECT_TRUE(camera->isIgnoreClicks());
    ASSERT_TRUE(client.heldStop);
    client.heldStop();
    EXPECT_TRUE(waitUntil([&] { return !buttons.isCameraIgnoreClicks.value(); }));
    EXPECT_FALSE(alice.calls->manager().isLocalVideoEnabled.value());

    // Starting again (into the call video's preview): locked for the start, free right after it.
    ASSERT_TRUE(waitUntil([&] { return alice.calls->outputViewController() != nullptr; }));
    client.renderer = alice.calls->outputViewController()->localView();
    const auto starts = client.captureStarts.size();
    camera->click();
    EXPECT_TRUE(buttons.isCameraIgnoreClicks.value());
    camera->click();
    EXPECT_EQ(client.captureStarts.size(), starts + 1);
    EXPECT_TRUE(waitUntil([&] { return !buttons.isCameraIgnoreClicks.value(); }));
    EXPECT_EQ(client.captureStops, 1);
}

// Without a camera the button does not claim one: it shows the camera off again, and the user is
// told why, once per click.
TEST(ProgramCalls, TheCameraButtonWithoutACameraStaysOffAndSaysWhy)
{
    platform::Published<std::optional<CaptureDevice>> noCamera;
    Window alice("pc-nocam-alice", "Alice Liddell",
        [&](ProgramCalls::Dependencies& dependencies) { dependencies.selectedVideoDevice = &noCamera; });
    Window bob("pc-nocam-bob", "Bob Dylan");
    ASSERT_TRUE(connected(alice) && connected(bob));
    ASSERT_NO_FATAL_FAILURE(acceptedCall(alice, bob));
    alice.clients.last->report(IceConnectionState::connected);
    CompanionButtonsController& buttons = *alice.controller.buttonsController();
    CompanionButtonsView row(std::make_unique<CompanionButtonsBuilder>(buttons));
    ToggleButton* cameraButton = row.builder().cameraButton();
    ASSERT_TRUE(waitUntil([&] { return buttons.isCameraSelected.value(); })) << "off from the call's start";
    alice.environmentRef->take();
    const auto starts = alice.clients.last->captureStarts.size();

    cameraButton->click();
    ASSERT_TRUE(waitUntil([&] { return !alice.environmentRef->alerts.empty(); }));
    EXPECT_EQ(alice.environmentRef->take(),
        (QStringList { "event:call_session_camera_btn_clicked",
            "alert:The camera could not be started|No camera was found.|force=1" }));
    EXPECT_FALSE(alice.calls->manager().isLocalVideoEnabled.value());
    EXPECT_TRUE(buttons.isCameraSelected.value());
    EXPECT_TRUE(cameraButton->isSelected()) << "the button shows the camera off again";
    EXPECT_EQ(alice.clients.last->captureStarts.size(), starts) << "no camera to start";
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
