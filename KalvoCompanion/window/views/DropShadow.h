#pragma once

#include <QColor>
#include <QImage>

namespace kalvo {

// Soft shadows drawn by the views themselves. A view inside a faded view (the fades are
// graphics effects) must not carry a shadow effect of its own: Qt does not nest effects, and a
// child repainting alone then comes out blank.
class DropShadow {
public:
    // The shadow of `source`'s opaque parts in `color` (its alpha scaled by the source's),
    // blurred over `blurRadius` pixels and `margin` pixels larger than `source` on every side,
    // at `source`'s pixel ratio.
    static QImage render(const QImage& source, const QColor& color, qreal blurRadius, int margin);
};

} // namespace kalvo
