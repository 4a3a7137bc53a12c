/*
 * Computes where the companion window goes, how large it is and how its content is laid out in
 * each mode. The functions keep no state: a mode gives a size, the size and a saved origin give a
 * position on the screen, and the view's size gives the frames of its parts. Those frames have y
 * growing upwards, so they pass through the conversions at the end before a widget can use them.
 */
#include "WindowGeometry.h"

#include <algorithm>
#include <cstdio>

namespace kalvo::windowgeometry {

QSizeF largest16by9(const QSizeF& visibleFrame)
{
    const qreal width = visibleFrame.width();
    const qreal height = width / aspect16by9;
    // Full width is tried first, and full height takes over when that is too tall: 1920 x 1040
    // would need 1080, so the result is about 1848.9 x 1040.
    if (visibleFrame.height() < height)
        return { visibleFrame.height() * aspect16by9, visibleFrame.height() };
    return { width, height };
}

QSizeF windowSize(WindowMode mode, const std::optional<MainScreen>& screen)
{
    switch (mode) {
    case WindowMode::compact:
        return { 420, 420 };
    case WindowMode::expanded:
        return screen ? largest16by9(screen->visibleFrame.size()) : QSizeF(1024, 576);
    case WindowMode::external:
        break;
    }
    return { 0, 0 };
}

std::optional<QPointF> centeredOrigin(const QSizeF& size, const std::optional<MainScreen>& screen)
{
    if (!screen) {
        std::puts("No main screen detected.");
        // Output to a pipe or file is buffered, so the flush makes the message appear at once.
        std::fflush(stdout);
        return std::nullopt;
    }
    const QRectF& frame = screen->frame;
    return QPointF(
        frame.x() + (frame.width() - size.width()) * 0.5, frame.y() + (frame.height() - size.height()) * 0.5);
}

QPointF placementOrigin(
    const std::optional<QPointF>& savedOrigin, const QSizeF& size, const std::optional<MainScreen>& screen)
{
    if (!savedOrigin)
        return centeredOrigin(size, screen).value_or(QPointF(400, 400));
    // With no screen there is nothing to clamp against, so the saved origin is used unchanged.
    if (!screen)
        return *savedOrigin;
    // For a 420-wide window on a visible frame from 0 to 1920, a saved x of 1800 becomes 1500 and
    // -50 becomes 0. A 2000-wide window has the upper limit -80, which max() raises to 0.
    const QRectF& visible = screen->visibleFrame;
    // max() last so that a window larger than the screen keeps its left/bottom edge visible.
    const qreal x = std::max(visible.left(), std::min(visible.x() + visible.width() - size.width(), savedOrigin->x()));
    const qreal y = std::max(visible.y(), std::min(visible.y() + visible.height() - size.height(), savedOrigin->y()));
    return { x, y };
}

// The window's previous position plays no part. A size larger than the visible frame sticks out
// equally on both sides.
QRectF resizedFrame(const QSizeF& size, const MainScreen& screen)
{
    const QRectF& visible = screen.visibleFrame;
    return { visible.x() + (visible.width() - size.width()) * 0.5,
        visible.y() + (visible.height() - size.height()) * 0.5, size.width(), size.height() };
}

QRect fittedToAspect(const QRect& area, const QSizeF& aspect)
{
    const int across = int(aspect.width());
    const int down = int(aspect.height());
    // Rejects a zero step before it is used as a divisor; the fractions of `aspect` have already
    // been cut off.
    if (across <= 0 || down <= 0 || area.isEmpty())
        return {};
    // Integer division keeps whole steps only: 1000 x 700 at 16 x 9 gives min(62, 77) = 62, so 992
    // x 558 placed 4 across and 71 down. An area smaller than one step gives 0 and an empty size.
    const int steps = std::min(area.width() / across, area.height() / down);
    const QSize size(steps * across, steps * down);
    return { area.topLeft() + QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size };
}

std::optional<QPointF> lastPositionFromStored(const std::optional<std::vector<double>>& stored)
{
    if (!stored || stored->size() != 2)
        return std::nullopt;
    return QPointF((*stored)[0], (*stored)[1]);
}

std::vector<double> storedLastPosition(const QPointF& origin)
{
    // The order x, y is the one lastPositionFromStored() reads back.
    return { origin.x(), origin.y() };
}

std::optional<WindowAttributes> windowAttributes(WindowMode mode)
{
    switch (mode) {
    case WindowMode::compact:
        // The values follow the field order of WindowAttributes, so reordering its fields changes
        // their meaning here without an error where the types match.
        return WindowAttributes { true, false, false, { 1, 1 }, { 420, 420 }, false };
    case WindowMode::expanded:
        return WindowAttributes { false, true, true, { 16, 9 }, { 800, 450 }, true };
    case WindowMode::external:
        break;
    }
    return std::nullopt;
}

ContentLayout contentLayout(WindowMode mode, const QSizeF& viewSize, const QSizeF& modeButtonSize)
{
    const qreal width = viewSize.width();
    const qreal height = viewSize.height();
    ContentLayout layout;
    // External mode gets the full-size player and no other part.
    if (mode != WindowMode::compact) {
        layout.player = QRectF(0, 0, width, height);
        if (mode == WindowMode::expanded) {
            layout.captionBar = QRectF(0, 0, width, captionBarHeight);
            // With y upwards, a gap from the top is height - gap - own height: in a view 576 high
            // the logo's bottom edge is at 576 - 20 - 50 = 506.
            layout.logo = QRectF(QPointF(-25, height - 20 - logoSize.height()), logoSize);
            layout.modeButton = QRectF(
                QPointF(width - 25 - modeButtonSize.width(), height - 30 - modeButtonSize.height()), modeButtonSize);
        }
        return layout;
    }
    const qreal diameter = compactAvatarDiameter;
    layout.player = QRectF((width - diameter) / 2, (height - diameter) / 2, diameter, diameter);
    // From 4 under the avatar down to 4 above the bottom edge.
    const qreal boxTop = layout.player.y() - 4;
    // In a 420 x 420 view the avatar starts at y 110, so the box is 340 x 102 at (40, 4). In a
    // view too low for both, the height stops at 0 instead of going negative.
    layout.infoBox = QRectF((width - infoBoxWidth) / 2, 4, infoBoxWidth, std::max<qreal>(0, boxTop - 4));
    return layout;
}

QRectF titleBarFrame(const QSizeF& viewSize)
{
    return { 28, viewSize.height() - 32 - titleBarSize.height(), titleBarSize.width(), titleBarSize.height() };
}

std::array<QRectF, 3> titleBarButtonFrames()
{
    // Upper half of the bar, each button after the previous one's right edge.
    const qreal y = titleBarSize.height() - 32;
    // The last button ends at 80, which leaves the same 8 points on the right of the 88-wide bar
    // as on the left.
    return { QRectF(8, y, 24, 32), QRectF(32, y, 24, 32), QRectF(56, y, 24, 32) };
}

QRectF toWidgetRect(const QRectF& modelRect, qreal containerHeight)
{
    // The model's y is the bottom edge and the widget's is the top, so the height is subtracted
    // too: y 4 with height 102 in a container of 420 becomes 314.
    return { modelRect.x(), containerHeight - modelRect.y() - modelRect.height(), modelRect.width(),
        modelRect.height() };
}

QRectF fromWidgetRect(const QRectF& widgetRect, qreal containerHeight)
{
    // The flip is its own inverse: 420 - 314 - 102 is 4 again. Both directions need the same
    // container height.
    return toWidgetRect(widgetRect, containerHeight);
}

QPointF toWidgetPoint(const QPointF& modelPoint, qreal containerHeight)
{
    return { modelPoint.x(), containerHeight - modelPoint.y() };
}

} // namespace kalvo::windowgeometry
