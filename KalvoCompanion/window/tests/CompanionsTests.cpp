// The companion on show: ready caches play, others wait for their download, switching ends a
// session, the radial menu's hand-over, rendering and slide direction, and the controller alone.
#include "LoadedControllerFixture.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;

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
}

// The controller alone, in a window that only tells its activity: what it asks of the window's
// core (its downloads, the person on the panel, stopping and starting sessions) comes through
// its hooks.
TEST(CompanionsController, ShowsSwitchesAndStartsSessionsThroughTheWindowsHooks)
{
    auto environment = std::make_shared<RecordingEnvironment>();
    StubWindow window;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    session.playerView = &player;
    QStringList asked;
    CompanionsController::Window hooks;
    hooks.startSession = [&](const MentorInfoRef& mentor) { asked << "startSession:" + mentor->id(); };
    hooks.stopSession = [&](MentorStopReason reason) { asked << "stopSession:" + toString(reason); };
    hooks.updateActiveUser
        = [&](const MentorInfoRef& mentor) { asked << "person:" + (mentor ? mentor->id() : "none"); };
    hooks.startObservingDownloads = [&] { asked << "downloads:observe"; };
    hooks.stopObservingDownloads = [&] { asked << "downloads:stop"; };
    hooks.hideDownloadProgress = [&] { asked << "downloads:hide"; };
    CompanionsController companions(environment, window, &session, hooks);

    // Without frames the companion waits for its download.
    companions.showMentor(makeMentor("m-1"));
    EXPECT_EQ(std::exchange(asked, {}), (QStringList { "downloads:hide", "person:m-1", "downloads:observe" }));
    // A switch during a voice session ends it first; frames that are ready play at once.
    window.current = Activity::talkingToMentor;
    companions.showMentor(withCache(makeMentor("m-2"), "cc2", AvatarCache::PreparationState::finished, true));
    EXPECT_EQ(std::exchange(asked, {}),
        (QStringList {
            "downloads:hide", "stopSession:" + toString(MentorStopReason::switchingCompanion), "person:m-2" }));
    EXPECT_EQ(player.played, QStringList { "cc2" });

    // A cached companion's row: made current, its session asked of the window a moment later.
    window.current = Activity::idle;
    environment->cached = { makeMentor("m-1"), session.mentor };
    environment->take();
    companions.performMentorAction({ CompanionsController::MentorRowAction::Kind::callMentor, makeMentor("m-1") });
    EXPECT_EQ(environment->take(), QStringList { "current:m-1" });
    ASSERT_TRUE(testing_support::waitUntil([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, QStringList { "startSession:m-1" });
    EXPECT_FALSE(companions.performPostponedAction(makeMentor("m-1")));

    // Letting go of the shown companion.
    asked.clear();
    companions.detachShownMentor();
    EXPECT_EQ(asked, (QStringList { "downloads:hide", "person:none" }));
    EXPECT_EQ(session.mentor, nullptr);
    EXPECT_EQ(player.releases, 1);
}

} // namespace
