#pragma once

#include "MentorStopReason.h"
#include "platform/core/Published.h"

#include <QObject>
#include <QPointF>
#include <QWidget>

#include <optional>

namespace kalvo {

// How the companion's content is laid out: its own small window, the enlarged window, or
// embedded in the 3D display window.
enum class WindowMode { compact, expanded, external };

// What the content view asks of the window's controller: the progress overlay follows the
// display mode, and the controller's title bar fades with the pointer.
class MentorContentViewDelegate {
public:
    virtual ~MentorContentViewDelegate() = default;
    virtual void updateProgressIndicatorMode(WindowMode mode) = 0;
    // Animated over 0.25 s, else at once.
    virtual void fadeTitleBar(bool visible, bool animated) = 0;
    // Whether `point` (content view coordinates) is on the title bar.
    virtual bool titleBarContains(const QPoint& point) const = 0;
    // The title bar's frame in content view coordinates; empty without one.
    virtual QRect titleBarFrame() const = 0;
};

// The companion window's content view. Its display-mode change handler restyles the window
// (compact: floating level, square aspect, no shadow).
class MentorContentView : public QWidget {
public:
    using StopReason = MentorStopReason;

    using QWidget::QWidget;
    ~MentorContentView() override = default;

    platform::Published<WindowMode> windowDisplayMode { WindowMode::compact };

    // Ends the live session: the audio engine is reset for a companion switch and torn down
    // otherwise; reports no failure.
    virtual void stopLiveSession(StopReason reason) = 0;

    // Compact <-> expanded (from external back to compact), resizing the companion window; does
    // nothing while the view is not in the companion window.
    virtual void toggleWindowMode() { }

    // The call's video fills the view over the avatar, beneath the panel with its buttons and the
    // window's controls, which stay in reach for the length of the call.
    virtual void showCallVideo(QWidget* video)
    {
        video->setParent(this);
        video->setGeometry(rect());
        video->show();
        video->raise();
    }
};

} // namespace kalvo
