#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

#include <optional>

class QPainter;
class QWidget;

namespace kalvo {

// The backing layer of a kit view: background, border and corner radius live here and nowhere
// else. A view has no layer until a setter asks for one; reading never creates it.
class ViewLayer {
public:
    bool exists() const { return m_state.has_value(); }
    void ensure();

    std::optional<QColor> backgroundColor() const;
    void setBackgroundColor(const std::optional<QColor>& color);
    std::optional<QColor> borderColor() const;
    void setBorderColor(const std::optional<QColor>& color);
    qreal borderWidth() const;
    void setBorderWidth(qreal width);
    qreal cornerRadius() const;
    void setCornerRadius(qreal radius);

    // Background, then border drawn inside `bounds`, both following the corner radius.
    void paint(QPainter& painter, const QRectF& bounds) const;

private:
    struct State {
        std::optional<QColor> backgroundColor;
        // A new layer's border colour is opaque black, as on a Core Animation layer.
        std::optional<QColor> borderColor = QColor(0, 0, 0);
        qreal borderWidth = 0;
        qreal cornerRadius = 0;
    };
    std::optional<State> m_state;
};

// Gives `view` the kit's default shadow (opaque black, radius 2, no offset) unless it already
// has a shadow or another graphics effect.
void applyDefaultShadow(QWidget* view);

} // namespace kalvo
