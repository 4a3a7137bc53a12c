#pragma once

#include "CompanionButtonsView.h"
#include "CompanionNavigation.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace kalvo {

// The companion panel: the navigation header (56 high) above one row of buttons (40 high).
class CompanionPanelView : public QWidget {
    Q_OBJECT
public:
    CompanionPanelView(CompanionButtonsController& buttonsController,
        CompanionNavigationController& navigationController, QWidget* parent = nullptr);

    CompanionNavigationView* navigationView() const { return m_navigationView; }
    CompanionButtonsView* buttonsView() const { return m_buttonsView; }
    bool hideArrowsAlways() const { return m_hideArrowsAlways; }
    // Also hides the header's arrows for good.
    void setHideArrowsAlways(bool hide);

    // A point on a visible arrow (grown by 2 points) or on the buttons row.
    bool isInteractive(const QPoint& point) const;

private:
    QPointer<QVBoxLayout> m_stackView;
    QPointer<CompanionNavigationView> m_navigationView;
    QPointer<CompanionButtonsView> m_buttonsView;
    bool m_hideArrowsAlways = false;
};

} // namespace kalvo
