#pragma once

#include <QColor>
#include <QGraphicsEffect>

#include <optional>

class QWidget;

namespace kalvo {

// Gives every pixel a widget draws the tint's red, green and blue, keeping the pixel's alpha.
class ColorClampEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit ColorClampEffect(const QColor& tint, QObject* parent = nullptr);
    const QColor& tint() const { return m_tint; }

protected:
    void draw(QPainter* painter) override;

private:
    QColor m_tint;
};

// Installs the tint on `view` (replacing its graphics effect), or removes it with none.
void applyColorTint(QWidget* view, const std::optional<QColor>& color);

} // namespace kalvo
