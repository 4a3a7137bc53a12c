#pragma once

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
};

} // namespace kalvo
