#pragma once

#include "HoverableButtonColorPalette.h"
#include "SymbolImage.h"

#include <QAbstractButton>
#include <QSize>

#include <optional>

namespace kalvo {

// A symbol together with the palette it is currently rendered in.
struct SymbolButtonImage {
    SymbolImage symbol;
    QList<QColor> palette;
};

// A borderless circular symbol button whose symbol colours follow the pointer, the selection
// and the enabled state (shared by ToggleButton and HoverableSymbolButton). The symbol is drawn
// scaled proportionally to fit the button.
class HoverableButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class ColorList { normal, hovered, selected, disabled };

    HoverableButton(const QSize& buttonSize, qreal symbolSize, QWidget* parent);

    virtual bool isSelected() const { return m_isSelected; }
    virtual void setIsSelected(bool selected) = 0;
    // Re-renders the current symbol with `colors`; none stands for the normal list.
    void applySymbolColors(const std::optional<QList<QColor>>& colors);

    const std::optional<SymbolButtonImage>& image() const { return m_image; }
    void setImage(const std::optional<SymbolButtonImage>& image);
    // The colours the symbol is drawn in now (empty without a symbol).
    QList<QColor> currentColors() const { return m_image ? m_image->palette : QList<QColor>(); }

    const QSize& buttonSize() const { return m_buttonSize; }
    qreal symbolSize() const { return m_symbolSize; }
    virtual QList<QColor> colors(ColorList list) const = 0;

protected:
    // Disabled -> disabled list; selected -> selected list; else normal list.
    void applyStateColors();

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    bool m_isSelected = false;

private:
    QSize m_buttonSize;
    qreal m_symbolSize;
    std::optional<SymbolButtonImage> m_image;
    // The last rendering, reused while the symbol, palette and size stay the same.
    QImage m_rendered;
    QString m_renderedKey;
};

} // namespace kalvo
