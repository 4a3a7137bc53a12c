#pragma once

#include <QPoint>
#include <QPointF>

namespace kalvo {

// What the companion window's hot keys and gestures need of the program: where a dragged window
// was left, the window's mode for a double click, and where the panel takes the pointer. Main
// thread.
class KeysAndGesturesEnvironment {
public:
    virtual ~KeysAndGesturesEnvironment() = default;

    // The companion window's remembered origin ("CircularWindowLastPosition").
    virtual void storeWindowPosition(const QPointF& origin) = 0;
    // Compact and expanded window, as a double click asks.
    virtual void toggleWindowMode() = 0;
    // True where the panel's buttons and arrows take the pointer (view coordinates).
    virtual bool isPanelInteractive(const QPoint& point) const = 0;
};

} // namespace kalvo
