// The content view's hovering in compact mode: the controls it shows and the window's drawn shape.
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/CompanionButtonsView.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "LiveMentorContentView.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

namespace kalvo {

namespace {

// Turns pointer positions into the flag m_isHoveringOverRelevantView and fades the compact
// window's panel box, radial menu and title bar when that flag flips. Mouse events enter through
// eventFilter, which maps them to view coordinates for updateHover; statusMenuShownDidChange
// handles a status menu that closes with the pointer already outside. A separate timed path shows
// the box briefly without hovering, and the forced state keeps hover changes from fading it. The
// window's drawn shape is recomputed after a flip, because the title bar and the menu belong to it
// just while hovering.
constexpr int hoverFadeMs = 250;
constexpr int containerInfoDisplayMs = 4000;

} // namespace

void LiveMentorContentView::setRadialMenuController(RadialMenuController* controller)
{
    m_radialMenuController = controller;
}

// The area is larger for a pointer that is already inside: the menu's oval counts only when
// wasHovering is true. Crossing that oval from outside therefore does not bring the controls up,
// but moving out from the avatar to a bubble keeps them.
bool LiveMentorContentView::isOverRelevantArea(const QPoint& point, bool wasHovering) const
{
    // Once hovering, the radial menu's circle keeps the controls up while the pointer moves
    // out to a bubble.
    if (wasHovering && m_radialMenuController) {
        const QRectF menu = m_radialMenuController->menuFrame();
        QPainterPath oval;
        oval.addEllipse(menu);
        if (!menu.isEmpty() && oval.contains(QPointF(point)))
            return true;
    }
    if (m_containerInfoView && m_containerInfoView->geometry().contains(point))
        return true;
    if (delegate && delegate->titleBarContains(point))
        return true;
    // The avatar's circle, not the transparent corners of its square.
    const QRectF player(m_playerContainerView->geometry());
    if (windowDisplayMode() != WindowMode::compact)
        return player.contains(QPointF(point));
    QPainterPath circle;
    circle.addEllipse(player);
    return circle.contains(QPointF(point));
}

void LiveMentorContentView::updateHover(const QPoint& point)
{
    if (windowDisplayMode() != WindowMode::compact)
        return;
    const bool was = m_isHoveringOverRelevantView;
    const bool now = isOverRelevantArea(point, was);
    // Stored before the controls change, since updateWindowShape reads this flag to decide whether
    // the title bar and the menu belong to the shape.
    m_isHoveringOverRelevantView = now;
    stopTitleDisplayTimer();
    // Only a change of state goes further, so a stream of mouse moves inside the area does not
    // restart the fades.
    if (now == was)
        return;
    // With the status menu open, leaving clears the flag but keeps the controls up;
    // statusMenuShownDidChange hides them if the menu closes while the pointer is outside the
    // view.
    if (now)
        showHoverControls();
    else if (!m_buttonsController || !m_buttonsController->isStatusMenuShown())
        hideHoverControls();
    updateWindowShape();
}

void LiveMentorContentView::statusMenuShownDidChange(bool shown)
{
    // The change of the menu carries no pointer position, so the cursor is asked for directly.
    const QPoint pointer = mapFromGlobal(QCursor::pos());
    if (!rect().contains(pointer) && !shown) {
        m_isHoveringOverRelevantView = false;
        stopTitleDisplayTimer();
        hideHoverControls();
        updateWindowShape();
    }
}

void LiveMentorContentView::updateWindowShape()
{
    auto* window = dynamic_cast<MentorWindow*>(this->window());
    if (!window)
        return;
    if (windowDisplayMode() != WindowMode::compact) {
        window->setDrawnShape(std::nullopt);
        return;
    }
    // The avatar's circle and the panel's box; the title bar and the radial menu while shown.
    const QPoint offset = mapTo(window, QPoint(0, 0));
    QRegion shape(m_playerContainerView->geometry(), QRegion::Ellipse);
    if (m_containerInfoView)
        shape += m_containerInfoView->geometry();
    if (m_isHoveringOverRelevantView) {
        if (delegate)
            shape += delegate->titleBarFrame();
        if (m_radialMenuController)
            shape += QRegion(m_radialMenuController->menuFrame().toAlignedRect(), QRegion::Ellipse);
    }
    // The pieces are collected in this view's coordinates, while the window expects its own, hence
    // the single shift at the end.
    window->setDrawnShape(shape.translated(offset));
}

void LiveMentorContentView::showHoverControls()
{
    if (!m_forcedlyShowContainerInfo)
        fadeContainerInfo(true);
    if (m_radialMenuController)
        m_radialMenuController->show(true);
    if (delegate)
        delegate->fadeTitleBar(true, true);
}

void LiveMentorContentView::hideHoverControls()
{
    if (!m_forcedlyShowContainerInfo)
        fadeContainerInfo(false);
    if (m_radialMenuController)
        m_radialMenuController->hide(true);
    if (delegate)
        delegate->fadeTitleBar(false, true);
}

void LiveMentorContentView::fadeContainerInfo(bool visible)
{
    // The dismiss callback below does not wait for the fade to end; it runs on every request to
    // hide the box, including the one made when the panel is built.
    Animator::fade(m_containerInfoView, visible ? 1 : 0, hoverFadeMs);
    if (!visible && onDismissInfoView)
        onDismissInfoView();
}

void LiveMentorContentView::stopTitleDisplayTimer()
{
    if (m_titleDisplayTimer) {
        m_titleDisplayTimer->stop();
        // Deferred because this also runs inside the timer's own timeout handler, where deleting
        // the sender at once would be unsafe. Clearing the pointer by hand makes
        // isTitleDisplayTimerActive false immediately.
        m_titleDisplayTimer->deleteLater();
        m_titleDisplayTimer = nullptr;
    }
}

void LiveMentorContentView::showContainerInfoTemporarily()
{
    if (windowDisplayMode() != WindowMode::compact || m_isHoveringOverRelevantView)
        return;
    stopTitleDisplayTimer();
    QPointer<LiveMentorContentView> self(this);
    // The countdown starts only after a completed fade, so the box goes about 250 + 4000 = 4250 ms
    // after the call. An interrupted fade starts no timer, and the guarded pointer covers a view
    // destroyed meanwhile.
    Animator::fade(m_containerInfoView, 1, hoverFadeMs, QEasingCurve::InOutQuad, [self](bool finished) {
        if (!self || !finished)
            return;
        self->stopTitleDisplayTimer();
        auto* timer = new QTimer(self);
        timer->setSingleShot(true);
        timer->setInterval(containerInfoDisplayMs);
        QObject::connect(timer, &QTimer::timeout, self, [self] {
            if (!self)
                return;
            self->stopTitleDisplayTimer();
            if (!self->m_isHoveringOverRelevantView && !self->m_forcedlyShowContainerInfo)
                self->fadeContainerInfo(false);
        });
        self->m_titleDisplayTimer = timer;
        timer->start();
    });
}

void LiveMentorContentView::setForcedlyShowContainerInfo(bool forced)
{
    if (forced == m_forcedlyShowContainerInfo)
        return;
    // Releasing changes just the flag: the box keeps its current opacity until a later hover
    // change or rebuild fades it.
    m_forcedlyShowContainerInfo = forced;
    if (forced)
        Animator::fade(m_containerInfoView, 1, hoverFadeMs);
}

bool LiveMentorContentView::isPanelInteractive(const QPoint& point) const
{
    if (!m_containerInfoView || !m_containerInfoView->geometry().contains(point) || !m_panelView)
        return false;
    return m_panelView->isInteractive(m_panelView->mapFrom(this, point));
}

bool LiveMentorContentView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Enter:
    case QEvent::Leave: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != window() || !isVisible())
            break;
        // Enter and Leave use the current cursor position; a move uses the position stored in the
        // event, which may lag behind the cursor.
        QPoint global = QCursor::pos();
        if (event->type() == QEvent::MouseMove)
            global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        QPoint point = mapFromGlobal(global);
        // Leaving the window leaves every part of it, wherever the pointer is reported.
        if (event->type() == QEvent::Leave && widget == window() && !window()->geometry().contains(global))
            point = QPoint(-1, -1);
        updateHover(point);
        break;
    }
    default:
        break;
    }
    return MentorContentView::eventFilter(watched, event);
}

} // namespace kalvo
