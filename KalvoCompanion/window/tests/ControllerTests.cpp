// The companion window's controller loaded: the shared services' published state and the call
// manager's reach the activity and the features beside it, and nothing reaches one that is gone.
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/audio/AudioFormats.h"
#include "LoadedControllerFixture.h"
#include "platform/core/NotificationCenter.h"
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

TEST(ControllerSubscriptions, PublishedStateReachesTheController)
{
    LoadedFixture fixture;
    auto& environment = fixture.environment;
    auto& controller = *fixture.controller;
    using Socket = WebRTCSocketClient::Status;
    using UserStatus = WebRTCSocketClient::User::Status;

    // The current companion is shown.
    environment.currentMentorSource = makeMentor("m-1", QStringLiteral("owner-1"));
    flush();
    ASSERT_TRUE(controller.mentor());
    EXPECT_EQ(controller.mentor()->id(), "m-1");
    environment.take();

    // Presence follows the signalling connection; favourites are followed once connected.
    environment.manager.socketStatus = Socket::connected;
    flush();
    EXPECT_EQ(environment.take(), (QStringList { "status:Available", "favorites:subscribe" }));
    environment.manager.socketStatus = Socket::reconnecting;
    flush();
    EXPECT_EQ(environment.take(), QStringList { "status:Offline" });

    // The call manager's statuses go to the presence handler; its statuses reach the panel.
    environment.manager.remoteUsersStatuses = WebRTCSocketClient::StatusMap { { "owner-1", UserStatus::busy } };
    flush();
    EXPECT_EQ(environment.take(), QStringList { "remoteStatuses:1" });
    environment.remoteStatusesSource = WebRTCSocketClient::StatusMap { { "owner-1", UserStatus::busy } };
    flush();
    EXPECT_EQ(environment.take(), (QStringList { "panel:initial real=1", "person:Busy" }));

    // The call state drives the activity; the camera button follows the call's own camera.
    environment.manager.isLocalVideoEnabled = false;
    environment.manager.state = WebRTCManager::State::calling;
    flush();
    EXPECT_EQ(controller.activity(), Activity::initiatingCall);
    EXPECT_TRUE(controller.buttonsController()->isCameraSelected.value());
    environment.manager.isLocalVideoEnabled = true;
    flush();
    EXPECT_FALSE(controller.buttonsController()->isCameraSelected.value());
    // The callee owns the shown companion and turns the camera off: the avatar speaks with
    // the caller's voice.
    fixture.player.cache = true;
    fixture.player.paused = true;
    WebRTCSocketClient::User callee;
    callee.id = QStringLiteral("owner-1");
    environment.manager.calleeInfo = callee;
    environment.manager.remoteVideoState = WebRTCManager::MediaStatus::State::off;
    flush();
    EXPECT_TRUE(controller.callPanel().animatesAvatarWithRemoteAudio());
    EXPECT_FALSE(fixture.player.paused);
    platform::PcmBuffer voice(lipSyncAudioFormat(), 160);
    voice.setFrameLength(160);
    controller.callPanel().callWiring()->webRTCManagerDidReceiveRemoteAudioBuffer(&environment.manager, voice);
    flush();
    EXPECT_EQ(fixture.player.appendedFrames, 160);
    environment.manager.remoteVideoState = WebRTCManager::MediaStatus::State::on;
    flush();
    EXPECT_FALSE(controller.callPanel().animatesAvatarWithRemoteAudio());
    EXPECT_TRUE(fixture.player.paused);

    environment.manager.state = WebRTCManager::State::failed;
    flush();
    EXPECT_EQ(controller.activity(), Activity::finishingCall);
    environment.manager.state = WebRTCManager::State::idle;
    flush();
    EXPECT_EQ(controller.activity(), Activity::idle);

    // Idle mode ends a voice session.
    controller.setActivity(Activity::talkingToMentor);
    environment.idleMode = true;
    flush();
    EXPECT_EQ(controller.activity(), Activity::idle);

    // Companions handed over by a deep link are selected when the link was handled.
    environment.take();
    environment.external = true;
    platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(MentorAPIManager::didHandleDeeplinkNotification));
    flush();
    EXPECT_EQ(environment.take(), QStringList { "external:select" });

    // Nothing reaches a controller that is gone.
    fixture.controller.reset();
    environment.currentMentorSource = makeMentor("m-2");
    environment.manager.state = WebRTCManager::State::calling;
    environment.idleMode = false;
    flush();
    EXPECT_EQ(environment.take(), QStringList {});
}

} // namespace
