// The companion window's modes and layouts on the test X server: compact and expanded with their
// window attributes, on the screen and back to where it was, and the gallery of the three layouts.
#include "CompanionWindowTestSupport.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/MainMenu.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/window/CompanionWindow.h"
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "testing/WaitChecks.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using namespace std::chrono_literals;
using Activity = MentorViewController::Activity;

TEST(CompanionWindowModes, ExpandAndCompactRestyleResizeAndComeBackToTheSameOrigin)
{
    ShownWindow shown;
    QWidget* window = shown.window;
    LiveMentorContentView* content = shown.content;
    EXPECT_EQ(window->size(), QSize(420, 420));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->minimumSize(), QSize(420, 420));
    if (onX11()) {
        EXPECT_TRUE(waitUntil([&] { return aspectHint(window) == QSize(1, 1); }));
    }
    ASSERT_NE(content->containerInfoView(), nullptr);
    EXPECT_EQ(content->playerContainerView()->geometry(), QRect(110, 110, 200, 200));
    if (onX11() && !CompanionWindow::hasCompositor()) {
        // Without a compositor the window is cut to the circle and the panel box.
        EXPECT_TRUE(window->mask().contains(QPoint(210, 210)));
        EXPECT_TRUE(window->mask().contains(QPoint(50, 400)));
        EXPECT_FALSE(window->mask().contains(QPoint(112, 112)));
        EXPECT_FALSE(window->mask().contains(QPoint(5, 5)));
    }
    EXPECT_EQ(content->containerInfoView()->geometry(), QRect(40, 314, 340, 102));

    // A double click on the avatar expands the window.
    QWidget* view = shown.viewController->view();
    const QPoint avatar(210, 210);
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPointF(avatar), QPointF(view->mapToGlobal(avatar)),
        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &doubleClick);
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::expanded);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && window->size() == expandedSize(); }));
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->minimumSize(), QSize(800, 450));
    if (onX11()) {
        EXPECT_TRUE(waitUntil([&] { return aspectHint(window) == QSize(16, 9); }));
    }
    EXPECT_EQ(content->windowPosition(), QPointF(100, 100));
    EXPECT_TRUE(window->mask().isEmpty());
    EXPECT_EQ(content->containerInfoView(), nullptr);
    ASSERT_NE(content->captionBar(), nullptr);
    EXPECT_EQ(content->captionBar()->geometry(), QRect(0, content->height() - 100, content->width(), 100));
    EXPECT_EQ(content->playerContainerView()->geometry(), content->rect());
    ASSERT_NE(content->modeButton(), nullptr);
    EXPECT_EQ(content->modeButton()->geometry().topRight(), QPoint(content->width() - 25 - 1, 30));
    EXPECT_EQ(shown.viewController->downloads().progressIndicator().mode.value(), ProgressIndicatorMode::compact());
    EXPECT_FALSE(shown.controller->titleBarHost()->isVisible());

    // Escape returns to compact, where the window was before.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &escape);
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::compact);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && window->size() == QSize(420, 420); }));
    EXPECT_TRUE(waitUntil([&] { return window->pos() == QPoint(100, 100); }));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(shown.viewController->downloads().progressIndicator().mode.value(), ProgressIndicatorMode::expanded());
    // Escape in compact mode is left to the window.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &again);
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::compact);

    // The title bar's maximise ends expanded at the expanded size.
    shown.controller->titleBar()->onMaximize();
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::expanded);
    ASSERT_TRUE(waitUntil([&] { return window->size() == expandedSize(); }));

    // The 3D display keeps the window as it is; toggling from there goes to compact.
    content->windowDisplayMode = WindowMode::external;
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(content->captionBar(), nullptr);
    content->toggleWindowMode();
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::compact);
    EXPECT_TRUE(waitUntil([&] { return window->size() == QSize(420, 420); }));
}

