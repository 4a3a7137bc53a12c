#pragma once

#include <QRectF>
#include <QSizeF>

#include <optional>

// Geometry of the dynamic island, in model space (screen points, y growing upwards, the
// screen's frame in global coordinates with a bottom-left origin).
namespace kalvo::islandgeometry {

inline constexpr QSizeF notchOpenedSize { 340, 140 };
// Area given to screens without a camera housing: there is none on Linux, so this is the size
// the island normally gets.
inline constexpr QSizeF fallbackNotchSize { 150, 28 };
inline constexpr qreal hoverInset = -4;
inline constexpr qreal cornerSpacing = 10;

// What the island needs to know of its screen.
struct ScreenShape {
    QRectF frame;
    qreal topSafeAreaInset = 0;
    // Widths of the areas left and right of a camera housing, when the screen reports them.
    std::optional<qreal> auxiliaryTopLeftWidth;
    std::optional<qreal> auxiliaryTopRightWidth;
};

// The notch size when the screen reports a usable camera housing, else 150 x 28.
QSizeF islandSize(const ScreenShape& screen);
// The notch area: `size` centred on the screen's top edge.
QRectF deviceNotchRect(const QRectF& screenFrame, const QSizeF& size);
// The opened island's area, flush with the top edge and centred.
QRectF notchOpenedRect(const QRectF& screenRect);
// `rect` grown (negative inset) or shrunk on all four sides.
QRectF inset(const QRectF& rect, qreal amount);

enum class IslandStatus { closed, opened };

// The drawn island: 340 x 140 opened; closed, the notch area less 4 points each way (not below 0).
QSizeF drawnIslandSize(IslandStatus status, const QRectF& deviceNotchRect);
qreal cornerRadius(IslandStatus status);
// Width of the black shape including its concave top corners (island + 2r).
qreal shapeWidth(IslandStatus status, const QRectF& deviceNotchRect);
// Uniform scale of the drawing: min(h / 1120, w / 1792) clamped to 0.3...3; 1 without a screen.
qreal scale(const std::optional<QRectF>& screenFrame);

// The island's drawn shape (island plus concave corners) in the island window's widget
// coordinates (top-left origin, window as large as the screen), after scaling about the top
// centre. This is the part of the window that takes the pointer.
QRectF shapeRectInWindow(IslandStatus status, const QRectF& deviceNotchRect, const QSizeF& windowSize, qreal scale);

} // namespace kalvo::islandgeometry
