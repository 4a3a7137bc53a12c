#pragma once

#include "KalvoCompanion/window/MentorStopReason.h"
#include "platform/core/Published.h"

#include <QObject>
#include <QWidget>

namespace kalvo {

// How the companion's content is laid out: its own small window, the enlarged window, or
// embedded in the 3D display window.
enum class WindowMode { compact, expanded, external };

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
};

} // namespace kalvo
