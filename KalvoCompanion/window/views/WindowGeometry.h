#pragma once

#include "KalvoCompanion/interfaces/MentorContentView.h"

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <optional>
#include <vector>

// Geometry of the companion window and its title bar. All rectangles here are in model space:
// points with y growing upwards (screen rectangles with a bottom-left origin); widgets convert at
// their boundary with toWidgetRect/fromWidgetRect.
namespace kalvo::windowgeometry {

inline constexpr qreal aspect16by9 = 1.7777777777777777;

// The main screen as the window sees it; none when there is no screen.
struct MainScreen {
    QRectF frame;
    QRectF visibleFrame;
};

// Size of the window in a mode: compact 420 x 420; expanded the largest 16:9 rectangle in the
// visible frame (1024 x 576 without a screen); external 0 x 0.
QSizeF windowSize(WindowMode mode, const std::optional<MainScreen>& screen);
// Largest 16:9 rectangle inside `visibleFrame`.
QSizeF largest16by9(const QSizeF& visibleFrame);

// The origin that centres `size` on the screen's full frame; none without a screen.
std::optional<QPointF> centeredOrigin(const QSizeF& size, const std::optional<MainScreen>& screen);
// The window's start origin: a saved origin clamped into the visible frame, else centred on the
// full frame, else (400, 400).
QPointF placementOrigin(
    const std::optional<QPointF>& savedOrigin, const QSizeF& size, const std::optional<MainScreen>& screen);
// The frame resizing to `size` gives: centred in the visible frame.
QRectF resizedFrame(const QSizeF& size, const MainScreen& screen);
// The largest rectangle of `aspect` (whole numbers, e.g. 16 x 9) in whole steps of it, centred in
// `area`: the content of a decorated window whose window manager holds it to its aspect, so that
// the manager has nothing to stretch and the decoration stays around it. Empty when none fits.
QRect fittedToAspect(const QRect& area, const QSizeF& aspect);

// "CircularWindowLastPosition": exactly two numbers [x, y]; anything else is absent.
std::optional<QPointF> lastPositionFromStored(const std::optional<std::vector<double>>& stored);
std::vector<double> storedLastPosition(const QPointF& origin);

// What the window looks like in a mode; none for external (the window keeps what it has).
struct WindowAttributes {
    // Stays above normal windows (the compact companion floats).
    bool floating = false;
    // With the window manager's title bar and its resize handles.
    bool titled = false;
    bool resizable = false;
    QSizeF contentAspectRatio;
    QSizeF contentMinSize;
    bool hasShadow = false;
};
std::optional<WindowAttributes> windowAttributes(WindowMode mode);

// Where the content view puts its parts in a mode, for a view of `viewSize`. Absent parts are
// not shown in that mode.
struct ContentLayout {
    QRectF player;
    // Compact: the rounded box with the companion panel under the avatar.
    std::optional<QRectF> infoBox;
    // Expanded: the caption bar along the bottom, the logo at the top left and the mode button
    // at the top right.
    std::optional<QRectF> captionBar;
    std::optional<QRectF> logo;
    std::optional<QRectF> modeButton;
};
inline constexpr qreal compactAvatarDiameter = 200;
inline constexpr qreal infoBoxWidth = 340;
inline constexpr qreal captionBarHeight = 100;
inline constexpr QSizeF logoSize { 511, 50 };
ContentLayout contentLayout(WindowMode mode, const QSizeF& viewSize, const QSizeF& modeButtonSize);
// The title bar over the companion: 28 in from the leading edge, 32 down from the top.
QRectF titleBarFrame(const QSizeF& viewSize);

// Title bar: its intrinsic size and the frames of close, minimise and maximise, in that order.
inline constexpr QSizeF titleBarSize { 88, 64 };
std::array<QRectF, 3> titleBarButtonFrames();

// A rectangle of y-up model space inside a container of height `containerHeight`, as a widget
// rectangle (y down), and back.
QRectF toWidgetRect(const QRectF& modelRect, qreal containerHeight);
QRectF fromWidgetRect(const QRectF& widgetRect, qreal containerHeight);
QPointF toWidgetPoint(const QPointF& modelPoint, qreal containerHeight);

} // namespace kalvo::windowgeometry
