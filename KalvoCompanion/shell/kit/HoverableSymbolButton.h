#pragma once

#include "HoverableButton.h"

#include <functional>

namespace kalvo {

// A circular symbol button with a click handler and a replaceable colour palette.
class HoverableSymbolButton : public HoverableButton {
    Q_OBJECT
public:
    explicit HoverableSymbolButton(const SymbolImage& image, QSize buttonSize = QSize(40, 40), qreal symbolSize = 24,
        const HoverableButtonColorPalette& colorPalette = HoverableButtonColorPalette::standard(),
        QWidget* parent = nullptr);

    const HoverableButtonColorPalette& colorPalette() const { return m_colorPalette; }
    void setColorPalette(const HoverableButtonColorPalette& palette) { m_colorPalette = palette; }
    void setIsSelected(bool selected) override { m_isSelected = selected; }
    // Installing a handler makes the button its own target with buttonClicked.
    void setOnClick(std::function<void()> onClick);
    void buttonClicked();

    QList<QColor> colors(ColorList list) const override;
    QSize sizeHint() const override { return buttonSize(); }

private:
    HoverableButtonColorPalette m_colorPalette;
    std::function<void()> m_onClick;
    QMetaObject::Connection m_clickConnection;
};

} // namespace kalvo
