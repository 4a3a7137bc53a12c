/*
 * Works out where the call's views go from the window mode and view size alone, keeping no state.
 * The badge's place depends on the remote view's rectangle, so that layout is made first.
 */
#include "CallVideoLayout.h"

namespace kalvo {

std::optional<CallVideoLayout> CallVideoLayout::make(std::optional<WindowMode> mode, QSizeF viewSize)
{
    if (!mode)
        return std::nullopt;
    const QPointF centre(viewSize.width() / 2, viewSize.height() / 2);
    auto centred = [](QPointF at, QSizeF size) {
        return QRectF(at.x() - size.width() / 2, at.y() - size.height() / 2, size.width(), size.height());
    };
    CallVideoLayout layout;
    switch (*mode) {
    case WindowMode::compact: {
        layout.remoteView = centred(centre, { 200, 200 });
        // 76 points right of the remote view's centre, sharing its bottom edge.
        const QSizeF size(72, 72);
        // In a 400 x 300 view the remote view is (100, 50, 200, 200), so this one starts at x =
        // 200 + 76 - 36 = 240 and y = 250 - 72 = 178. The radius of 36 is half the side, making a
        // circle.
        layout.localContainer = QRectF(layout.remoteView.center().x() + 76 - size.width() / 2,
            layout.remoteView.bottom() - size.height(), size.width(), size.height());
        layout.localCornerRadius = 36;
        break;
    }
    case WindowMode::expanded: {
        layout.remoteView = centred(centre, viewSize);
        // A 16:9 box, 200 x 112.5, kept 12 from the right and bottom edges.
        const QSizeF size(200, 200 * 0.5625);
        layout.localContainer = QRectF(
            viewSize.width() - 12 - size.width(), viewSize.height() - 12 - size.height(), size.width(), size.height());
        layout.localCornerRadius = 12;
        break;
    }
    case WindowMode::external:
        layout.remoteView = centred(centre, viewSize);
        layout.localContainer = centred(centre + QPointF(100, 100), { 72, 72 });
        layout.localCornerRadius = 36;
        layout.localHidden = true;
        break;
    }
    return layout;
}

MicrophoneBadgeLayout MicrophoneBadgeLayout::make(WindowMode mode, QSizeF viewSize, const QRectF& remoteView)
{
    const bool external = mode == WindowMode::external;
    const qreal side = external ? 76 : 36;
    const qreal above = mode == WindowMode::expanded ? 110 : 10;
    // With that compact remote view the badge is at x = 200 - 18 = 182, y = 250 - 10 - 36 = 204.
    return { QRectF(viewSize.width() / 2 - side / 2, remoteView.bottom() - above - side, side, side),
        external ? 40.0 : 18.0 };
}

} // namespace kalvo
