#pragma once

#include "KalvoCompanion/window/MentorContentView.h"

#include <QSizeF>
#include <QWidget>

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
};

} // namespace kalvo
