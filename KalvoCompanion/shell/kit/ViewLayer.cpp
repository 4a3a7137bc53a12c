/*
 * Keeps background, border and corner radius in one optional state and paints them. The getters
 * answer no colour or zero while the state is absent, and paint then draws nothing. The setters
 * only store values, so the owner has to ask for the repaint. applyDefaultShadow is independent of
 * this state and works through the widget's graphics effect.
 */
#include "ViewLayer.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QWidget>

namespace kalvo {

void ViewLayer::ensure()
{
    if (!m_state)
        m_state.emplace();
}

std::optional<QColor> ViewLayer::backgroundColor() const
{
    return m_state ? m_state->backgroundColor : std::nullopt;
}

void ViewLayer::setBackgroundColor(const std::optional<QColor>& color)
{
    // Clearing the colour creates the layer too, so exists() is true afterwards.
    ensure();
    m_state->backgroundColor = color;
}

std::optional<QColor> ViewLayer::borderColor() const
{
    return m_state ? m_state->borderColor : std::nullopt;
}

void ViewLayer::setBorderColor(const std::optional<QColor>& color)
{
    ensure();
    m_state->borderColor = color;
}

qreal ViewLayer::borderWidth() const
{
    return m_state ? m_state->borderWidth : 0;
}

void ViewLayer::setBorderWidth(qreal width)
{
    ensure();
    m_state->borderWidth = width;
}

qreal ViewLayer::cornerRadius() const
{
    return m_state ? m_state->cornerRadius : 0;
}

void ViewLayer::setCornerRadius(qreal radius)
{
    ensure();
    m_state->cornerRadius = radius;
}

void ViewLayer::paint(QPainter& painter, const QRectF& bounds) const
{
    if (!m_state)
        return;
    const State& s = *m_state;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, s.cornerRadius > 0);
    // Limits the radius to half the shorter side: 30 on bounds of 100 x 40 becomes 20.
    const qreal radius = std::min(s.cornerRadius, std::min(bounds.width(), bounds.height()) / 2);
    if (s.backgroundColor && s.backgroundColor->alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(bounds, radius, radius);
        painter.fillPath(path, *s.backgroundColor);
    }
    // The border lies inside the bounds, as a layer draws it.
    if (s.borderWidth > 0 && s.borderColor && s.borderColor->alpha() > 0) {
        const QColor border = *s.borderColor;
        // A pen straddles its path, so the path moves in by half the border width. A width of 4 on
        // bounds of 100 x 40 gives a path of 96 x 36, and a radius of 10 shrinks to 8; it stops at
        // zero when the border is thicker than the radius allows.
        const qreal half = s.borderWidth / 2;
        const QRectF inner = bounds.adjusted(half, half, -half, -half);
        const qreal innerRadius = std::max<qreal>(0, radius - half);
        QPen pen(border, s.borderWidth);
        // With no corner radius this keeps the border's corners square; Qt's default bevel join
        // would cut them off.
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(inner, innerRadius, innerRadius);
    }
    painter.restore();
}

void applyDefaultShadow(QWidget* view)
{
    // A widget holds one graphics effect, and setting another would delete the one it has.
    if (!view || view->graphicsEffect())
        return;
    auto* shadow = new QGraphicsDropShadowEffect(view);
    shadow->setColor(QColor(0, 0, 0, 255));
    // A layer's shadow radius is a blur extent; Qt's blur radius covers about twice that.
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 0);
    view->setGraphicsEffect(shadow);
}

} // namespace kalvo
