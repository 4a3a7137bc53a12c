/*
 * Tests the companion window's title bar and the dynamic island's click-through on real widgets.
 * The title bar tests drive the buttons through published activities and replaceable callbacks,
 * with a fake window controller counting what gets closed. The island test needs X11: it lays a
 * press-counting window under the island, sends clicks through the X server with xdotool, and
 * reads from that window which of them got past the island.
 */
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DynamicIslandWindowController.h"
#include "KalvoCompanion/window/views/IslandGeometry.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"
#include "testing/WaitChecks.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;
using Activity = MentorViewController::Activity;

namespace {

// A window that counts the presses it gets and keeps where they were.
class PressCounter : public QWidget {
public:
    int presses = 0;
    QList<QPoint> pressedAt;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        ++presses;
        pressedAt << event->globalPosition().toPoint();
    }
};

// Sends a left click through the X server instead of posting a Qt event, so the server picks the
// receiving window by its input shape. execute() blocks until xdotool has exited, which keeps
// successive clicks in order.
void xdotoolClick(const QPoint& global)
{
    QProcess::execute(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
            QStringLiteral("click"), QStringLiteral("1") });
}

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// A stand-in for the companion window's controller with its close veto.
struct FakeWindowController {
    // Left empty it means no veto; returning false keeps the window open.
    std::function<bool(FakeWindowController&)> onShouldClose;
    int closes = 0;
    void close() { ++closes; }
};

// Makes configureButton public, so that a test can hand it a symbol name of its own.
class TestTitleBar : public MentorWindowTitleBar {
public:
    using MentorWindowTitleBar::configureButton;
};

} // namespace

TEST(TitleBar, CloseFollowsTheActivity)
{
    MentorWindowTitleBar bar;
    EXPECT_EQ(bar.sizeHint(), QSize(88, 64));
    EXPECT_EQ(bar.closeButton()->geometry(), QRect(8, 0, 24, 32));
    EXPECT_EQ(bar.maximizeButton()->geometry(), QRect(56, 0, 24, 32));
    EXPECT_TRUE(bar.closeButton()->isEnabled());
    platform::Published<Activity> activity { Activity::talkingToMentor };
    bar.bind(activity);
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar.closeButton()->isEnabled());
    // Passes through the busy activities and ends with idle, so the close button is seen to come
    // back as well as go.
    for (Activity value : { Activity::idle, Activity::initiatingCall, Activity::preparingCall, Activity::talkingToUser,
             Activity::finishingCall, Activity::idle }) {
        activity = value;
        QCoreApplication::processEvents();
        EXPECT_EQ(bar.closeButton()->isEnabled(), value == Activity::idle) << int(value);
        EXPECT_TRUE(bar.minimizeButton()->isEnabled());
        EXPECT_TRUE(bar.maximizeButton()->isEnabled());
    }
    // A new binding replaces the old one.
    platform::Published<Activity> other { Activity::idle };
    bar.bind(other);
    // The bar would disable its close button here if it still listened to the first publisher; the
    // second one stays idle.
    activity = Activity::talkingToUser;
    QCoreApplication::processEvents();
    EXPECT_TRUE(bar.closeButton()->isEnabled());
}

TEST(TitleBar, ButtonsActOnTheCompanionWindow)
{
    MentorWindowTitleBar bar;
    FakeWindowController controller;
    // Captured by reference below, so one callback serves the case without a controller and the
    // later ones with it.
    FakeWindowController* current = nullptr;
    bar.closeCompanionWindow = [&] { closeWindowController(current); };
    bar.closeButton()->click(); // no window controller: nothing
    current = &controller;
    controller.onShouldClose = [](FakeWindowController&) { return false; };
    bar.closeButton()->click();
    EXPECT_EQ(controller.closes, 0);
    controller.onShouldClose = nullptr;
    bar.closeButton()->click();
    EXPECT_EQ(controller.closes, 1);

    // One list for both callbacks records their order: the mode has to be switched before the
    // resize.
    QStringList steps;
    QSizeF resizedTo;
    bar.toggleWindowMode = [&] { steps << "toggle"; };
    bar.resizeWindow = [&](const QSizeF& size) {
        steps << "resize";
        resizedTo = size;
    };
    bar.maximizeButton()->click();
    EXPECT_EQ(steps, (QStringList { "toggle", "resize" }));
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(resizedTo, windowgeometry::largest16by9(screen->availableGeometry().size()));

    TestTitleBar unknown;
    unknown.configureButton(unknown.closeButton(), "no.such.symbol", &MentorWindowTitleBar::onClose);
    EXPECT_FALSE(unknown.closeButton()->image());
}

TEST(DynamicIslandWindow, ClicksOutsideTheIslandReachTheWindowBelow)
{
    if (!onX11())
        GTEST_SKIP() << "needs an X server";
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect geometry = screen->geometry();
    PressCounter below;
    below.setWindowFlags(Qt::FramelessWindowHint);
    // A strip 300 pixels high along the top edge. It is shown and exposed before the island
    // exists, and both clicks beside the island, at y 150, land in it.
    below.setGeometry(geometry.x(), geometry.y(), geometry.width(), 300);
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

    CompanionButtonsController buttons;
    CompanionNavigationController navigation;
    DynamicIslandWindowController island(screen, navigation, buttons, { 10, 10, 600000, 1000 });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(island.window()));
    ASSERT_EQ_SOON(island.vm()->status(), DynamicIslandViewModel::Status::opened);
    // The opening animation has ended: the island's (input) shape is the opened one.
    namespace ig = islandgeometry;
    const QRect opened = ig::shapeRectInWindow(
        ig::IslandStatus::opened, island.vm()->deviceNotchRect(), island.view()->size(), island.view()->scale())
                             .toAlignedRect();
    // The status may already read opened while the shape is still growing, so the shape is waited
    // for on its own.
    ASSERT_TRUE_SOON(island.view()->currentShapeRect().toAlignedRect() == opened);
    // The notch area sits centred on the top edge (model space is y-up).
    const QRectF notch = island.vm()->deviceNotchRect();
    EXPECT_EQ(notch.size(), QSizeF(150, 28));
    EXPECT_DOUBLE_EQ(notch.center().x(), QRectF(geometry).center().x());
    // With y pointing up, top() is the lower edge, so adding the height gives the upper one.
    EXPECT_DOUBLE_EQ(notch.top() + notch.height(), geometry.height());

    xdotoolClick(geometry.topLeft() + QPoint(40, 150));
    ASSERT_EQ_SOON(below.presses, 1);
    // On the island the click does not get through. X hands the program its events in order: once
    // a click beside the island, sent after it, has reached the window below, it has had its turn.
    const QPoint onTheIsland(geometry.center().x(), geometry.top() + 5);
    // Twenty pixels right of the first click, so that its position tells the two apart in
    // pressedAt.
    const QPoint beside = geometry.topLeft() + QPoint(60, 150);
    xdotoolClick(onTheIsland);
    xdotoolClick(beside);
    ASSERT_TRUE_SOON(below.pressedAt.contains(beside));
    // The first click plus the one beside the island; a click leaking through would make it three.
    EXPECT_EQ(below.presses, 2);
    EXPECT_FALSE(below.pressedAt.contains(onTheIsland));
    QCursor::setPos(geometry.bottomLeft() + QPoint(5, -5));
}
