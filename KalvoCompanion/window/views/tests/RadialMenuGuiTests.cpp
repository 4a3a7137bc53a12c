#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "KalvoCompanion/window/views/tests/SteppedAnimatorClock.h"
#include "testing/WaitChecks.h"

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;
using Activity = MentorViewController::Activity;
using MenuStatus = RadialMenuController::Status;

namespace {

MentorInfoRef companion(int n, std::optional<QString> userId = std::nullopt)
{
    Mentor details;
    details.mentorId = QStringLiteral("m%1").arg(n);
    details.firstName = QStringLiteral("Companion %1").arg(n);
    details.userId = userId;
    auto info = std::make_shared<MentorInfo>(details);
    // A higher number was used more recently.
    info->lastUsedTime = QDateTime::fromSecsSinceEpoch(1700000000 + n * 60, Qt::UTC);
    return info;
}

// The companion window's side of the menu: a 600 x 600 content view with the central avatar.
class Owner : public QObject, public RadialMenuControllerDelegate {
public:
    QWidget container;
    QWidget* player = new QWidget(&container);
    bool hovering = true;
    Activity current = Activity::idle;
    QStringList shown;
    int madeForCurrent = 0;

    Owner()
    {
        container.resize(600, 600);
        container.setStyleSheet("background: #202020;");
        player->setGeometry(200, 200, 200, 200);
        player->setStyleSheet("background: #3070d0;");
    }
    QWidget* radialMenuContainer() override { return &container; }
    QWidget* playerContainerView() override { return player; }
    bool isHoveringOverRelevantView() override { return hovering; }
    Activity activity() override { return current; }
    void showMentor(const MentorInfoRef& mentor, bool, QWidget*) override { shown << mentor->id(); }
    RadialMenuItem* makeRadialMenuItemForCurrentMentor(RadialMenuItem*) override
    {
        ++madeForCurrent;
        auto* avatar = new QWidget;
        avatar->setStyleSheet("background: #d07030;");
        return new RadialMenuItem(companion(99), std::nullopt, 72, avatar);
    }
};

struct Menu {
    Owner owner;
    // The menu's animations move only when the test moves this clock on.
    SteppedAnimatorClock clock;
    MentorInfoList cached;
    QStringList removed;
    QStringList cancelled;
    bool removeFails = false;
    QStringList madeCurrent;
    std::shared_ptr<MentorDownloadManager::DownloadProgressListener> downloads;
    std::function<QWidget*(const MentorInfoRef&)> makeAvatar = [](const MentorInfoRef&) {
        auto* avatar = new QWidget;
        avatar->setStyleSheet("background: #30d070;");
        return avatar;
    };
    platform::Published<RadialMenuServices::StatusMap> statuses;
    RadialMenuController controller { RadialMenuServices { [this] { return cached; },
        [this](const MentorInfoRef& m) {
            if (removeFails)
                return false;
            removed << m->id();
            std::erase_if(cached, [&](const MentorInfoRef& c) { return c->id() == m->id(); });
            return true;
        },
        [this](const MentorInfoRef& m) { cancelled << m->id(); },
        [this](const MentorInfoRef& m) { return makeAvatar(m); }, &statuses,
        [this](const MentorInfoRef& m) { madeCurrent << m->id(); },
        [this](
            const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener) { downloads = listener; },
        &clock } };

