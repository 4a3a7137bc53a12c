// What the stacking guard tells the window manager about each window the program shows while one
// of its windows floats (the window manager itself is the program tests' business).
#include "platform/ui/WindowStacking.h"
#include "testing/WaitChecks.h"

#include <QDialog>
#include <QMessageBox>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace platform {
namespace {

bool isRaised(const QWidget& window)
{
    return window.windowHandle() && (window.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
}

TEST(WindowStackingTest, WhatOpensWhileAWindowFloatsGoesAboveItUntilNothingFloats)
{
    WindowStacking::install();
    QWidget floating(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    floating.setGeometry(100, 100, 300, 300);
    floating.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&floating));

    // A dialog of no window belongs to the floating one.
    QDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowHandle()->transientParent(), floating.windowHandle());
    EXPECT_FALSE(isRaised(dialog));
    // An alert anchored on a window that is never shown belongs to the shown window up the chain.
    auto* anchor = new QWidget(&floating, Qt::Tool);
    auto* alert = new QMessageBox(anchor);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    EXPECT_EQ(alert->windowHandle()->transientParent(), floating.windowHandle());
    // A window of its own floats with it; one that picks its level itself is left alone.
    QWidget settings;
    settings.show();
    EXPECT_TRUE(isRaised(settings));
    QWidget ownLevel;
    WindowStacking::setManagesOwnLevel(&ownLevel);
    ownLevel.show();
    EXPECT_FALSE(isRaised(ownLevel));

    // Once nothing of the program's floats, the raised window is a window like any other.
    alert->close();
    floating.hide();
    ASSERT_TRUE_SOON(!isRaised(settings));
    QWidget later;
    later.show();
    EXPECT_FALSE(isRaised(later));
}

// A process showing windows for another one (its floating window unknown to the guard but by id):
// they go above that window until it floats no more.
TEST(WindowStackingTest, WhatAProcessShowsForAnotherGoesAboveThatOnesFloatingWindow)
{
    WindowStacking::install();
    QWindow other;
    other.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    other.setGeometry(100, 100, 300, 300);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    WindowStacking::setForeignFloatingWindow(other.winId());
    {
        QDialog dialog;
        dialog.show();
        ASSERT_TRUE(dialog.windowHandle()->transientParent());
        EXPECT_EQ(dialog.windowHandle()->transientParent()->winId(), other.winId());
    }
    QWidget window;
    window.show();
    EXPECT_TRUE(isRaised(window));

    // Shown windows follow at once.
    WindowStacking::setForeignFloatingWindow(0);
    EXPECT_FALSE(isRaised(window));
    WindowStacking::setForeignFloatingWindow(other.winId());
    EXPECT_TRUE(isRaised(window));
    WindowStacking::setForeignFloatingWindow(0);
}

} // namespace
} // namespace platform
