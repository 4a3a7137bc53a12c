#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/audio/AudioFormats.h"
#include "WindowTestSupport.h"
#include "platform/core/NotificationCenter.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;
using Stage = MentorDownloadManager::DownloadState::Stage;
using testing_support::waitUntil;

void flush()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The recording environment with the shared services' published state and a real call manager.
class PublishingEnvironment : public RecordingEnvironment {
public:
    platform::Published<MentorInfoRef> currentMentorSource;
    platform::Published<bool> idleMode { false };
    platform::Published<WebRTCSocketClient::StatusMap> remoteStatusesSource;
    WebRTCManager manager { std::nullopt };
    bool external = false;

    MentorWindowSources sources() override
    {
        MentorWindowSources sources;
        sources.currentMentor = followSource(currentMentorSource);
        sources.isIdleModeActive = followSource(idleMode);
        sources.remoteStatuses = followSource(remoteStatusesSource);
        return sources;
    }
    WebRTCManager* rtcManager() override { return &manager; }
    CallState callState() const override { return static_cast<CallState>(manager.state.value()); }
    void subscribeToFavoriteStatuses() override { effects << "favorites:subscribe"; }
    void updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses) override
    {
        for (const auto& [id, status] : statuses)
            remoteStatuses[id] = static_cast<PresenceStatus>(status);
        effects << QStringLiteral("remoteStatuses:%1").arg(statuses.size());
    }
    bool hasExternalMentors() const override { return external; }
    void selectFirstExternalMentor() override
    {
        external = false;
        effects << "external:select";
    }
};

struct LoadedFixture {
    std::shared_ptr<PublishingEnvironment> environmentRef = std::make_shared<PublishingEnvironment>();
    PublishingEnvironment& environment = *environmentRef;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    std::unique_ptr<LiveMentorViewController> controller
        = std::make_unique<LiveMentorViewController>(environmentRef, &session);
    std::vector<platform::Subscription> panel = recordPanel(*controller, environment.effects, true);

    LoadedFixture()
    {
        session.playerView = &player;
        controller->viewDidLoad();
        flush();
        environment.take();
    }
};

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

