#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace kalvo {

// Where popovers open: beside their anchor and wholly on the screen, whatever part of the screen
// the anchor is in (the compact companion near the bottom edge, the expanded window's caption
// bar along it).
class PopoverPlacement {
public:
    enum class Edge { below, above };

    // The top left of a popover of `size` for an anchor (both in screen pixels): centred on the
    // anchor, `gap` off its `preferred` edge; on the other side when only that side has room;
    // then moved into `available` (a popover larger than it keeps its top left inside).
    static QPoint origin(
        const QRect& anchor, const QSize& size, const QRect& available, Edge preferred = Edge::below, int gap = 0);
    // The available area of the screen the anchor is on (the main screen's when it is on none).
    static QRect availableArea(const QRect& anchor);
    // Moves `popover` to its place for `anchor` (a widget, placed by its frame on the screen).
    static void place(QWidget* popover, const QWidget* anchor, Edge preferred = Edge::below, int gap = 0);
};

} // namespace kalvo
