#pragma once

#include <QtGlobal>

namespace kalvo {

// Insets of a rectangle's four sides, in AppKit's order (top, left, bottom, right).
struct EdgeInsets {
    qreal top = 0;
    qreal left = 0;
    qreal bottom = 0;
    qreal right = 0;

    bool operator==(const EdgeInsets&) const = default;
};

} // namespace kalvo
