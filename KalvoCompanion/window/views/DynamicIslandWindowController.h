#pragma once

#include "CompanionPanelView.h"
#include "DynamicIslandViewModel.h"
#include "KalvoCompanion/interfaces/DynamicIsland.h"
#include "Spring.h"

#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <memory>

class QScreen;

namespace kalvo {

// The island's drawing: the black shape hanging from the top edge with concave top corners,
// and, while open, the companion panel inside it. Assistive technology reads the shown
// companion's name as the island's.
class DynamicIslandView : public QWidget {
    Q_OBJECT
public:
    explicit DynamicIslandView(DynamicIslandViewModel& vm, QWidget* parent = nullptr);
    ~DynamicIslandView() override;

    DynamicIslandViewModel& vm() const { return m_vm; }
    CompanionPanelView* panel() const { return m_panel; }
    bool buttonsVisible() const { return m_buttonsVisible; }
    // Scale of the drawing for the model's screen.
    qreal scale() const;
    // The island's shape in this view's coordinates, as drawn now (mid-animation included).
    QRectF currentShapeRect() const;

signals:
    // The drawn shape changed (animation frame or new placement).
    void shapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void statusDidChange(DynamicIslandViewModel::Status status);
    void placePanel();

    DynamicIslandViewModel& m_vm;
    QPointer<CompanionPanelView> m_panel;
    bool m_buttonsVisible = false;
    // Island size and corner radius as drawn, animated between closed and opened.
    QSizeF m_islandSize;
    qreal m_radius = 8;
    qreal m_shadowOpacity = 0;
    // The model's spring: response 0.5 s, damping fraction 0.6.
    SpringAnimation m_animation { Spring::withResponse(0.5, 0.6) };
    std::vector<platform::Subscription> m_subscriptions;
};

// A transparent, borderless window as large as the screen, above all others; only the drawn
// island takes the pointer (X11 input shape), so clicks elsewhere reach the windows below.
class DynamicIslandWindow : public QWidget {
    Q_OBJECT
public:
    DynamicIslandWindow();
    // Sets the X11 input and bounding shapes to `rect` (widget coordinates).
    void setIslandShape(const QRect& inputRect, const QRect& visibleRect);
};

// Puts the island on a screen, places its notch area and opens it briefly at creation.
class DynamicIslandWindowController : public DynamicIsland {
    Q_OBJECT
public:
    DynamicIslandWindowController(QScreen* screen, CompanionNavigationController& navigationController,
        CompanionButtonsController& buttonsController, DynamicIslandTiming timing = DynamicIslandTiming(),
        DynamicIslandViewModel::CompanionChanges companionChanges = {}, MentorInfoRef currentMentor = nullptr);
    ~DynamicIslandWindowController() override;

    DynamicIslandWindow* window() const override { return m_window; }
    void cancelSubscriptions() override;
    DynamicIslandViewModel* vm() const { return m_vm.get(); }
    DynamicIslandView* view() const { return m_view; }

    // Re-places the window and the notch area on `screen` (after a display change).
    void updateFrame(QScreen* screen);
    // The island's notch size for a screen: no camera housing is reported on X11.
    static QSizeF islandSize(QScreen* screen);

private:
    void updateShape();

    std::unique_ptr<DynamicIslandViewModel> m_vm;
    QPointer<DynamicIslandWindow> m_window;
    QPointer<DynamicIslandView> m_view;
};

} // namespace kalvo
