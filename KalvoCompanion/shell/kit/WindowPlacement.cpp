/*
 * Turns a requested stacking level into Qt window flags and works out which screen a window
 * belongs on and at what origin. No state is kept between calls: applyWindowLevel changes the
 * window itself, while the placement helpers just return an answer, so moving the window is left
 * to the caller.
 */
#include "WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kalvo {

Qt::WindowFlags windowFlagsForLevel(WindowLevel level)
{
    switch (level) {
    case WindowLevel::normal:
        return {};
    case WindowLevel::floating:
    case WindowLevel::status:
        return Qt::WindowStaysOnTopHint;
    }
    return {};
}

void applyWindowLevel(QWidget* window, WindowLevel level)
{
    if (!window)
        return;
    Qt::WindowFlags flags = window->windowFlags();
    // Both hints are cleared first; or-ing alone would leave a floating window on top after it
    // goes back to normal.
    flags &= ~(Qt::WindowStaysOnTopHint | Qt::WindowStaysOnBottomHint);
    flags |= windowFlagsForLevel(level);
    if (flags != window->windowFlags()) {
        // Changing flags hides a shown window; put it back as it was.
        const bool wasVisible = window->isVisible();
        window->setWindowFlags(flags);
        if (wasVisible)
            window->show();
    }
}

// A frame at x 100, 1000 wide, with a window 301 wide gives 100 + 699 / 2 = 449.
QPoint centeredOrigin(const QRect& visibleFrame, const QSize& windowSize)
{
    // Integer halves, as the platform rounds frames to whole pixels.
    return { visibleFrame.x() + (visibleFrame.width() - windowSize.width()) / 2,
        visibleFrame.y() + (visibleFrame.height() - windowSize.height()) / 2 };
}

QScreen* placementTarget(bool prefersCurrentScreen, QScreen* currentScreen, QScreen* mainScreen)
{
    QScreen* target = prefersCurrentScreen ? currentScreen : mainScreen;
    // With prefersCurrentScreen set the result is null either way.
    if (!target || target == currentScreen)
        return nullptr;
    return target;
}

QScreen* screenNamed(const QString& outputName, const QList<QScreen*>& screens)
{
    if (outputName.isEmpty())
        return nullptr;
    for (QScreen* screen : screens) {
        if (screen && screen->name() == outputName)
            return screen;
    }
    return nullptr;
}

QScreen* mainScreen()
{
    return QGuiApplication::primaryScreen();
}

} // namespace kalvo
