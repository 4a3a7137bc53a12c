/*
 * Computes the island's rectangles in two coordinate systems: notch and opened areas in screen
 * space with y upwards, and the drawn shape in window coordinates with y downwards. The functions
 * share no state. The notch rectangle sets the closed size in drawnIslandSize(), and shapeWidth()
 * and shapeRectInWindow() build on that size.
 */
#include "IslandGeometry.h"

#include <algorithm>

namespace kalvo::islandgeometry {

QSizeF islandSize(const ScreenShape& screen)
{
    if (screen.topSafeAreaInset > 0 && screen.auxiliaryTopLeftWidth && screen.auxiliaryTopRightWidth
        && *screen.auxiliaryTopLeftWidth > 0 && *screen.auxiliaryTopRightWidth > 0) {
        const qreal width = screen.frame.width() - *screen.auxiliaryTopLeftWidth - *screen.auxiliaryTopRightWidth;
        // Only a degenerate housing (zero width or zero height) falls back.
        if (width != 0 && screen.topSafeAreaInset != 0)
            return { width, screen.topSafeAreaInset };
    }
    return fallbackNotchSize;
}

QRectF deviceNotchRect(const QRectF& screenFrame, const QSizeF& size)
{
    // With y growing upwards the top edge is y + height, so the size is subtracted from it: 150 x
    // 28 on a 1792 x 1120 screen at the origin gives x 821, y 1092.
    return { screenFrame.x() + (screenFrame.width() - size.width()) * 0.5,
        screenFrame.y() + screenFrame.height() - size.height(), size.width(), size.height() };
}

QRectF notchOpenedRect(const QRectF& screenRect)
{
    return { screenRect.x() + (screenRect.width() - notchOpenedSize.width()) * 0.5,
        screenRect.y() + screenRect.height() - notchOpenedSize.height(), notchOpenedSize.width(),
        notchOpenedSize.height() };
}

QRectF inset(const QRectF& rect, qreal amount)
{
    return rect.adjusted(amount, amount, -amount, -amount);
}

QSizeF drawnIslandSize(IslandStatus status, const QRectF& deviceNotchRect)
{
    if (status == IslandStatus::opened)
        return notchOpenedSize;
    return { std::max<qreal>(0, deviceNotchRect.width() - 4), std::max<qreal>(0, deviceNotchRect.height() - 4) };
}

qreal cornerRadius(IslandStatus status)
{
    return status == IslandStatus::opened ? 32 : 8;
}

qreal shapeWidth(IslandStatus status, const QRectF& deviceNotchRect)
{
    return drawnIslandSize(status, deviceNotchRect).width() + 2 * cornerRadius(status);
}

qreal scale(const std::optional<QRectF>& screenFrame)
{
    if (!screenFrame)
        return 1;
    // The tighter dimension decides: 1920 x 1080 gives min(0.964, 1.071) = 0.964.
    const qreal value = std::min(screenFrame->height() / 1120.0, screenFrame->width() / 1792.0);
    return std::clamp(value, 0.3, 3.0);
}

QRectF shapeRectInWindow(IslandStatus status, const QRectF& deviceNotchRect, const QSizeF& windowSize, qreal scale)
{
    // Opened at scale 1 in a 1792 wide window: 340 + 2 * 32 = 404 wide, so x is 694. The top stays
    // at 0 at every scale.
    const qreal width = shapeWidth(status, deviceNotchRect) * scale;
    const qreal height = drawnIslandSize(status, deviceNotchRect).height() * scale;
    return { (windowSize.width() - width) * 0.5, 0, width, height };
}

} // namespace kalvo::islandgeometry
