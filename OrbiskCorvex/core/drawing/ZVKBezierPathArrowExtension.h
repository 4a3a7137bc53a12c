#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <QPainterPath>
#include <QPointF>
#include <QTransform>

#include <array>

// The closed outline of an arrow between two points, as the shape instrument fills it: a shaft
// 1 point wide at the start widening to the tail width where the head begins, barbs 2 points
// behind the head's base.
class ZVK_EXPORT ZVKBezierPathArrowExtension {
public:
    ZVKBezierPathArrowExtension() = delete;

    static QPainterPath bezierPathWithArrowFromPoint(
        QPointF startPoint, QPointF endPoint, double tailWidth, double headWidth, double headLength);
    // The seven points of the arrow along the positive x axis from (0, 0) to (length, 0).
    static std::array<QPointF, 7> _getAxisAlignedArrowPoints(
        double length, double tailWidth, double headWidth, double headLength);
    // Turns the x axis onto the start-to-end direction and moves the origin to the start.
    static QTransform _transformForStartPoint(QPointF startPoint, QPointF endPoint, double length);
};
