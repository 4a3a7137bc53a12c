/*
 * Derives sizes, angles and positions for items arranged around a central avatar. forItems()
 * computes measures from an item count, slotsFor() limits a count to 8 to 12, and
 * RadialPlacement::make() turns an angle into top-left origins.
 */
#include "RadialLayout.h"

#include <QSizeF>

#include <algorithm>
#include <cmath>

namespace kalvo {

RadialLayout RadialLayout::forItems(int64_t n)
{
    RadialLayout layout;
    layout.numberOfItems = n;
    // The formulas are anchored at 8 items, where k is 0 and the content size is 72. With 12, k is
    // 4 and the size drops to 43.
    const qreal k = qreal(n - 8);
    // std::round rounds halves away from zero.
    layout.contentSize = std::round(72 - std::pow(10.0, 1 - 0.035 * k) * k);
    layout.itemSize = layout.contentSize + 16;
    layout.spacing = qreal(std::max<int64_t>(18 - n, 8));
    layout.firstAngle = 204 + 3 * k;
    // The sweep is twice the distance from firstAngle to 90 degrees, split over the gaps: 8 items
    // give 228 / 7, about 32.6 degrees. A single item has no gap, and the test avoids dividing by
    // zero.
    layout.angleStep = n > 1 ? 2 * (layout.firstAngle - 90) / qreal(n - 1) : 0;
    layout.menuFrameSide = 2 * (layout.contentSize + layout.spacing) + 224;
    // The ring leaves spacing between avatar edge and item content; the tucked radius puts the
    // content just inside that edge. RadialPlacement::make() repeats both formulas, so change them
    // together.
    layout.ringRadius = (layout.contentSize + centralAvatarDiameter) / 2 + layout.spacing;
    layout.tuckedRadius = (centralAvatarDiameter - layout.contentSize) / 2;
    return layout;
}

int64_t RadialLayout::slotsFor(int64_t count)
{
    return std::clamp<int64_t>(count, 8, 12);
}

QRectF RadialLayout::menuFrame(const QSizeF& container) const
{
    return { (container.width() - menuFrameSide) / 2, (container.height() - menuFrameSide) / 2, menuFrameSide,
        menuFrameSide };
}

QPointF pointOnRing(const QPointF& center, qreal radius, qreal angleDegrees)
{
    const qreal radians = angleDegrees * M_PI / 180;
    return { center.x() + std::cos(radians) * radius, center.y() + std::sin(radians) * radius };
}

RadialPlacement RadialPlacement::make(
    qreal angleDegrees, const QPointF& center, qreal spacing, qreal contentSize, qreal itemSize)
{
    const qreal half = itemSize / 2;
    const QPointF halfOffset(half, half);
    RadialPlacement placement;
    placement.visibleOrigin
        = pointOnRing(center, (contentSize + centralAvatarDiameter) / 2 + spacing, angleDegrees) - halfOffset;
    placement.hiddenOrigin = pointOnRing(center, (centralAvatarDiameter - contentSize) / 2, angleDegrees) - halfOffset;
    // Independent of the angle: the corner of an avatar-sized square on the centre.
    placement.expandedOrigin = center - QPointF(centralAvatarDiameter / 2, centralAvatarDiameter / 2);
    return placement;
}

QPointF deleteButtonCenter(const QPointF& boundsCenter, qreal contentSize)
{
    // The offset is r times the sine of 45 degrees on each axis. Content size 72 gives r 35, so
    // centre (50, 50) yields (25, 75).
    const qreal r = (contentSize - 2) / 2;
    return { std::round(boundsCenter.x() - r * 0.7071067811865475),
        std::round(boundsCenter.y() + r * 0.7071067811865476) };
}

qreal deleteButtonPointSize(qreal itemSize)
{
    return std::round(itemSize * 0.15 + 8);
}

} // namespace kalvo
