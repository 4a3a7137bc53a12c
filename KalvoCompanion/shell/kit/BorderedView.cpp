/*
 * Stacks a content widget and a transparent overlay in one parent, masks the content to the path
 * from outline() and strokes the same path on the overlay. Derived classes supply the path and
 * call finishSetUp() at the end of their constructors. After that, each resize event refits both
 * children and rebuilds the mask.
 */
#include "BorderedView.h"

#include <QPainter>
#include <QRegion>

namespace kalvo {

class BorderedView::Overlay : public QWidget {
public:
    explicit Overlay(BorderedView* owner)
        : QWidget(owner)
        , m_owner(owner)
    {
        // Clicks pass through the overlay to the content beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(m_owner->color(), m_owner->lineWidth(), Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(m_owner->outline(QRectF(rect())));
    }

private:
    BorderedView* m_owner;
};

BorderedView::BorderedView(QWidget* content, const QColor& color, qreal lineWidth, QWidget* parent)
    : QWidget(parent)
    , m_content(content)
    , m_color(color)
    , m_lineWidth(lineWidth)
{
    if (content) {
        content->setParent(this);
        content->show();
    }
}

// Left to the derived constructors because outline() is pure virtual in this class and can't be
// reached through a half-built object.
void BorderedView::finishSetUp()
{
    m_overlay = new Overlay(this);
    m_overlay->raise();
    // Takes the larger value per dimension: a hint of 40x20 and a current size of 30x30 give
    // 40x30.
    resize(m_content ? m_content->sizeHint().expandedTo(m_content->size()) : QSize());
}

void BorderedView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_content) {
        m_content->setGeometry(rect());
        // The mask has whole-pixel edges because the polygon is rounded to integer points; the
        // antialiased stroke is drawn over them.
        m_content->setMask(QRegion(outline(QRectF(rect())).toFillPolygon().toPolygon()));
    }
    if (m_overlay)
        m_overlay->setGeometry(rect());
}

CircleBorder::CircleBorder(QWidget* content, const QColor& color, qreal lineWidth, QWidget* parent)
    : BorderedView(content, color, lineWidth, parent)
{
    finishSetUp();
}

QPainterPath CircleBorder::outline(const QRectF& bounds) const
{
    const qreal side = std::min(bounds.width(), bounds.height());
    QPainterPath path;
    // Centres the largest circle that fits: bounds of 100x60 give side 60, starting at x 20 and y
    // 0.
    path.addEllipse(QRectF(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side));
    return path;
}

RoundedRectangleBorder::RoundedRectangleBorder(
    QWidget* content, qreal cornerRadius, const QColor& color, qreal lineWidth, QWidget* parent)
    : BorderedView(content, color, lineWidth, parent)
    , m_cornerRadius(cornerRadius)
{
    finishSetUp();
}

QPainterPath RoundedRectangleBorder::outline(const QRectF& bounds) const
{
    QPainterPath path;
    path.addRoundedRect(bounds, m_cornerRadius, m_cornerRadius);
    return path;
}

RoundedRectangleBorder* roundedRectangleBorder(QWidget* view, qreal cornerRadius, const QColor& color, qreal lineWidth)
{
    // Read before the wrapper is built, because its constructor makes the view its own child.
    QWidget* parent = view ? view->parentWidget() : nullptr;
    return new RoundedRectangleBorder(view, cornerRadius, color, lineWidth, parent);
}

} // namespace kalvo