    explicit Menu(int count)
    {
        for (int i = 0; i < count; ++i)
            cached.push_back(companion(i, i == 0 ? std::optional<QString>("owner-0") : std::nullopt));
        controller.setDelegate(&owner);
        owner.container.show();
    }
    void open()
    {
        controller.show(true);
        settle();
        ASSERT_EQ(controller.status(), MenuStatus::visible);
    }
    // Moves the clock on until no animation is left: what one's end starts runs to its end too.
    void settle()
    {
        for (int step = 0; step < 100 && clock.running() > 0; ++step)
            clock.advance(50);
        ASSERT_EQ(clock.running(), 0u);
    }
    // Bubble centre in y-up model space.
    QPointF centreOf(RadialMenuItem* item) const
    {
        const QRect g = item->geometry();
        return { g.x() + g.width() / 2.0, 600 - (g.y() + g.height() / 2.0) };
    }
    QStringList ids() const
    {
        QStringList list;
        for (const auto& item : controller.items())
            list << (item ? item->mentor()->id() : QString("gone"));
        return list;
    }
};

void expectOnSlot(const Menu& menu, RadialMenuItem* item, int slot)
{
    const RadialLayout layout = menu.controller.layout();
    const QPointF expected = pointOnRing(QPointF(300, 300), layout.ringRadius, layout.slotAngle(slot));
    const QPointF centre = menu.centreOf(item);
    EXPECT_NEAR(centre.x(), expected.x(), 1.01) << "slot " << slot;
    EXPECT_NEAR(centre.y(), expected.y(), 1.01) << "slot " << slot;
}

} // namespace

TEST(RadialMenu, OpensWithTheOtherCompanionsOnTheArc)
{
    Menu menu(4);
    menu.controller.activeMentor = menu.cached[2];
    menu.statuses = RadialMenuServices::StatusMap { { "owner-0", signalling::UserStatus::away } };
    menu.open();
    // Most recently used first, the shown companion left out, the 8-slot layout.
    EXPECT_EQ(menu.ids(), (QStringList { "m3", "m1", "m0" }));
    EXPECT_EQ(menu.controller.numberOfItems(), 8);
    for (int slot = 0; slot < 3; ++slot) {
        RadialMenuItem* item = menu.controller.items()[slot];
        EXPECT_EQ(item->size(), QSize(88, 88));
        expectOnSlot(menu, item, slot);
    }
    EXPECT_EQ(menu.controller.menuFrame(), QRectF(106, 106, 388, 388));
    // Only the companion whose owner's presence is known carries a badge, and it follows.
    RadialMenuItem* owned = menu.controller.items()[2];
    ASSERT_TRUE(owned->statusBadgeModel());
    EXPECT_EQ(owned->statusBadgeModel()->status(), signalling::UserStatus::away);
    EXPECT_FALSE(menu.controller.items()[0]->statusBadgeModel());
    menu.statuses = RadialMenuServices::StatusMap { { "owner-0", signalling::UserStatus::busy } };
    QCoreApplication::processEvents();
    EXPECT_EQ(owned->statusBadgeModel()->status(), signalling::UserStatus::busy);
}

TEST(RadialMenu, OpensOnlyWhenIdleWithOtherCompanions)
{
    Menu busy(3);
    busy.owner.current = Activity::talkingToMentor;
    busy.controller.show(true);
    EXPECT_EQ(busy.controller.status(), MenuStatus::hidden);

    Menu alone(1);
    alone.controller.activeMentor = alone.cached[0];
    alone.controller.show(true);
    EXPECT_EQ(alone.controller.status(), MenuStatus::hidden);
    EXPECT_TRUE(alone.controller.items().empty());

    Menu many(20);
    many.open();
    EXPECT_EQ(many.controller.items().size(), 12u);
    EXPECT_EQ(many.controller.items()[0]->size(), QSize(59, 59));
    EXPECT_EQ(many.controller.items()[0]->mentor()->id(), "m19");
}

TEST(RadialMenu, PointerLeavingDuringTheOpeningClosesIt)
{
    Menu menu(3);
    menu.controller.show(true);
    EXPECT_EQ(menu.controller.status(), MenuStatus::animating);
    menu.owner.hovering = false;
    // Requests during a transition are ignored.
    menu.controller.hide(true);
    // The opening ends, then the closing it starts.
    menu.settle();
    EXPECT_EQ(menu.controller.status(), MenuStatus::hidden);
    EXPECT_TRUE(menu.controller.items().empty());
}

