#pragma once

#include "KalvoCompanion/interfaces/MentorContentView.h"

#include <QRect>
#include <QRegion>
#include <QSizeF>
#include <QWidget>

#include <optional>

namespace kalvo {

// The companion window: alerts are shown on an invisible child window, and the window can be
// told to ignore mouse and keyboard input while one is up.
class MentorWindow : public QWidget {
public:
    using QWidget::QWidget;
    ~MentorWindow() override = default;

    virtual QWidget* alertWindow() = 0;
    virtual bool ignoresEvents() const = 0;
    virtual void setIgnoresEvents(bool ignoresEvents) = 0;

    // The window's level, decoration and size limits of the mode; external changes nothing.
    virtual void applyWindowAttributes(WindowMode mode) = 0;
    // Gives the window `size`, centred in the main screen's visible area, at once. Nothing
    // happens without a screen or before the companion's content view is in the window.
    virtual void resizeTo(const QSizeF& size) = 0;
    // The frame, decoration included, the next change of mode gives the window as it shows it
    // again: a window manager that places a window itself as it is shown (weston's) honours
    // where it asks to be then, not a move asked later.
    virtual void setFrameForNextMode(const QRect& frame) { Q_UNUSED(frame); }
    // The parts of the window that are drawn, where the window system cannot blend transparent
    // pixels with what lies behind (no compositor); none when the whole window is drawn.
    virtual void setDrawnShape(const std::optional<QRegion>& shape) { Q_UNUSED(shape); }
};

} // namespace kalvo
