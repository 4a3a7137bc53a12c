#include "KalvoCompanion/shell/kit/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(WindowPlacement, centresInsideTheVisibleFrame)
{
    struct Case {
        QRect visible;
        QSize window;
        QPoint origin;
    };
    const Case cases[] = {
        // A secondary screen whose visible frame starts at x = 1440.
        { { 1440, 0, 1000, 800 }, { 400, 300 }, { 1740, 250 } },
        { { 0, 25, 1440, 875 }, { 1080, 800 }, { 180, 62 } },
        // A window larger than the screen hangs over both edges evenly.
        { { 0, 0, 800, 600 }, { 1000, 700 }, { -100, -50 } },
        { { -1920, 0, 1920, 1080 }, { 520, 440 }, { -1220, 320 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(centeredOrigin(c.visible, c.window), c.origin) << c.visible.x() << "," << c.window.width();
}

TEST(WindowPlacement, targetScreenIsMainUnlessTheWindowPrefersItsOwn)
{
    const auto screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 2);
    QScreen* main = screens[0];
    QScreen* side = screens[1];
    struct Case {
        bool prefersCurrent;
        QScreen* current;
        QScreen* main;
        QScreen* target;
    };
    const Case cases[] = {
        { false, side, main, main }, // moved to the main screen
        { false, main, main, nullptr }, // already there: stays where the user put it
        { true, side, main, nullptr }, // the 3D display window keeps its screen
        { false, side, nullptr, nullptr }, // no main screen: nothing moves
        { true, nullptr, main, nullptr },
    };
    for (const auto& c : cases)
        EXPECT_EQ(placementTarget(c.prefersCurrent, c.current, c.main), c.target);
}

TEST(WindowPlacement, screensAreFoundByOutputName)
{
    const auto screens = QGuiApplication::screens();
    EXPECT_EQ(screenNamed("Side", screens), screens[1]);
    EXPECT_EQ(screenNamed("HDMI-1", screens), nullptr);
    EXPECT_EQ(screenNamed("", screens), nullptr);
}

TEST(WindowPlacement, levelsAboveNormalStayOnTop)
{
    EXPECT_FALSE(windowFlagsForLevel(WindowLevel::normal).testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(windowFlagsForLevel(WindowLevel::floating).testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(windowFlagsForLevel(WindowLevel::status).testFlag(Qt::WindowStaysOnTopHint));
}

} // namespace
} // namespace kalvo
