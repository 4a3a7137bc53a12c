#pragma once

#include "platform/video/X11CaptureConnection.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace kalvo {

// The small bar that stays at the top of the shared display while it is shared: what is shared,
// a way to choose another display, and a way to stop. It belongs to the program, so it is never
// in what is shared. Main thread.
class SharingIndicator : public QWidget {
public:
    SharingIndicator();

    // Shows the bar for `display`; "Change…" only when another choice is allowed.
    void showFor(const platform::X11Display& display, const QString& caption, bool allowsChanging);

    QLabel* label() const { return m_label; }
    QPushButton* changeButton() const { return m_change; }
    QPushButton* stopButton() const { return m_stop; }

    std::function<void()> onChange;
    std::function<void()> onStop;

private:
    QLabel* m_label;
    QPushButton* m_change;
    QPushButton* m_stop;
};

} // namespace kalvo
