#pragma once

#include <QPointF>
#include <QRectF>

#include <cstdint>

// Layout of the radial companion menu for n arc slots, in the container's model space (y grows
// upwards, angles in degrees counter-clockwise from the positive x axis).
namespace kalvo {

struct RadialLayout {
    int64_t numberOfItems = 0;
    qreal contentSize = 0; // avatar diameter of a bubble
    qreal itemSize = 0; // bubble side
    qreal spacing = 0;
    qreal firstAngle = 0;
    qreal angleStep = 0;
    qreal menuFrameSide = 0;
    qreal ringRadius = 0; // bubble centres on the arc
    qreal tuckedRadius = 0; // bubble centres tucked inside the central avatar

    // n = 8...12 for a menu; 0 before the first opening.
    static RadialLayout forItems(int64_t n);
    // Slots for `count` companions: clamped to 8...12.
    static int64_t slotsFor(int64_t count);

    qreal slotAngle(int64_t slot) const { return firstAngle - angleStep * qreal(slot); }
    qreal lastAngle() const { return slotAngle(numberOfItems - 1); }
    // The square hover area centred in a container of the given size.
    QRectF menuFrame(const QSizeF& container) const;
};

inline constexpr qreal centralAvatarDiameter = 200;

// Where one bubble goes for an angle around a centre.
struct RadialPlacement {
    QPointF visibleOrigin;
    QPointF hiddenOrigin;
    QPointF expandedOrigin;

    static RadialPlacement make(
        qreal angleDegrees, const QPointF& center, qreal spacing, qreal contentSize, qreal itemSize);
};

// Centre of a bubble's delete button: on the rim one point inside the circle at 135 degrees.
QPointF deleteButtonCenter(const QPointF& boundsCenter, qreal contentSize);
// Point size of the delete button's symbol.
qreal deleteButtonPointSize(qreal itemSize);
// A point on the circle of `radius` around `center` at the angle (degrees).
QPointF pointOnRing(const QPointF& center, qreal radius, qreal angleDegrees);

} // namespace kalvo
