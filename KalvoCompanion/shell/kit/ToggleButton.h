#pragma once

#include "HoverableButton.h"

#include <functional>

namespace kalvo {

// A circular symbol button with a selected and an unselected image; a click flips the
// selection and reports it through onButton.
class ToggleButton : public HoverableButton {
    Q_OBJECT
public:
    ToggleButton(const SymbolImage& selectedImage, const SymbolImage& unselectedImage,
        std::function<void(bool)> onButton, QSize buttonSize = QSize(40, 40), qreal symbolSize = 24,
        QWidget* parent = nullptr);

    QList<QColor> normalStateColors;
    QList<QColor> hoveredStateColors;
    QList<QColor> selectedStateColors;
    QList<QColor> disabledStateColors;

    void setIsSelected(bool selected) override;
    bool isIgnoreClicks() const { return m_isIgnoreClicks; }
    void setIsIgnoreClicks(bool ignore) { m_isIgnoreClicks = ignore; }
    const SymbolImage& selectedImage() const { return m_selectedImage; }
    const SymbolImage& unselectedImage() const { return m_unselectedImage; }

    QList<QColor> colors(ColorList list) const override;
    QSize sizeHint() const override { return QSize(40, 40); }

    // The button's action.
    void toggle();
    void updateAppearance();

private:
    bool m_isIgnoreClicks = false;
    std::function<void(bool)> m_onButton;
    SymbolImage m_selectedImage;
    SymbolImage m_unselectedImage;
};

} // namespace kalvo
