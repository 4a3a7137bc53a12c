#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

namespace kalvo {

// Clips its one content view to a shape and strokes the shape's outline over it; the stroke is
// centred on the outline, so half of it lies outside the clipped content.
class BorderedView : public QWidget {
    Q_OBJECT
public:
    QWidget* content() const { return m_content; }
    const QColor& color() const { return m_color; }
    qreal lineWidth() const { return m_lineWidth; }
    virtual QPainterPath outline(const QRectF& bounds) const = 0;

protected:
    BorderedView(QWidget* content, const QColor& color, qreal lineWidth, QWidget* parent);
    void resizeEvent(QResizeEvent* event) override;
    void finishSetUp();

private:
    class Overlay;
    QPointer<QWidget> m_content;
    QColor m_color;
    qreal m_lineWidth;
    QWidget* m_overlay = nullptr;
};

class CircleBorder : public BorderedView {
    Q_OBJECT
public:
    CircleBorder(QWidget* content, const QColor& color, qreal lineWidth, QWidget* parent = nullptr);
    QPainterPath outline(const QRectF& bounds) const override;
};

class RoundedRectangleBorder : public BorderedView {
    Q_OBJECT
public:
    RoundedRectangleBorder(
        QWidget* content, qreal cornerRadius, const QColor& color, qreal lineWidth, QWidget* parent = nullptr);
    qreal cornerRadius() const { return m_cornerRadius; }
    QPainterPath outline(const QRectF& bounds) const override;

private:
    qreal m_cornerRadius;
};

// Wraps `view` in a RoundedRectangleBorder with the same values.
RoundedRectangleBorder* roundedRectangleBorder(QWidget* view, qreal cornerRadius, const QColor& color, qreal lineWidth);

} // namespace kalvo