TEST(ControllerHotKeys, EachKeyRunsItsAction)
{
    struct Case {
        const char* name;
        int keyCode;
        int modifiers;
        QStringList effects;
    };
    using K = KeysAndGesturesController;
    const int all = K::control | K::option | K::command;
    const int optionCommand = K::option | K::command;
    const std::vector<Case> table {
        { "next", 124, optionCommand, { "current:m-3" } },
        { "previous", 123, optionCommand, { "current:m-1" } },
        { "digit 4 (key code 21)", 21, optionCommand, {} },
        { "digit 3 (key code 20)", 20, optionCommand, { "current:m-3" } },
        { "digit 1 (key code 18)", 18, optionCommand, { "current:m-1" } },
        { "next without control is not the mute key", 49, optionCommand, {} },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        LoadedFixture fixture;
        auto& environment = fixture.environment;
        environment.cached = { makeMentor("m-1"), makeMentor("m-2"), makeMentor("m-3") };
        environment.current = environment.cached[1];
        fixture.controller->keysAndGestures().performShortcut(row.keyCode, row.modifiers);
        EXPECT_EQ(environment.take(), row.effects);
    }

    // The mute key works in any activity and the panel follows.
    LoadedFixture fixture;
    auto& controller = *fixture.controller;
    EXPECT_TRUE(controller.keysAndGestures().performShortcut(49, all));
    EXPECT_TRUE(fixture.session.isVoiceProcessingInputMuted.load());
    EXPECT_TRUE(controller.buttonsController()->isMuteSelected.value());
    controller.keysAndGestures().performShortcut(49, all);
    EXPECT_FALSE(controller.buttonsController()->isMuteSelected.value());

    // control-option-command-C: the avatar follows the caller's voice, then stops.
    fixture.player.cache = true;
    fixture.player.paused = true;
    EXPECT_TRUE(controller.keysAndGestures().performShortcut(8, all));
    EXPECT_TRUE(controller.callPanel().animatesAvatarWithRemoteAudio());
    EXPECT_TRUE(controller.callPanel().callWiring()->animatesAvatarWithRemoteAudio.load());
    EXPECT_EQ(fixture.player.resumes, 1);
    controller.keysAndGestures().performShortcut(8, all);
    EXPECT_TRUE(fixture.player.paused);
    EXPECT_FALSE(controller.keysAndGestures().performShortcut(8, optionCommand));

    // A registrar working with Qt's names gets the same keys: command is the Super key.
    const auto& shortcuts = KeysAndGesturesController::globalShortcuts();
    ASSERT_EQ(shortcuts.size(), 13u);
    EXPECT_EQ(shortcuts[0].key, Qt::Key_Space);
    EXPECT_EQ(shortcuts[0].qtModifiers(), Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(shortcuts[8].keyCode, 22); // option-command-6
    EXPECT_EQ(shortcuts[8].key, Qt::Key_6);
}

TEST(ShowingCompanions, ReadyCachesPlayOthersWaitForTheirDownload)
{
    LoadedFixture fixture;
    auto& environment = fixture.environment;
    auto& controller = *fixture.controller;
    auto& player = fixture.player;

    controller.showMentor(withCache(makeMentor("m-1"), "sc1", AvatarCache::PreparationState::finished, true));
    EXPECT_EQ(player.played, QStringList { "sc1" });
    EXPECT_EQ(player.prepared, QStringList { "sc1" });
    EXPECT_TRUE(environment.listeners.empty());

    // The same companion again: nothing at all.
    environment.take();
    controller.showMentor(withCache(makeMentor("m-1"), "sc1b", AvatarCache::PreparationState::finished, true), true);
    EXPECT_EQ(environment.take(), QStringList {});
    EXPECT_EQ(player.played.size(), 1);

    // A preview plays without lip sync; an unprepared companion waits for its download.
    controller.showMentor(withCache(makeMentor("m-2"), "sc2", AvatarCache::PreparationState::readyToPreview, true));
    EXPECT_EQ(player.played, (QStringList { "sc1", "sc2" }));
    EXPECT_EQ(player.prepared, QStringList { "sc1" });
    controller.showMentor(withCache(makeMentor("m-3"), "sc3", AvatarCache::PreparationState::preparingPreview, true));
    EXPECT_EQ(player.played.size(), 2);
    EXPECT_EQ(environment.listeners.size(), 1u);

    // Downloaded anew: the window lets go of the record, and the fresh one is shown.
    controller.setActivity(Activity::talkingToMentor);
    controller.companions().detachShownMentor();
    EXPECT_EQ(controller.activity(), Activity::idle);
    EXPECT_EQ(controller.mentor(), nullptr);
    const auto fresh = makeMentor("m-3");
    controller.showMentor(fresh);
    EXPECT_EQ(controller.mentor(), fresh);

    // Switching during a voice session ends it first.
    controller.setActivity(Activity::talkingToMentor);
    controller.showMentor(makeMentor("m-4"));
    EXPECT_EQ(controller.activity(), Activity::idle);
}

TEST(ShowingCompanions, RadialBubblesRenderingAndSlideDirection)
{
    const std::vector<std::pair<int64_t, qreal>> sizes { { 8, 72 }, { 9, 63 }, { 10, 55 }, { 12, 43 } };
    for (const auto& [itemCount, expected] : sizes)
        EXPECT_EQ(CompanionsController::radialBubbleContentSize(itemCount), expected) << itemCount << " items";

    using V = VeyraDevice::Version;
    struct Case {
        bool veyraMode;
        bool view3D;
        std::optional<V> device;
        RenderingMode wanted;
    };
    const std::vector<Case> modes {
        { true, true, V::v1, RenderingMode::depth },
        { true, true, V::v0, RenderingMode::regular },
        { true, true, std::nullopt, RenderingMode::regular },
        { false, true, V::v1, RenderingMode::regular },
        { true, false, V::v1, RenderingMode::regular },
    };
    for (const auto& row : modes)
        EXPECT_EQ(CompanionsController::wantedRenderingMode(row.veyraMode, row.view3D, row.device), row.wanted);

    LoadedFixture fixture;
    auto& controller = *fixture.controller;
    fixture.environment.cached = { makeMentor("m-1"), makeMentor("m-2"), makeMentor("m-3") };
    const auto& cached = fixture.environment.cached;
    controller.mentorChangeAnimationDirection = MentorViewController::AnimationDirection::undefined;
    EXPECT_EQ(controller.companions().slideDirection(cached[0], cached[2]), 1);
    EXPECT_EQ(controller.companions().slideDirection(cached[2], cached[0]), -1);
    EXPECT_EQ(controller.companions().slideDirection(makeMentor("gone"), cached[0]), 1);
    controller.mentorChangeAnimationDirection = MentorViewController::AnimationDirection::backward;
    EXPECT_EQ(controller.companions().slideDirection(cached[0], cached[2]), -1);

    // Handing the central avatar to the radial menu stops the session and keeps the shown
    // companion's owner status.
    controller.showMentor(makeMentor("m-5", QStringLiteral("owner-5")));
    fixture.environment.remoteStatuses["owner-5"] = PresenceStatus::away;
    const auto handOver = controller.companions().makeRadialMenuItemForCurrentMentor(cached[1], 10);
    ASSERT_TRUE(handOver);
    EXPECT_EQ(handOver->mentor->id(), "m-5");
    EXPECT_EQ(handOver->userStatus, PresenceStatus::away);
    EXPECT_EQ(handOver->contentSize, 55);
    EXPECT_EQ(fixture.player.releases, 1);

    // The progress overlay is laid out for the other window size, or for the accessory.
    fixture.environment.veyra = VeyraDevice::Version::v1;
    controller.downloads().updateProgressIndicatorMode(WindowMode::compact);
    EXPECT_EQ(controller.downloads().progressIndicator().mode.value(), ProgressIndicatorMode::expanded());
    controller.downloads().updateProgressIndicatorMode(WindowMode::expanded);
    EXPECT_EQ(controller.downloads().progressIndicator().mode.value(), ProgressIndicatorMode::compact());
    controller.downloads().updateProgressIndicatorMode(WindowMode::external);
    EXPECT_EQ(controller.downloads().progressIndicator().mode.value(), ProgressIndicatorMode::veyra(VeyraDevice::Version::v1));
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

struct DownloadFixture : LoadedFixture {
    MentorInfoRef shown = makeMentor("m-1");
    DownloadFixture()
    {
        controller->showMentor(shown);
        environment.take();
    }
    void send(Stage stage, MentorInfoRef about, std::function<void(MentorDownloadManager::DownloadState&)> fill = {},
        std::shared_ptr<RBProgress> progress = nullptr)
    {
        MentorDownloadManager::DownloadState state;
        state.stage = stage;
        if (fill)
            fill(state);
        controller->downloads().downloadStateChanged(state, about, progress);
    }
};

TEST(DownloadOverlay, FollowsTheShownCompanionsDownload)
{
    DownloadFixture fixture;
    auto& environment = fixture.environment;
    auto& controller = *fixture.controller;
    auto& player = fixture.player;

    // Another companion's events change nothing, not even idle mode.
    fixture.send(Stage::mentorDownloadWillStart, makeMentor("m-9"));
    EXPECT_EQ(environment.take(), QStringList {});

    // A preview first: the overlay comes with progress 0 and the preview plays, in place of the
    // companion's picture.
    const auto preview = AvatarCache::create("p1").value();
    fixture.send(Stage::mentorCachePreparationPreviewReady, fixture.shown, [&](auto& state) { state.cache = preview; });
    EXPECT_EQ(environment.take(),
        (QStringList { "idle:stop", "idle:active 0", "overlay:attach", "progress:attach", "overlay:detach" }));
    EXPECT_FALSE(controller.downloads().isDownloadOverlayAttached());
    EXPECT_EQ(controller.downloads().progressIndicator().progress.value(), 0.0);
    EXPECT_FALSE(controller.downloads().progressIndicator().icon.value());
    EXPECT_TRUE(controller.downloads().forcedlyShowContainerInfo.value());
    EXPECT_EQ(player.played, QStringList { "p1" });

    // Progress: the overall fraction for downloads, the step's own for the cache; the cache being
    // shown is not played again.
    auto progress = std::make_shared<RBProgress>(QStringLiteral("root"));
    progress->setTotalUnitCount(100);
    progress->setCompletedUnitCount(40);
    fixture.send(
        Stage::mentorDownloadProgress, fixture.shown, [](auto& state) { state.fraction = 0.9; }, progress);
    EXPECT_DOUBLE_EQ(*controller.downloads().progressIndicator().progress.value(), 0.4);
    fixture.send(Stage::mentorCachePreparationProgress, fixture.shown, [&](auto& state) {
        state.fraction = 0.7;
        state.cache = preview;
    });
    EXPECT_DOUBLE_EQ(*controller.downloads().progressIndicator().progress.value(), 0.7);
    EXPECT_EQ(player.played, QStringList { "p1" });
    EXPECT_TRUE(controller.downloads().isProgressIndicatorAttached());

    // A cancelled download is not reported: the player lets go, the overlay goes.
    environment.take();
    fixture.send(Stage::mentorProcessingFailed, fixture.shown,
        [](auto& state) { state.error = std::make_exception_ptr(platform::CancellationError()); });
    EXPECT_EQ(environment.take(), (QStringList { "idle:stop", "idle:active 0", "progress:detach", "idle:start" }));
    EXPECT_EQ(player.releases, 1);
    EXPECT_FALSE(controller.downloads().forcedlyShowContainerInfo.value());

    // Any other failure, and a finished companion without a cache, are explained once.
    const QString alert = "alert:Can't download mentor Ada Lovelace.|Try again later or choose another mentor.|force=1";
    fixture.send(Stage::mentorProcessingFailed, fixture.shown, [](auto& state) {
        state.error = std::make_exception_ptr(
            MentorDownloadManager::FailureError(MentorDownloadManager::Failure::failedToDownloadMentor));
    });
    EXPECT_EQ(environment.take(),
        (QStringList { "idle:stop", "idle:active 0", "progress:attach", "progress:detach", "idle:start", alert }));
    fixture.send(Stage::mentorProcessingFinished, fixture.shown, [&](auto& state) { state.mentor = fixture.shown; });
    EXPECT_EQ(environment.take().last(), alert);

    // Finished with a cache: installed, played, and since no action waits, idle mode resumes.
    const auto finished = withCache(fixture.shown, "f1");
    fixture.send(Stage::mentorProcessingFinished, fixture.shown, [&](auto& state) { state.mentor = finished; });
    EXPECT_EQ(environment.take(),
        (QStringList {
            "idle:stop", "idle:active 0", "progress:attach", "progress:detach", "current:m-1", "idle:start" }));
    EXPECT_EQ(player.played.last(), "f1");
    EXPECT_EQ(player.prepared, QStringList { "f1" });
    EXPECT_EQ(controller.mentor(), finished);
}

TEST(DownloadOverlay, TheCompanionsPictureLiesUnderTheGaugeUntilItsFramesPlay)
{
    DownloadFixture fixture;
    auto& environment = fixture.environment;
    fixture.send(Stage::mentorDownloadWillStart, fixture.shown);
    EXPECT_EQ(environment.take(), (QStringList { "idle:stop", "idle:active 0", "overlay:attach", "progress:attach" }));
    fixture.send(Stage::mentorDownloadFinished, fixture.shown);
    EXPECT_EQ(environment.take(), (QStringList { "idle:stop", "idle:active 0" })) << "attached once";

    // A preview that cannot be shown keeps the picture; the failure takes both overlays away.
    fixture.player.unplayable << "bad";
    fixture.send(Stage::mentorCachePreparationProgress, fixture.shown, [](auto& state) {
        state.fraction = 0.2;
        state.cache = AvatarCache::create("bad").value();
    });
    EXPECT_TRUE(fixture.controller->downloads().isDownloadOverlayAttached());
    environment.take();
    fixture.send(Stage::mentorProcessingFailed, fixture.shown,
        [](auto& state) { state.error = std::make_exception_ptr(platform::CancellationError()); });
    EXPECT_EQ(environment.take(),
        (QStringList { "idle:stop", "idle:active 0", "progress:detach", "overlay:detach", "idle:start" }));

    // A player that already shows frames keeps them uncovered.
    fixture.player.cache = true;
    fixture.send(Stage::mentorDownloadWillStart, fixture.shown);
    EXPECT_EQ(environment.take(), (QStringList { "idle:stop", "idle:active 0", "progress:attach" }));
}

TEST(DownloadOverlay, QueuesTheShownCompanionOnlyWhenASessionNeedsIt)
{
    struct Case {
        const char* name;
        Activity activity;
        bool caller;
        std::optional<QStringList> favorites;
        QStringList effects;
    };
    const std::vector<Case> table {
        { "voice session", Activity::talkingToMentor, false, std::nullopt, { "download:m-1" } },
        { "call as caller, favourite", Activity::talkingToUser, true, QStringList { "m-1" }, { "download:m-1" } },
        { "call as callee, favourite", Activity::talkingToUser, false, QStringList { "m-1" },
            { "download:m-1 later" } },
        { "call, not a favourite", Activity::talkingToUser, true, QStringList { "m-2" }, {} },
        { "ringing", Activity::initiatingCall, true, QStringList { "m-1" }, {} },
        { "idle", Activity::idle, true, QStringList { "m-1" }, {} },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        DownloadFixture fixture;
        fixture.environment.caller = row.caller;
        fixture.environment.favorites = row.favorites;
        fixture.controller->setActivity(row.activity);
        flush();
        QStringList downloads;
        for (const auto& effect : fixture.environment.take())
            if (effect.startsWith("download:"))
                downloads << effect;
        EXPECT_EQ(downloads, row.effects);
    }

    // Only the most recently used companion is considered when a finished cache turns out invalid.
    DownloadFixture fixture;
    auto older = withCache(makeMentor("m-2"), "v2", AvatarCache::PreparationState::finished, true);
    auto newer = makeMentor("m-3");
    older->lastUsedTime = QDateTime::fromSecsSinceEpoch(100);
    newer->lastUsedTime = QDateTime::fromSecsSinceEpoch(200);
    fixture.environment.cached = { older, newer };
    fixture.controller->downloads().selectMostRecentValidMentor();
    EXPECT_EQ(fixture.environment.take(), QStringList {});
    newer->lastUsedTime = QDateTime::fromSecsSinceEpoch(50);
    fixture.controller->mentorChangeAnimationDirection = MentorViewController::AnimationDirection::forward;
    fixture.controller->downloads().selectMostRecentValidMentor();
    EXPECT_EQ(fixture.environment.take(), QStringList { "current:m-2" });
    EXPECT_FALSE(fixture.controller->mentorChangeAnimationDirection);
}

} // namespace

// A picture converted for upload lies in a folder only the user can enter.
TEST(FileUploads, ConvertedPicturesStayPrivate)
{
    QTemporaryDir source;
    ASSERT_TRUE(source.isValid());
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    const QString png = source.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(picture.save(png));
    const QString jpeg = kalvo::SharingController::convertImageToJPEG(png);
    const QFileInfo folder(QFileInfo(jpeg).absolutePath());
    EXPECT_TRUE(QImage(jpeg).size() == QSize(8, 8));
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
        QFile::Permissions());
    QDir(folder.absoluteFilePath()).removeRecursively();
}
