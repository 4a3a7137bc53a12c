/*
 * A button whose click flips the selection, changes the image to match and then tells a callback.
 * toggle sets the new state through setIsSelected, but calls the callback itself, so a selection
 * set from code is not reported. The four public colour lists are handed out through the colors()
 * override.
 */
#include "ToggleButton.h"

#include "Colors.h"

namespace kalvo {

ToggleButton::ToggleButton(const SymbolImage& selectedImage, const SymbolImage& unselectedImage,
    std::function<void(bool)> onButton, QSize buttonSize, qreal symbolSize, QWidget* parent)
    : HoverableButton(buttonSize, symbolSize, parent)
    , normalStateColors(Colors::normalSymbolColors())
    , hoveredStateColors(Colors::hoveredSymbolColors())
    , selectedStateColors(Colors::selectedSymbolColors())
    , disabledStateColors(Colors::disabledSymbolColors())
    , m_onButton(std::move(onButton))
    , m_selectedImage(selectedImage)
    , m_unselectedImage(unselectedImage)
{
    connect(this, &QAbstractButton::clicked, this, &ToggleButton::toggle);
    // While the base constructor runs, this class's colors() override and images are not available
    // yet, so the first appearance is applied here.
    updateAppearance();
}

QList<QColor> ToggleButton::colors(ColorList list) const
{
    switch (list) {
    case ColorList::normal:
        return normalStateColors;
    case ColorList::hovered:
        return hoveredStateColors;
    case ColorList::selected:
        return selectedStateColors;
    case ColorList::disabled:
        return disabledStateColors;
    }
    return normalStateColors;
}

void ToggleButton::setIsSelected(bool selected)
{
    m_isSelected = selected;
    updateAppearance();
}

void ToggleButton::updateAppearance()
{
    setImage(SymbolButtonImage { m_isSelected ? m_selectedImage : m_unselectedImage, {} });
    applyStateColors();
}

void ToggleButton::toggle()
{
    // An ignored click changes neither selection nor image and is not reported.
    if (m_isIgnoreClicks)
        return;
    setIsSelected(!m_isSelected);
    // Called after the update, so a callback that reads the button finds the new state.
    if (m_onButton)
        m_onButton(m_isSelected);
    applyStateColors();
}

} // namespace kalvo
