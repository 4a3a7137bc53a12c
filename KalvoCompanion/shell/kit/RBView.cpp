/*
 * Paints a layer over the widget's whole rectangle and passes colour, border and radius changes on
 * to it, with a repaint after each; clipping and mouse transparency are left to Qt.
 */
#include "RBView.h"

#include <QPainter>
#include <QRegion>

namespace kalvo {

RBView::RBView(QWidget* parent)
    : QWidget(parent)
{
}

void RBView::setAcceptsInteractionEvents(bool accepts)
{
    m_acceptsInteractionEvents = accepts;
    // Qt skips the widget and its children when looking for the mouse's receiver.
    setAttribute(Qt::WA_TransparentForMouseEvents, !accepts);
}

void RBView::setMask(const std::optional<QPainterPath>& path)
{
    m_mask = path;
    if (path) {
        m_layer.ensure();
        // The region is built from whole-pixel points, so curves become short straight edges
        // without smoothing.
        QWidget::setMask(QRegion(path->toFillPolygon().toPolygon()));
    } else if (m_layer.exists()) {
        // Setting a mask creates the layer, so without a layer there is no mask to clear.
        clearMask();
    }
}

void RBView::setBackgroundColor(const std::optional<QColor>& color)
{
    m_layer.setBackgroundColor(color);
    update();
}

void RBView::setBorderColor(const std::optional<QColor>& color)
{
    m_layer.setBorderColor(color);
    update();
}

void RBView::setBorderWidth(qreal width)
{
    m_layer.setBorderWidth(width);
    update();
}

void RBView::setCornerRadius(qreal radius)
{
    m_layer.setCornerRadius(radius);
    update();
}

QWidget* RBView::hitTest(const QPoint& point) const
{
    if (!m_acceptsInteractionEvents || !rect().contains(point))
        return nullptr;
    QWidget* child = childAt(point);
    // No child at the point means the view itself was hit.
    return child ? child : const_cast<RBView*>(this);
}

void RBView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    m_layer.paint(painter, QRectF(rect()));
}

} // namespace kalvo
