/*
 * Paints a presence dot and asks for a repaint when its model changes. The badge holds a reference
 * to the model and subscribes to its status and style; the callbacks ignore the new value because
 * painting reads both from the model again. The dot is centred in whatever size the widget has.
 */
#include "StatusBadge.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace kalvo {

namespace {
constexpr qreal dotSize = 12;
}

QColor StatusBadge::color(Status status)
{
    // The toolkit's standard colours in the dark appearance.
    switch (status) {
    case Status::online:
        return QColor(48, 209, 88);
    case Status::offline:
        return QColor(142, 142, 147);
    case Status::away:
        return QColor(255, 159, 10);
    case Status::busy:
        return QColor(255, 69, 58);
    }
    // Reached only by a value outside the four cases; it looks like offline.
    return QColor(142, 142, 147);
}

StatusBadgeModel::StatusBadgeModel(StatusBadge::Status status, StatusBadge::Style style)
    : status(status)
{
    // The parameter hides the member, so `this->` is needed to replace the default stroke style.
    this->style = style;
}

StatusBadge::StatusBadge(StatusBadgeModel& viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Clicks and hover go to the widget under the badge.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Immediate delivery: the badge is redrawn in the same turn as the change.
    m_statusSubscription
        = viewModel.status.subscribe([this](const Status&) { update(); }, platform::Delivery::immediate);
    m_styleSubscription = viewModel.style.subscribe([this](const Style&) { update(); }, platform::Delivery::immediate);
}

void StatusBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the 28-point size hint the dot starts at (28 - 12) / 2 = 8 and ends at 20.
    const QRectF dot(QPointF(width() - dotSize, height() - dotSize) / 2, QSizeF(dotSize, dotSize));
    const QRectF ring = dot.adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_viewModel.style() == Style::shadow) {
        // A soft dark ring: a black glow of radius 8 around the dot, kept to a 4-point band.
        QRadialGradient glow(dot.center(), dotSize / 2 + 4);
        glow.setColorAt(0, QColor(0, 0, 0, 200));
        // This stop lies on the dot's edge: 6 / 10 = 0.6 of the gradient's radius.
        glow.setColorAt(dotSize / 2 / (dotSize / 2 + 4), QColor(0, 0, 0, 160));
        glow.setColorAt(1, QColor(0, 0, 0, 0));
        QPainterPath band;
        band.addEllipse(ring.adjusted(-2, -2, 2, 2));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawPath(band);
    }
    // The dot goes over the glow, which therefore shows only outside it, and under the outline
    // drawn next.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(m_viewModel.status()));
    painter.drawEllipse(dot);
    if (m_viewModel.style() == Style::stroke) {
        QPen pen(QColor(0, 0, 0, int(0.7 * 255)), 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The ring's radius is 5.5 and the pen is 2 wide, so the outline covers 4.5 to 6.5, half a
        // point beyond the dot.
        painter.drawEllipse(ring);
    }
}

} // namespace kalvo
