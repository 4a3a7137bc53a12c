#pragma once

#include <QColor>
#include <QList>

namespace kalvo {

// The four colour lists of a circular symbol button; each list paints the symbol's primary
// layer with its first colour and the secondary layer with its second.
struct HoverableButtonColorPalette {
    QList<QColor> normalStateColors;
    QList<QColor> hoveredStateColors;
    QList<QColor> selectedStateColors;
    QList<QColor> disabledStateColors;

    static const HoverableButtonColorPalette& standard();
    static const HoverableButtonColorPalette& inverted();

    bool operator==(const HoverableButtonColorPalette&) const = default;
};

} // namespace kalvo