// The program's menu bar joins the window when it shows decorated; back in compact mode the
// window looks exactly as it did before it was expanded.
// Where the X server has the window: its content's place on the screen, however the window
// manager framed it (xwininfo's absolute position), and its frame where the manager says how far
// that reaches (_NET_FRAME_EXTENTS).
struct Placed {
    QRect content;
    QRect frame;
};
std::optional<Placed> placedOnScreen(QWidget* window)
{
    // The native window changes with the window's flags: ask the current one.
    if (!window->windowHandle())
        return std::nullopt;
    const QString id = QString::number(window->windowHandle()->winId());
    auto run = [](const QString& program, const QStringList& arguments) {
        QProcess tool;
        tool.start(program, arguments);
        tool.waitForFinished(10000);
        return QString::fromLocal8Bit(tool.readAllStandardOutput());
    };
    const QString info = run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), id });
    auto value = [&](const char* label) {
        const auto match = QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)")).match(info);
        return match.hasMatch() ? std::optional<int>(match.captured(1).toInt()) : std::nullopt;
    };
    const auto x = value("Absolute upper-left X"), y = value("Absolute upper-left Y");
    const auto width = value("Width"), height = value("Height");
    if (!x || !y || !width || !height)
        return std::nullopt;
    Placed placed { QRect(*x, *y, *width, *height), QRect(*x, *y, *width, *height) };
    // Left, right, top, bottom.
    const auto extents
        = QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"))
              .match(run(QStringLiteral("xprop"), { QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS") }));
    if (extents.hasMatch())
        placed.frame = placed.content.marginsAdded(QMargins(extents.captured(1).toInt(), extents.captured(3).toInt(),
            extents.captured(2).toInt(), extents.captured(4).toInt()));
    return placed;
}

// Expanded, the content keeps its 16:9 and the window lies, frame included, within the screen's
// work area, however the window manager frames and places it; compact again, it is where it was.
// Also run under openbox (window_stacking_tests), which holds the content to its aspect, and under
// weston's XWayland (wayland_session_tests), whose manager places a window itself as it is shown
// and frames it without saying how.
TEST(CompanionWindowModes, TheExpandedWindowLiesOnTheScreenAndCompactComesBackWhereItWas)
{
    if (!onX11())
        GTEST_SKIP() << "needs an X server";
    ShownWindow shown(QPoint(750, 330));
    QWidget* window = shown.window;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    std::optional<Placed> placed;
    ASSERT_TRUE(waitUntil(
        [&] { return (placed = placedOnScreen(window)) && placed->content.topLeft() == QPoint(750, 330); }, 10s))
        << "the compact window is not where it was put";

    shown.content->toggleWindowMode();
    auto shown_ = [&](const QRect& rect) {
        return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x"
            + std::to_string(rect.height());
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            placed = placedOnScreen(window);
            return placed && placed->content.width() > 800
                && placed->content.width() * 9 == placed->content.height() * 16 && area.contains(placed->frame);
        },
        10s))
        << "expanded, the content is at " << (placed ? shown_(placed->content) : "?") << ", the frame at "
        << (placed ? shown_(placed->frame) : "?") << ", the work area " << shown_(area);

    shown.content->toggleWindowMode();
    EXPECT_TRUE(waitUntil(
        [&] { return (placed = placedOnScreen(window)) && placed->content == QRect(750, 330, 420, 420); }, 10s))
        << "compact again at " << (placed ? shown_(placed->content) : "?");
}

TEST(CompanionWindowModes, CompactAfterExpandingLooksAsBefore)
{
    AppDelegate delegate({}, UserDefaultsHandler::shared());
    MainMenu menu(
        delegate, [] { return true; }, [] {});
    menu.installInWindows();
    ShownWindow shown;
    QWidget* window = shown.window;
    LiveMentorContentView* content = shown.content;
    QCursor::setPos(window->geometry().bottomRight() + QPoint(300, 300));
    auto settled = [&] {
        return window->size() == QSize(420, 420) && window->pos() == QPoint(100, 100)
            && content->mapTo(window, QPoint(0, 0)) == QPoint(0, 0) && !content->isHoveringOverRelevantView()
            && content->containerInfoView() && content->containerInfoView()->isHidden()
            && shown.controller->titleBarHost()->isHidden();
    };
    ASSERT_TRUE_SOON(settled());
    ASSERT_EQ(window->layout()->menuBar(), nullptr) << "no menu bar in the frameless window";
    const QImage before = shoot(window, QStringLiteral("compact-before-expanding"));

    content->toggleWindowMode();
    ASSERT_TRUE_SOON(window->size() == expandedSize() && window->isVisible());
    ASSERT_TRUE_SOON(window->layout()->menuBar() && window->layout()->menuBar()->isVisible());
    content->toggleWindowMode();
    ASSERT_TRUE_SOON(settled() && window->isVisible());
    EXPECT_EQ(content->geometry(), window->rect());
    EXPECT_EQ(content->containerInfoView()->geometry(), QRect(40, 314, 340, 102)) << "the panel box where it was";
    const QImage after = shoot(window, QStringLiteral("compact-after-expanding"));
    ASSERT_EQ(after.size(), before.size());
    int differing = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            differing += before.pixel(x, y) != after.pixel(x, y);
    EXPECT_EQ(differing, 0) << "pixels differ after expanding and collapsing";

    // Expanded again, the menu bar is back above the companion.
    content->toggleWindowMode();
    ASSERT_TRUE_SOON(window->size() == expandedSize());
    ASSERT_TRUE_SOON(window->layout()->menuBar()->isVisible());
    EXPECT_EQ(content->mapTo(window, QPoint(0, 0)).y(), window->layout()->menuBar()->height());
}

