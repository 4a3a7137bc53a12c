// The shown companion's downloads: the overlays while it downloads and prepares, its preview,
// the finished companion, failures, the queueing a session needs, and the controller on its own.
#include "LoadedControllerFixture.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;
using Stage = MentorDownloadManager::DownloadState::Stage;

// Gives queued work five turns of the event loop without waiting for it. Work that becomes due
// only after the fifth pass is missed by the expectations that follow.
void flush()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Starts each test with a companion already on show that was made without a cache. The base class
// is built first, so the controller exists when the constructor body runs. The record is emptied
// at the end, so the first take() of a test returns only what the test itself caused.
struct DownloadFixture : LoadedFixture {
    MentorInfoRef shown = makeMentor("m-1");
    DownloadFixture()
    {
        controller->showMentor(shown);
        environment.take();
    }
    // Hands a download event straight to the downloads controller, without going through a
    // download manager. The handler runs within this call, so the tests read its effects right
    // after it without flush(). The fill callback sets only the fields a stage needs; the others
    // keep their defaults, and progress stays null unless it is passed.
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

// One continuous story: each step starts from the overlays, player and record the previous step
// left, so steps can't be reordered or removed alone. take() returns the effects and clears them,
// which is why each expected list holds only the latest step.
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
    // The order matters: idle mode is stopped before anything is attached, and the picture overlay
    // goes up first and comes down only once the preview plays. The gauge stays attached for the
    // rest of the download.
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
    // The two sources disagree on purpose: 40 of 100 units gives 0.4, while the event's own
    // fraction says 0.9. Reading 0.4 proves that the overall progress wins for this stage.
    fixture.send(
        Stage::mentorDownloadProgress, fixture.shown, [](auto& state) { state.fraction = 0.9; }, progress);
    EXPECT_DOUBLE_EQ(*controller.downloads().progressIndicator().progress.value(), 0.4);
    // No overall progress is passed here, so the gauge takes the event's 0.7. The cache is the
    // same preview object as before, and the list of played caches must not grow.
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
    // No alert is among the effects, and no overlay:detach either, because the picture already
    // went away when the preview played.
    EXPECT_EQ(environment.take(), (QStringList { "idle:stop", "idle:active 0", "progress:detach", "idle:start" }));
    EXPECT_EQ(player.releases, 1);
    EXPECT_FALSE(controller.downloads().forcedlyShowContainerInfo.value());

    // Any other failure, and a finished companion without a cache, are explained once.
    const QString alert = "alert:Can't download mentor Ada Lovelace.|Try again later or choose another mentor.|force=1";
    fixture.send(Stage::mentorProcessingFailed, fixture.shown, [](auto& state) {
        state.error = std::make_exception_ptr(
            MentorDownloadManager::FailureError(MentorDownloadManager::Failure::failedToDownloadMentor));
    });
    // The previous failure removed the gauge, so this event attaches it again before taking it
    // down. The alert comes last, after idle mode has resumed.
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
    // Only the finished cache is prepared: p1 was played earlier but does not appear in this list.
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
    // Each event about the shown companion stops idle mode again, but overlays that are already up
    // are not attached a second time.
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
    // Unlike a failure after a playing preview, this one also has a picture to remove, so both
    // detach effects appear, the gauge first.
    EXPECT_EQ(environment.take(),
        (QStringList { "idle:stop", "idle:active 0", "progress:detach", "overlay:detach", "idle:start" }));

    // A player that already shows frames keeps them uncovered.
    fixture.player.cache = true;
    fixture.send(Stage::mentorDownloadWillStart, fixture.shown);
    EXPECT_EQ(environment.take(), (QStringList { "idle:stop", "idle:active 0", "progress:attach" }));
}

