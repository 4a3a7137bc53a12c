/*
 * Runs a stored handler on each click and answers the base button's colour queries from a palette
 * held here. A click passes through buttonClicked, which looks up the current handler at that
 * moment.
 */
#include "HoverableSymbolButton.h"

namespace kalvo {

HoverableSymbolButton::HoverableSymbolButton(const SymbolImage& image, QSize buttonSize, qreal symbolSize,
    const HoverableButtonColorPalette& colorPalette, QWidget* parent)
    : HoverableButton(buttonSize, symbolSize, parent)
    , m_colorPalette(colorPalette)
{
    setImage(SymbolButtonImage { image, {} });
    applyStateColors();
}

QList<QColor> HoverableSymbolButton::colors(ColorList list) const
{
    switch (list) {
    case ColorList::normal:
        return m_colorPalette.normalStateColors;
    case ColorList::hovered:
        return m_colorPalette.hoveredStateColors;
    case ColorList::selected:
        return m_colorPalette.selectedStateColors;
    case ColorList::disabled:
        return m_colorPalette.disabledStateColors;
    }
    return m_colorPalette.normalStateColors;
}

void HoverableSymbolButton::setOnClick(std::function<void()> onClick)
{
    m_onClick = std::move(onClick);
    // The connection is made once and kept, so a second setOnClick swaps the handler without
    // making one click run it twice. An empty handler leaves clicks without effect.
    if (!m_clickConnection)
        m_clickConnection = connect(this, &QAbstractButton::clicked, this, &HoverableSymbolButton::buttonClicked);
}

void HoverableSymbolButton::buttonClicked()
{
    if (m_onClick)
        m_onClick();
}

} // namespace kalvo
