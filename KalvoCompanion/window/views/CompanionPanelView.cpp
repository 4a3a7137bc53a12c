/*
 * Stacks the navigation header, 56 high, over the button row, 40 high, and tells whether a point
 * falls on an arrow or the row. Both children take their state from the controllers passed in; the
 * panel adds placement and a switch that keeps the arrows hidden.
 */
#include "CompanionPanelView.h"

namespace kalvo {

CompanionPanelView::CompanionPanelView(
    CompanionButtonsController& buttonsController, CompanionNavigationController& navigationController, QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_buttonsView = new CompanionButtonsView(std::make_unique<CompanionButtonsBuilder>(buttonsController), this);
    m_navigationView = new CompanionNavigationView(navigationController, this);
    m_stackView = new QVBoxLayout(this);
    m_stackView->setContentsMargins(0, 0, 0, 0);
    m_stackView->setSpacing(0);
    m_navigationView->setFixedHeight(56);
    m_buttonsView->setFixedHeight(40);
    m_stackView->addWidget(m_navigationView);
    m_stackView->addWidget(m_buttonsView);
}

// With false only the flag changes; the arrows stay as they are until the controller next sets
// them.
void CompanionPanelView::setHideArrowsAlways(bool hide)
{
    m_hideArrowsAlways = hide;
    m_navigationView->hideArrowsAlways = hide;
    if (hide)
        m_navigationView->setArrowsHidden(true, true);
}

bool CompanionPanelView::isInteractive(const QPoint& point) const
{
    auto onArrow = [&](QWidget* arrow) {
        if (!arrow || arrow->isHidden())
            return false;
        const QRect frame(arrow->mapTo(this, QPoint(0, 0)), arrow->size());
        // Two extra pixels on each side: the 30 by 30 left arrow at x 16 accepts x from 14 to 47.
        return frame.adjusted(-2, -2, 2, 2).contains(point);
    };
    if (onArrow(m_navigationView->leftArrowButton()) || onArrow(m_navigationView->rightArrowButton()))
        return true;
    return m_buttonsView->geometry().contains(point);
}

} // namespace kalvo