TEST(RadialMenu, SelectingMovesTheBubblesBeforeItOneSlotOn)
{
    Menu menu(6);
    menu.controller.activeMentor = menu.cached[5];
    menu.open();
    EXPECT_EQ(menu.ids(), (QStringList { "m4", "m3", "m2", "m1", "m0" }));
    RadialMenuItem* chosen = menu.controller.items()[3];
    RadialMenuItem* last = menu.controller.items()[4];
    chosen->onSelect(chosen);
    EXPECT_EQ(menu.controller.status(), MenuStatus::animating);
    // Another click during the transition does nothing.
    last->onSelect(last);
    // The bubbles move along the arc while the pick flies to the centre; neither ends yet.
    menu.clock.advance(250);
    EXPECT_EQ(menu.controller.status(), MenuStatus::animating);
    EXPECT_TRUE(menu.owner.shown.isEmpty());
    // The pick is shown when its bubble has settled on the central avatar.
    menu.settle();
    EXPECT_EQ(menu.controller.status(), MenuStatus::visible);
    EXPECT_EQ(menu.owner.shown, QStringList { "m1" });
    EXPECT_EQ(menu.madeCurrent, QStringList { "m1" }) << "the pick is recorded as the current companion";
    EXPECT_EQ(menu.owner.madeForCurrent, 1);
    EXPECT_EQ(menu.ids(), (QStringList { "m99", "m4", "m3", "m2", "m0" }));
    for (int slot = 0; slot < 5; ++slot)
        expectOnSlot(menu, menu.controller.items()[slot], slot);
}

TEST(RadialMenu, DeletingClosesTheGap)
{
    Menu menu(4);
    menu.open();
    RadialMenuItem* first = menu.controller.items()[0];
    first->onDelete(first);
    EXPECT_EQ(menu.removed, QStringList { "m3" });
    EXPECT_EQ(menu.cancelled, QStringList { "m3" });
    // While the others move, a delete removes the stored companion but leaves the bubble.
    RadialMenuItem* second = menu.controller.items()[0];
    second->onDelete(second);
    EXPECT_EQ(menu.removed, (QStringList { "m3", "m2" }));
    EXPECT_EQ(menu.ids(), (QStringList { "m2", "m1", "m0" }));
    menu.settle();
    EXPECT_EQ(menu.controller.status(), MenuStatus::visible);
    for (int slot = 0; slot < 3; ++slot)
        expectOnSlot(menu, menu.controller.items()[slot], slot);

    // A companion that cannot be removed keeps its bubble.
    menu.removeFails = true;
    RadialMenuItem* kept = menu.controller.items()[2];
    kept->onDelete(kept);
    EXPECT_EQ(menu.ids(), (QStringList { "m2", "m1", "m0" }));
    // Deleting the last bubble only fades it.
    menu.removeFails = false;
    kept->onDelete(kept);
    EXPECT_EQ(menu.controller.status(), MenuStatus::visible);
    EXPECT_EQ(menu.ids(), (QStringList { "m2", "m1" }));
}

TEST(RadialMenu, DeleteButtonFollowsThePointer)
{
    auto* avatar = new QWidget;
    RadialMenuItem item(companion(1), std::nullopt, 72, avatar);
    item.resize(88, 88);
    item.updateHover(QPoint(44, 44));
    ASSERT_TRUE(item.deleteButton()->isVisibleTo(&item));
    // On the rim at the upper left, 21 points.
    EXPECT_EQ(item.deleteButton()->size(), QSize(21, 21));
    EXPECT_EQ(item.deleteButton()->geometry().center(), QPoint(19, 19));
    item.updateHover(item.deleteButton()->geometry().topLeft());
    EXPECT_TRUE(item.deleteButton()->isHovered());
    EXPECT_EQ(item.deleteButton()->palette()[1].red(), 255);
    // Off both: hidden.
    item.updateHover(QPoint(87, 2));
    EXPECT_FALSE(item.deleteButton()->isVisibleTo(&item));
}

