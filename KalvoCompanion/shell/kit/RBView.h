#pragma once

#include "ViewLayer.h"

#include <QPainterPath>
#include <QWidget>

#include <optional>

namespace kalvo {

// A plain view whose background, border and corner radius are properties kept on its layer;
// it can be clipped to a path and made transparent to the mouse.
class RBView : public QWidget {
    Q_OBJECT
public:
    explicit RBView(QWidget* parent = nullptr);

    // When false, the view and all of its subviews are invisible to mouse hit-testing.
    bool acceptsInteractionEvents() const { return m_acceptsInteractionEvents; }
    void setAcceptsInteractionEvents(bool accepts);

    const std::optional<QPainterPath>& mask() const { return m_mask; }
    // Clips the view to `path` (a new layer when needed); not recomputed on resize.
    void setMask(const std::optional<QPainterPath>& path);

    // Qt's coordinates already start at the top left; the flag is kept for callers that ask.
    bool usesTopLeftCoordinateSystem() const { return m_usesTopLeftCoordinateSystem; }
    void setUsesTopLeftCoordinateSystem(bool flipped) { m_usesTopLeftCoordinateSystem = flipped; }
    bool isFlipped() const { return m_usesTopLeftCoordinateSystem; }

    bool wantsLayer() const { return m_layer.exists(); }
    std::optional<QColor> backgroundColor() const { return m_layer.backgroundColor(); }
    void setBackgroundColor(const std::optional<QColor>& color);
    std::optional<QColor> borderColor() const { return m_layer.borderColor(); }
    void setBorderColor(const std::optional<QColor>& color);
    qreal borderWidth() const { return m_layer.borderWidth(); }
    void setBorderWidth(qreal width);
    qreal cornerRadius() const { return m_layer.cornerRadius(); }
    void setCornerRadius(qreal radius);

    // The deepest visible view under `point` (in this view's coordinates), none when the view
    // ignores interaction or the point is outside.
    QWidget* hitTest(const QPoint& point) const;
    bool mouseDownCanMoveWindow() const { return false; }
    bool acceptsFirstMouse() const { return true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_acceptsInteractionEvents = true;
    std::optional<QPainterPath> m_mask;
    bool m_usesTopLeftCoordinateSystem = false;
    ViewLayer m_layer;
};

} // namespace kalvo