// A voice session queues the download even with no favourites known. A call needs the companion to
// be a favourite, and the caller's side queues at once while the callee's is marked as later.
// Ringing and idle queue nothing, even for a favourite.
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
        // A fresh fixture per row keeps one row's queued download from affecting the next. The
        // role and the favourites are set before the activity, because the change of activity is
        // what triggers the decision.
        DownloadFixture fixture;
        fixture.environment.caller = row.caller;
        fixture.environment.favorites = row.favorites;
        fixture.controller->setActivity(row.activity);
        flush();
        QStringList downloads;
        // Other effects of the activity change are dropped, so a row fails only over its
        // downloads.
        for (const auto& effect : fixture.environment.take())
            if (effect.startsWith("download:"))
                downloads << effect;
        EXPECT_EQ(downloads, row.effects);
    }

    // Only the most recently used companion is considered when a finished cache turns out invalid.
    DownloadFixture fixture;
    auto older = withCache(makeMentor("m-2"), "v2", AvatarCache::PreparationState::finished, true);
    auto newer = makeMentor("m-3");
    // At 100 against 200, m-3 is the most recent but has no cache, so nothing is selected and m-2
    // is not used as a fallback. Moving m-3 to 50 makes m-2 the most recent, and its finished
    // cache is selected.
    older->lastUsedTime = QDateTime::fromSecsSinceEpoch(100);
    newer->lastUsedTime = QDateTime::fromSecsSinceEpoch(200);
    fixture.environment.cached = { older, newer };
    fixture.controller->downloads().selectMostRecentValidMentor();
    EXPECT_EQ(fixture.environment.take(), QStringList {});
    newer->lastUsedTime = QDateTime::fromSecsSinceEpoch(50);
    fixture.controller->mentorChangeAnimationDirection = MentorViewController::AnimationDirection::forward;
    fixture.controller->downloads().selectMostRecentValidMentor();
    EXPECT_EQ(fixture.environment.take(), QStringList { "current:m-2" });
    // Selecting clears the direction set just above; a leftover one would decide the slide of the
    // next switch.
    EXPECT_FALSE(fixture.controller->mentorChangeAnimationDirection);
}

TEST(DownloadOverlay, IsLaidOutForTheOtherWindowSizeOrTheAccessory)
{
    LoadedFixture fixture;
    DownloadsController& downloads = fixture.controller->downloads();
    // The device is set before the first call, yet compact and expanded still give each other's
    // layout. Only the external mode takes the accessory's version, here v1.
    fixture.environment.veyra = VeyraDevice::Version::v1;
    downloads.updateProgressIndicatorMode(WindowMode::compact);
    EXPECT_EQ(downloads.progressIndicator().mode.value(), ProgressIndicatorMode::expanded());
    downloads.updateProgressIndicatorMode(WindowMode::expanded);
    EXPECT_EQ(downloads.progressIndicator().mode.value(), ProgressIndicatorMode::compact());
    downloads.updateProgressIndicatorMode(WindowMode::external);
    EXPECT_EQ(downloads.progressIndicator().mode.value(), ProgressIndicatorMode::veyra(VeyraDevice::Version::v1));
}

// The controller alone, in a window that only tells its activity: it queues the shown companion
// for the activity, and a finished download runs the session the window postponed for it in
// place of idle mode.
TEST(DownloadsController, QueuesAndFinishesWithoutTheWindowsCore)
{
    auto environment = std::make_shared<RecordingEnvironment>();
    StubWindow window;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    session.playerView = &player;
    session.mentor = makeMentor("m-1");
    QStringList postponed;
    DownloadsController::Window hooks;
    // The return value tells the controller whether a postponed session took over. It is true for
    // m-1, which keeps idle mode from starting again.
    hooks.performPostponedAction = [&](const MentorInfoRef& mentor) {
        postponed << mentor->id();
        return mentor->id() == "m-1";
    };
    // Declared last, so it is destroyed before the window, the session and the list its hook
    // writes to.
    DownloadsController downloads(environment, window, &session, hooks);

    // Called before the window reports a voice session; both calls together must leave just one
    // download in the record.
    downloads.queueShownMentorDownloadIfNeeded();
    window.current = Activity::talkingToMentor;
    downloads.queueShownMentorDownloadIfNeeded();
    flush();
    EXPECT_EQ(environment->take(), QStringList { "download:m-1" });

    const auto finished = withCache(session.mentor, "d1");
    downloads.downloadDidFinish(finished);
    EXPECT_EQ(postponed, QStringList { "m-1" });
    // No earlier event put the overlays up, so finishing attaches both and takes both down again
    // within the same call. The record ends with current:m-1, where the loaded controller's went
    // on to idle:start.
    EXPECT_EQ(environment->take(),
        (QStringList { "idle:stop", "idle:active 0", "overlay:attach", "progress:attach", "progress:detach",
            "overlay:detach", "current:m-1" }))
        << "no idle mode: the postponed session starts";
    EXPECT_EQ(session.mentor, finished);
    EXPECT_EQ(player.played, QStringList { "d1" });
}

} // namespace