// A companion still being prepared plays in its bubble from its first frames on, and its
// finished record replaces the one the bubble was made with.
TEST(RadialMenu, BubblesPlayTheirCompanionOnceItsFramesExist)
{
    QTemporaryDir caches;
    qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
    Menu menu(2);
    std::vector<QPointer<AvatarPlayerView>> players;
    menu.makeAvatar = [&](const MentorInfoRef&) {
        players.push_back(new AvatarPlayerView);
        return players.back().data();
    };
    menu.open();
    ASSERT_TRUE(menu.downloads);
    ASSERT_EQ(players.size(), 2u);
    RadialMenuItem* bubble = menu.controller.items()[0];
    AvatarPlayerView* player = players[0];
    EXPECT_FALSE(player->cache()) << "no frames yet: the placeholder";

    auto cache = AvatarCache::create(QStringLiteral("00000000000000000000000000000c01")).value();
    testing_support::writeLipSyncCache(cache->cacheURL, 2);
    cache = AvatarCache::create(QStringLiteral("00000000000000000000000000000c01")).value();
    ASSERT_TRUE(cache->isValid());
    using Stage = MentorDownloadManager::DownloadState::Stage;
    auto event = [](Stage stage, std::shared_ptr<AvatarCache> withCache = nullptr) {
        MentorDownloadManager::DownloadState state;
        state.stage = stage;
        state.cache = std::move(withCache);
        return state;
    };
    // Another companion's frames and a progress without frames change nothing.
    menu.downloads->downloadStateChanged(event(Stage::mentorCachePreparationPreviewReady, cache), companion(7), {});
    menu.downloads->downloadStateChanged(event(Stage::mentorCachePreparationProgress), bubble->mentor(), {});
    EXPECT_FALSE(player->cache());
    menu.downloads->downloadStateChanged(event(Stage::mentorCachePreparationPreviewReady, cache), bubble->mentor(), {});
    EXPECT_EQ(player->cache(), cache);
    EXPECT_FALSE(players[1]->cache());

    auto finished = std::make_shared<MentorInfo>(bubble->mentor()->details, cache, std::nullopt, false, std::nullopt);
    menu.downloads->downloadStateChanged(event(Stage::mentorProcessingFinished), finished, {});
    EXPECT_EQ(bubble->mentor(), finished);

    // The players stop, then go while their frames are still on disk (a player destroyed with
    // work queued on its clock thread is not safe yet): each has run what it had queued.
    for (const auto& view : players) {
        if (view) {
            view->pause();
            view->player().settle();
        }
    }
    QCoreApplication::processEvents();
    menu.controller.removeAllItems();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE_SOON(std::none_of(players.begin(), players.end(), [](const auto& player) { return bool(player); }));
}

TEST(Gallery, RadialMenu)
{
    Menu menu(4);
    menu.statuses = RadialMenuServices::StatusMap { { "owner-0", signalling::UserStatus::online } };
    menu.open();
    // The bubbles stand at their places: what the last frame posted (repaints, layouts) has run.
    QCoreApplication::processEvents();
    const QString directory
        = QStringLiteral(KALVO_GALLERY_DIR) + QStringLiteral("/window-views/") + QGuiApplication::platformName();
    QDir().mkpath(directory);
    const QImage image = menu.owner.container.grab().toImage();
    image.save(directory + QStringLiteral("/radial-menu.png"));
    // Each bubble's avatar sits on its slot of the arc; the central avatar in the middle.
    for (int slot = 0; slot < 4; ++slot) {
        const QPointF centre = pointOnRing(QPointF(300, 300), 146, menu.controller.layout().slotAngle(slot));
        EXPECT_EQ(image.pixelColor(int(centre.x()), int(600 - centre.y())), QColor(0x30, 0xd0, 0x70)) << slot;
    }
    EXPECT_EQ(image.pixelColor(300, 300), QColor(0x30, 0x70, 0xd0));
    EXPECT_EQ(image.pixelColor(300, 560), QColor(0x20, 0x20, 0x20));
    // The presence dot of the one companion whose owner is known: lower right of its bubble.
    RadialMenuItem* owned = menu.controller.items()[3];
    ASSERT_EQ(owned->mentor()->id(), "m0");
    const QPoint dot = owned->geometry().bottomRight() - QPoint(8 + 6, 8 + 6);
    EXPECT_EQ(image.pixelColor(dot), StatusBadge::color(signalling::UserStatus::online));
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_NE(image.pixelColor(menu.controller.items()[slot]->geometry().bottomRight() - QPoint(14, 14)),
            StatusBadge::color(signalling::UserStatus::online))
            << "no dot without a known presence";
}
