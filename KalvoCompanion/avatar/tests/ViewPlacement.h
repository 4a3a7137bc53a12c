#pragma once

// Where a rectangle of a companion's frame shows in an aspect-filling view, worked out apart from
// the image view's own geometry, and which pixels of a view a lip-synced frame changed.
#include <QImage>
#include <QRectF>
#include <QSize>

#include <algorithm>
#include <cmath>
#include <optional>

namespace testing_support {

// `rect` (pixels of a `frame`-sized picture, origin top left) in a view of `view` that shows the
// normalised `crop` of the picture (origin top left; the whole picture when none), scaled to cover
// the view with its aspect kept and centred.
inline QRectF rectInView(const QRectF& rect, QSize frame, QSizeF view, const std::optional<QRectF>& crop)
{
    const QRectF c = crop.value_or(QRectF(0, 0, 1, 1));
    const double shownWidth = frame.width() * c.width();
    const double shownHeight = frame.height() * c.height();
    const double scale = std::max(view.width() / shownWidth, view.height() / shownHeight);
    const QPointF origin((view.width() - shownWidth * scale) / 2, (view.height() - shownHeight * scale) / 2);
    const double left = (rect.x() / frame.width() - c.x()) * frame.width() * scale;
    const double top = (rect.y() / frame.height() - c.y()) * frame.height() * scale;
    return QRectF(origin + QPointF(left, top), rect.size() * scale);
}

struct ViewChanges {
    int inside = 0; // changed pixels inside the allowed rectangle
    int outside = 0; // changed pixels elsewhere in the area looked at
    QRect bounds; // of all changed pixels
    QPointF centroid; // of the changes, weighted by their size
};

// The pixels of `area` (all of the images when empty) where `after` differs from `before` by more
// than `threshold` levels in some channel, counted inside and outside `allowed`.
inline ViewChanges viewChanges(
    const QImage& before, const QImage& after, const QRectF& allowed, QRect area = {}, int threshold = 24)
{
    ViewChanges changes;
    if (area.isEmpty())
        area = before.rect();
    area &= before.rect() & after.rect();
    double weight = 0, x = 0, y = 0;
    for (int row = area.top(); row <= area.bottom(); ++row) {
        for (int column = area.left(); column <= area.right(); ++column) {
            const QRgb a = before.pixel(column, row);
            const QRgb b = after.pixel(column, row);
            const int change = std::max(
                { std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
            if (change <= threshold)
                continue;
            changes.bounds |= QRect(column, row, 1, 1);
            (allowed.contains(QPointF(column + 0.5, row + 0.5)) ? changes.inside : changes.outside)++;
            weight += change;
            x += change * (column + 0.5);
            y += change * (row + 0.5);
        }
    }
    if (weight > 0)
        changes.centroid = QPointF(x / weight, y / weight);
    return changes;
}

} // namespace testing_support
