/*
 * Builds an arrow outline flat along the x axis, seven points in drawing order, then maps each
 * point through one transform onto the start-to-end line. Both helpers must get the same length,
 * or the tip misses the end point.
 */
#include "OrbiskCorvex/core/drawing/ZVKBezierPathArrowExtension.h"

#include <QPolygonF>

#include <cmath>

QPainterPath ZVKBezierPathArrowExtension::bezierPathWithArrowFromPoint(
    QPointF startPoint, QPointF endPoint, double tailWidth, double headWidth, double headLength)
{
    const float dx = float(endPoint.x() - startPoint.x());
    const float dy = float(endPoint.y() - startPoint.y());
    double length = std::sqrt(dx * dx + dy * dy);
    // Keeps the divisions by length finite; coincident points then give a zero matrix that
    // collapses the outline onto the start.
    if (length <= 1)
        length = 1;
    const auto points = _getAxisAlignedArrowPoints(length, tailWidth, headWidth, headLength);
    const QTransform transform = _transformForStartPoint(startPoint, endPoint, length);
    QPainterPath path;
    path.moveTo(transform.map(points[0]));
    for (std::size_t i = 1; i < points.size(); ++i)
        path.lineTo(transform.map(points[i]));
    path.closeSubpath();
    return path;
}

std::array<QPointF, 7> ZVKBezierPathArrowExtension::_getAxisAlignedArrowPoints(
    double length, double tailWidth, double headWidth, double headLength)
{
    // With length 100 and headLength 20, the base is at 80 and the barbs at 78.
    const double base = length - headLength;
    return { QPointF(0, 0.5), QPointF(base, tailWidth / 2), QPointF(base - 2, headWidth / 2), QPointF(length, 0),
        QPointF(base - 2, -headWidth / 2), QPointF(base, -tailWidth / 2), QPointF(0, -0.5) };
}

QTransform ZVKBezierPathArrowExtension::_transformForStartPoint(QPointF startPoint, QPointF endPoint, double length)
{
    // From (10, 10) to (10, 110) cosine is 0 and sine 1, so (100, 0) lands on (10, 110).
    const double cosine = (endPoint.x() - startPoint.x()) / length;
    const double sine = (endPoint.y() - startPoint.y()) / length;
    return QTransform(cosine, sine, -sine, cosine, startPoint.x(), startPoint.y());
}
