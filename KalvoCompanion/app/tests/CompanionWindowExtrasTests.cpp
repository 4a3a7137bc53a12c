// The program's companion window with its radial menu, island and hot keys, driven by real
// pointer and key events through XTEST (xdotool).
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/app/ProgramWindowFactory.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/views/DynamicIslandWindowController.h"
#include "testing/WaitChecks.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace kalvo;
using MenuStatus = RadialMenuController::Status;

void xdotool(const QStringList& arguments)
{
    QProcess::execute(QStringLiteral("xdotool"), arguments);
}

void pointAt(const QPoint& global)
{
    xdotool({ QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()) });
}

MentorInfoRef companion(const QString& id)
{
    Mentor details;
    details.mentorId = id;
    details.firstName = id;
    return std::make_shared<MentorInfo>(details);
}

QString currentId()
{
    const MentorInfoRef current = MentorAPIManager::shared().currentMentor.value();
    return current ? current->id() : QString();
}

TEST(CompanionWindowExtras, TheProgramsWindowOpensTheRadialMenuOverTheAvatarAndTakesTheHotKeysAndTheIsland)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs X11";
    QTemporaryDir caches;
    qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
    auto& store = MentorAPIManager::shared();
    store.cachedMentors = MentorInfoList { companion("m-1"), companion("m-2"), companion("m-3") };
    store.currentMentor = store.cachedMentors.value()[0];

    ProgramWindowFactory factory({});
    auto made = factory.instantiateController(QString::fromLatin1(WindowFactory::mentorWindowControllerIdentifier));
    auto* windowController = dynamic_cast<CompanionWindowController*>(made.get());
    ASSERT_NE(windowController, nullptr);
    CompanionWindowExtras* extras = factory.companionWindowExtras();
    ASSERT_NE(extras, nullptr);
    EXPECT_TRUE(extras->hotKeyFailures().empty());
    EXPECT_EQ(extras->hotKeys().registeredNames().size(), 13);
    auto* controller = static_cast<LiveMentorViewController*>(windowController->mentorViewController());
    auto* content = static_cast<LiveMentorContentView*>(controller->contentView());
    ASSERT_TRUE_SOON(controller->mentor() && controller->mentor()->id() == "m-1");

    QWidget* window = windowController->window();
    pointAt({ 5, 5 });
    window->move(200, 200);
    window->show();
    ASSERT_TRUE_SOON(window->isVisible() && content->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    // Over the avatar the other two companions come out on the 8-slot arc.
    const QPoint avatarCentre
        = content->playerContainerView()->mapToGlobal(content->playerContainerView()->rect().center());
    pointAt(avatarCentre);
    RadialMenuController& menu = extras->radialMenu();
    ASSERT_EQ_WITHIN(menu.status(), MenuStatus::visible, 5000);
    ASSERT_EQ(menu.items().size(), 2u);
    EXPECT_EQ(menu.numberOfItems(), 8);
    const QPointF centre(content->width() / 2.0, content->height() / 2.0);
    for (size_t slot = 0; slot < 2; ++slot) {
        RadialMenuItem* bubble = menu.items()[slot];
        EXPECT_NE(bubble->mentor()->id(), "m-1") << "the shown companion is no bubble";
        EXPECT_EQ(bubble->size(), QSize(88, 88));
        // y grows downwards on screen: the angle is measured with y flipped.
        const QPointF offset = QRectF(bubble->geometry()).center() - centre;
        EXPECT_NEAR(std::hypot(offset.x(), offset.y()), 146, 1);
        EXPECT_NEAR(
            std::fmod(std::atan2(-offset.y(), offset.x()) * 180 / M_PI + 360, 360), 204 - 32.571 * qreal(slot), 0.5);
    }

    // Companions are not switched under the open menu. The mute key behind it runs after it (X
    // delivers the presses in order): once the microphone is muted the step has had its turn.
    xdotool({ QStringLiteral("key"), QStringLiteral("alt+super+Right") });
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+super+space") });
    ASSERT_TRUE_SOON(windowController->buttons()->isMuteSelected.value());
    EXPECT_EQ(currentId(), "m-1");
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+super+space") });
    ASSERT_TRUE_SOON(!windowController->buttons()->isMuteSelected.value());

    // A click on a bubble makes its companion the shown one; the one shown before heads the arc.
    RadialMenuItem* picked = menu.items()[1];
    const QString pickedId = picked->mentor()->id();
    pointAt(picked->mapToGlobal(picked->rect().center()));
    ASSERT_TRUE_SOON(picked->underMouse());
    xdotool({ QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_EQ_WITHIN(currentId(), pickedId, 5000);
    ASSERT_TRUE_SOON(controller->mentor() && controller->mentor()->id() == pickedId);
    ASSERT_EQ_WITHIN(menu.status(), MenuStatus::visible, 5000);
    ASSERT_FALSE(menu.items().empty());
    EXPECT_EQ(menu.items()[0]->mentor()->id(), "m-1");

    // Leaving the window closes the menu; then the keys switch companions again.
    pointAt({ 5, 5 });
    ASSERT_EQ_WITHIN(menu.status(), MenuStatus::hidden, 5000);
    // The next one in the stored order, which the menu's pick has changed.
    QStringList ids;
    for (const MentorInfoRef& cached : store.cachedMentors.value())
        ids << cached->id();
    ASSERT_EQ(ids.size(), 3);
    const QString next = ids[(ids.indexOf(pickedId) + 1) % 3];
    xdotool({ QStringLiteral("key"), QStringLiteral("alt+super+Right") });
    ASSERT_EQ_WITHIN(currentId(), next, 5000);

    // The island gets the window's panel controllers; a companion key keeps it open 3 s more.
    auto island = factory.makeDynamicIslandWindowController(QGuiApplication::primaryScreen(), nullptr, nullptr);
    ASSERT_NE(island, nullptr);
    auto* islandController = static_cast<DynamicIslandWindowController*>(island.get());
    ASSERT_EQ_SOON(islandController->vm()->status(), DynamicIslandViewModel::Status::opened);
    auto islandShows = [&] {
        const MentorInfoRef shown = islandController->vm()->currentMentor();
        return shown ? shown->id() : QString();
    };
    EXPECT_EQ(islandShows(), next) << "the store's companion at creation";
    EXPECT_EQ(islandController->view()->accessibleName(), next);
    // Once its close is well under way, the key puts it off again.
    ASSERT_TRUE_SOON(islandController->vm()->pendingCloseMs().value_or(0) > 0
        && islandController->vm()->pendingCloseMs().value_or(0) < 2000);
    xdotool({ QStringLiteral("key"), QStringLiteral("alt+super+Left") });
    ASSERT_TRUE_SOON(islandController->vm()->pendingCloseMs().value_or(0) > 2500);
    ASSERT_EQ_SOON(islandShows(), pickedId);
    EXPECT_EQ(islandController->view()->accessibleName(), pickedId);
    // The mute key reaches the window's buttons and the island.
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+super+space") });
    ASSERT_TRUE_SOON(windowController->buttons()->isMuteSelected.value());
    ASSERT_TRUE_SOON(islandController->vm()->isMuteSelected());

    island.reset();
    made.reset();
    store.currentMentor = nullptr;
    store.cachedMentors = MentorInfoList {};
}

} // namespace