TEST(CompanionWindowModes, GalleryOfTheThreeLayouts)
{
    ShownWindow shown;
    LiveMentorContentView* content = shown.content;
    QWidget* window = shown.window;
    // A companion with frames, a job title and an owner (so with the verified badge).
    auto cache = AvatarCache::create(QStringLiteral("00000000000000000000000000000c01")).value();
    testing_support::writeLipSyncCache(cache->cacheURL, 4);
    cache = AvatarCache::create(QStringLiteral("00000000000000000000000000000c01")).value();
    cache->preparationState = AvatarCache::PreparationState::finished;
    Mentor details;
    details.mentorId = QStringLiteral("m-g");
    details.firstName = QStringLiteral("Ada");
    details.lastName = QStringLiteral("Lovelace");
    details.jobTitle = QStringLiteral("Mathematician");
    details.userId = QStringLiteral("u-ada");
    // The window follows the current companion.
    MentorAPIManager::shared().currentMentor
        = std::make_shared<MentorInfo>(details, cache, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        return shown.viewController->mentor() && shown.viewController->mentor()->id() == "m-g"
            && !shown.viewController->companions().isMentorChangeAnimationInProgress
            && content->playerView().player().state().currentFrameIndex >= 1;
    }));

    // Compact, hovered: the circle, the panel under it and the title bar at the top left.
    content->updateHover(QPoint(210, 210));
    ASSERT_TRUE(waitUntil([&] { return Animator::alpha(content->containerInfoView()) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return Animator::alpha(shown.controller->titleBarHost()) == 1; }));
    const QImage compact = shoot(window, QStringLiteral("compact"));
    EXPECT_EQ(compact.pixelColor(3, 3).alpha(), 0) << "the corners are transparent";
    EXPECT_EQ(compact.pixelColor(415, 200).alpha(), 0);
    EXPECT_GT(share(compact, QRect(170, 170, 80, 80), [](QColor c) { return c.alpha() == 255; }), 0.99)
        << "the avatar fills its circle";
    EXPECT_EQ(compact.pixelColor(112, 112).alpha(), 0) << "outside the circle, inside its square";
    const QRect panel(40, 314, 340, 102);
    EXPECT_GT(share(compact, panel.adjusted(20, 10, -20, -10), [](QColor c) { return c.alpha() == 255; }), 0.95);
    EXPECT_GT(share(compact, panel, isWhite), 0.005) << "the panel's name and buttons";
    EXPECT_GT(share(compact, QRect(28, 32, 88, 32), isWhite), 0.02) << "the title bar's buttons";

    // Expanded: the avatar everywhere, the logo and mode button at the top, the caption bar below.
    content->toggleWindowMode();
    ASSERT_TRUE(waitUntil([&] { return window->size() == expandedSize(); }));
    ASSERT_TRUE(waitUntil([&] { return content->captionBar() && Animator::alpha(content->captionBar()) == 1; }));
    // The caption bar's rows are laid out by posted events: the picture waits for them.
    ASSERT_TRUE(waitUntil([&] {
        const QLabel* name = content->bottomOverlayTitleLabel();
        return name && name->text() == "Ada Lovelace" && name->mapTo(content->captionBar(), QPoint(0, 0)).y() > 0
            && content->modeButton() && content->logoView() && content->playerView().size() == content->size();
    }));
    const QImage expanded = shoot(window, QStringLiteral("expanded"));
    QWidget* bar = content->captionBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(waitUntil([&] { return content->bottomOverlayTitleLabel()->text() == "Ada Lovelace"; }))
        << content->bottomOverlayTitleLabel()->text().toStdString();
    EXPECT_TRUE(content->bottomOverlayBadgeView()->isVisible());
    // With a job title the names start 20 below the bar's top, 20 in from its left.
    const QRect title(
        content->bottomOverlayTitleLabel()->mapTo(content, QPoint(0, 0)), content->bottomOverlayTitleLabel()->size());
    EXPECT_NEAR(title.top(), bar->y() + 20, 3);
    EXPECT_NEAR(title.left(), 20, 8);
    EXPECT_GT(share(expanded, title, isWhite), 0.05) << "the name";
    EXPECT_GT(share(expanded, QRect(bar->width() / 2 - 170, bar->y(), 340, 100), isWhite), 0.01) << "the buttons";
    const QRect modeButton = content->modeButton()->geometry();
    EXPECT_GT(share(expanded, modeButton, isWhite), 0.1) << "the mode button's symbol";
    EXPECT_GT(share(expanded, QRect(45, 20, 200, 50), isWhite), 0.05) << "the logo";
    EXPECT_EQ(expanded.pixelColor(5, 5).alpha(), 255);

    // External: only the avatar.
    QPointer<QWidget> expandedBar = content->captionBar();
    QPointer<QWidget> expandedModeButton = content->modeButton();
    content->windowDisplayMode = WindowMode::external;
    // The expanded parts go (deleted later: the wait lets deferred deletions run).
    ASSERT_TRUE_SOON(!expandedBar && !expandedModeButton);
    const QImage external = shoot(window, QStringLiteral("external"));
    EXPECT_EQ(content->captionBar(), nullptr);
    EXPECT_EQ(content->modeButton(), nullptr);
    EXPECT_EQ(share(external, modeButton, isWhite), 0) << "no mode button";
    MentorAPIManager::shared().currentMentor = nullptr;
}

} // namespace
