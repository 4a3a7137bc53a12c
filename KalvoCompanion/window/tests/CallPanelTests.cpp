// The call panel: its buttons act only where they apply, and the controller alone rings, ends
// the call as the side it is on, and lets the avatar speak with the caller's voice.
#include "KalvoCompanion/audio/AudioFormats.h"
#include "LoadedControllerFixture.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;

void flush()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TEST(PanelHandlers, CallButtonsActOnlyWhereTheyApply)
{
    LoadedFixture fixture;
    auto& environment = fixture.environment;
    auto& controller = *fixture.controller;
    controller.showMentor(makeMentor("m-1", QStringLiteral("owner-1")));
    environment.take();

    // Outside a call the call mute only changes its button; the event is recorded both ways.
    controller.setCallMicrophoneMuted(true);
    EXPECT_EQ(environment.take(), QStringList { "event:call_session_mute_btn_clicked" });
    EXPECT_TRUE(controller.buttonsController()->isRtcMuteSelected.value());
    controller.setCallMicrophoneMuted(false);
    EXPECT_EQ(environment.take(), QStringList { "event:call_session_mute_btn_clicked" });

    // "Live Call" only while no call runs.
    environment.manager.state = WebRTCManager::State::calling;
    flush();
    environment.take();
    controller.callCompanionOwner();
    EXPECT_EQ(environment.take(), QStringList {});
    controller.setCallMicrophoneMuted(true);
    EXPECT_EQ(environment.take(), (QStringList { "callMic:0", "event:call_session_mute_btn_clicked" }));
    environment.manager.state = WebRTCManager::State::connected;
    flush();
    environment.take();
    controller.toggleCallCamera();
    EXPECT_EQ(environment.take(), (QStringList { "camera:toggle", "event:call_session_camera_btn_clicked" }));
    environment.manager.state = WebRTCManager::State::idle;
    flush();
    environment.take();
    controller.callCompanionOwner();
    EXPECT_EQ(environment.take(), QStringList { "startCall:m-1" });
}

// The controller alone, in a window that only tells its activity: the ring tones and the
// incoming-call window as the side it is on, the end button, and the avatar with the caller's
// voice (the application's icon where there are no frames to move).
TEST(CallPanelController, RingsEndsAndLendsTheAvatarWithoutTheWindowsCore)
{
    auto environment = std::make_shared<RecordingEnvironment>();
    StubWindow window;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    session.playerView = &player;
    session.mentor = makeMentor("m-1", QStringLiteral("owner-1"));
    CompanionButtonsController buttons;
    QStringList asked;
    CallPanelController::Window hooks;
    hooks.showAppIconOverAvatar = [&] { asked << "appIcon"; };
    hooks.updateAvatarRenderingMode = [&] { asked << "rendering"; };
    hooks.setAvatarRegularRendering = [&] { asked << "flat"; };
    CallPanelController calls(environment, window, &session, buttons, hooks);
    EXPECT_EQ(calls.shownCompanionOwnerID(), "owner-1");

    struct Side {
        bool caller;
        CallState state;
        QStringList rings;
        QStringList ends;
    };
    const std::vector<Side> sides {
        { true, CallState::calling, { "ringback:start", "ringback:stop" },
            { "call:end", "event:call_session_end_btn_clicked" } },
        { false, CallState::calling, { "incomingSound:start", "attention", "incoming:close declinedByRemote" },
            { "incoming:close decline" } },
        { false, CallState::connected, { "incomingSound:start", "attention", "incoming:close declinedByRemote" },
            { "call:end", "event:call_session_end_btn_clicked" } },
        { true, CallState::terminating, { "ringback:start", "ringback:stop" }, {} },
    };
    for (const auto& side : sides) {
        SCOPED_TRACE(int(side.state));
        environment->caller = side.caller;
        environment->state = side.state;
        calls.ring();
        calls.stopRinging();
        EXPECT_EQ(environment->take(), side.rings);
        calls.endCall();
        EXPECT_EQ(environment->take(), side.ends);
    }

    // The caller's voice moves the avatar: the application's icon without frames, the paused
    // frames otherwise, and the avatar stops when it is switched off.
    calls.toggleRemoteAudioAvatarMode();
    EXPECT_TRUE(calls.animatesAvatarWithRemoteAudio());
    EXPECT_EQ(asked, QStringList { "appIcon" });
    player.cache = true;
    player.paused = true;
    calls.applyRemoteAudioAvatarMode();
    EXPECT_EQ(player.resumes, 1);
    calls.toggleRemoteAudioAvatarMode();
    EXPECT_TRUE(player.paused);
    platform::PcmBuffer voice(lipSyncAudioFormat(), 160);
    voice.setFrameLength(160);
    calls.appendAvatarAudio(voice);
    flush();
    EXPECT_EQ(player.appendedFrames, 160);
}

} // namespace
