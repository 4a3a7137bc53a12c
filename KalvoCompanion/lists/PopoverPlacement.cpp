/*
 * Computes where a popover goes next to its anchor and moves it there. The place step turns the
 * anchor widget into a screen rectangle, looks up the usable area of its screen and passes both to
 * a pure geometry function that picks a side and clamps the result.
 */
#include "PopoverPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kalvo {

// For an anchor at (100, 700) of 40x40, a 200x150 popover, an area of 1000x800 at the origin and
// gap 10, below is 750 and would end at 900, past 800; above is 540 and fits, so the result is
// (20, 540).
QPoint PopoverPlacement::origin(const QRect& anchor, const QSize& size, const QRect& available, Edge preferred, int gap)
{
    const int below = anchor.y() + anchor.height() + gap;
    const int above = anchor.y() - gap - size.height();
    // Computed from y and height because QRect::bottom() is one pixel less.
    const int availableBottom = available.y() + available.height();
    const bool fitsBelow = below + size.height() <= availableBottom;
    const bool fitsAbove = above >= available.y();
    // When neither side has room the preferred one stays, and the clamp below may then push the
    // popover over its anchor.
    int y = preferred == Edge::below ? below : above;
    if (preferred == Edge::below && !fitsBelow && fitsAbove)
        y = above;
    else if (preferred == Edge::above && !fitsAbove && fitsBelow)
        y = below;
    int x = anchor.x() + (anchor.width() - size.width()) / 2;
    // Into the area; max() last so that an oversized popover keeps its top left on the screen.
    x = std::max(available.x(), std::min(x, available.x() + available.width() - size.width()));
    y = std::max(available.y(), std::min(y, availableBottom - size.height()));
    return { x, y };
}

QRect PopoverPlacement::availableArea(const QRect& anchor)
{
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void PopoverPlacement::place(QWidget* popover, const QWidget* anchor, Edge preferred, int gap)
{
    // Without either widget nothing moves.
    if (!popover || !anchor)
        return;
    const QRect frame(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QRect available = availableArea(frame);
    // Reached when there is no screen: the popover goes centred under the anchor, without flipping
    // or clamping.
    if (available.isEmpty()) {
        popover->move(frame.x() + (frame.width() - popover->width()) / 2, frame.y() + frame.height() + gap);
        return;
    }
    // Uses the popover's current size, so it must be laid out before this call. The point is in
    // screen coordinates, which move() expects only for a top-level widget.
    popover->move(origin(frame, popover->size(), available, preferred, gap));
}

} // namespace kalvo
