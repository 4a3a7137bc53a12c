#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <Qt>

class QScreen;
class QWidget;

namespace kalvo {

// Stacking levels the windows ask for, with the values the rest of the program compares against.
enum class WindowLevel { normal = 0, floating = 3, status = 25 };

// X11 has no numeric levels: anything above normal becomes a stay-on-top hint.
Qt::WindowFlags windowFlagsForLevel(WindowLevel level);
// Replaces the window's stacking hints with those of the level, keeping its other flags.
void applyWindowLevel(QWidget* window, WindowLevel level);

// Origin that centres a window of the given frame size inside a screen's visible frame.
QPoint centeredOrigin(const QRect& visibleFrame, const QSize& windowSize);

// The screen a window should be shown on, or null when it stays where it is.
QScreen* placementTarget(bool prefersCurrentScreen, QScreen* currentScreen, QScreen* mainScreen);

// The screen whose XRandR output name is the given one (QScreen::name() on xcb), or null.
QScreen* screenNamed(const QString& outputName, const QList<QScreen*>& screens);

// The screen the program treats as the main one.
QScreen* mainScreen();

} // namespace kalvo
