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

#include <vector>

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
    WindowStacking::setFloatingLead(&floating);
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
    // A window of its own floats with it; another lead picks its level itself.
    QWidget settings;
    settings.show();
    EXPECT_TRUE(isRaised(settings));
    QWidget ownLevel;
    WindowStacking::setFloatingLead(&ownLevel);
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

// A window that floats by its own flags (a writer's window) keeps its level and lifts nothing;
// the lead that stops floating lets what it lifted go, and lifts what is open when it floats again,
// announcing each change to another process of the program.
TEST(WindowStackingTest, OnlyTheLeadLiftsWhatIsOpenWhileItFloatsAndItsChangesAreAnnounced)
{
    WindowStacking::install();
    std::vector<WId> announced;
    const auto connection = QObject::connect(WindowStacking::instance(), &WindowStacking::floatingWindowChanged,
        [&](WId window) { announced.push_back(window); });
    QWidget writer(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    writer.setGeometry(500, 100, 200, 200);
    writer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&writer));
    QWidget settings;
    settings.show();
    EXPECT_FALSE(isRaised(settings)) << "a window floating by its flags alone lifted another";
    EXPECT_EQ(WindowStacking::floatingWindowId(), WId(0));

    QWidget lead(nullptr, Qt::Window | Qt::FramelessWindowHint);
    WindowStacking::setFloatingLead(&lead);
    lead.setGeometry(100, 100, 300, 300);
    lead.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&lead));
    EXPECT_FALSE(isRaised(settings));
    // The lead floats: what is open goes over it once it is on the screen, and it is announced.
    lead.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    lead.show();
    ASSERT_TRUE_SOON(isRaised(settings));
    ASSERT_TRUE_SOON(!announced.empty() && announced.back() == lead.windowHandle()->winId());
    // It stops floating: the window takes its own level back, and another process hears of it.
    lead.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    lead.show();
    ASSERT_TRUE_SOON(!isRaised(settings));
    ASSERT_TRUE_SOON(announced.back() == WId(0));
    // Floating again, then closed.
    lead.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    lead.show();
    ASSERT_TRUE_SOON(isRaised(settings));
    lead.close();
    ASSERT_TRUE_SOON(!isRaised(settings));
    ASSERT_TRUE_SOON(announced.back() == WId(0));
    QObject::disconnect(connection);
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
