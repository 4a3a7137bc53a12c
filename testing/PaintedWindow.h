#pragma once

// A plain window of the test process over an area of the test X server, filled with one colour:
// something known for screen captures to find.
#include <QColor>
#include <QPalette>
#include <QRect>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

inline std::unique_ptr<QWidget> paintedWindow(const QRect& area, const QColor& colour)
{
    auto window = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, colour);
    window->setPalette(palette);
    window->setGeometry(area);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTest::qWait(100);
    return window;
}

} // namespace testing_support
