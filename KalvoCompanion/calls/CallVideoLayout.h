#pragma once

#include "KalvoCompanion/interfaces/MentorContentView.h"

#include <QRectF>
#include <QSizeF>

#include <optional>

namespace kalvo {

// Where the call video's views go in the call view of `viewSize` for a window mode (Qt
// coordinates: y grows downwards). The remote view is centred in the call view.
struct CallVideoLayout {
    QRectF remoteView;
    QRectF localContainer;
    qreal localCornerRadius = 0;
    bool localHidden = false;
    bool operator==(const CallVideoLayout&) const = default;

    // Nothing without a mode: the previous layout stays.
    static std::optional<CallVideoLayout> make(std::optional<WindowMode> mode, QSizeF viewSize);
};

// The crossed-out microphone badge over the remote view: a circle centred horizontally.
struct MicrophoneBadgeLayout {
    QRectF frame;
    qreal iconSize = 0;
    bool operator==(const MicrophoneBadgeLayout&) const = default;

    static MicrophoneBadgeLayout make(WindowMode mode, QSizeF viewSize, const QRectF& remoteView);
};

} // namespace kalvo
