/*
 * Lays out the companion's player, overlays, caption bar, logo and mode button for the current
 * window mode, and ties the shown player to the live session. setPlayerView() connects a player to
 * the session through a playback object owned here, then places it. Resizes of the view or its
 * player container, and a new player, lead to layOut(), which takes the frames from windowgeometry
 * and clips the player to an ellipse in compact mode. The session is released in the destructor,
 * after its link to the player has been cut.
 */
#include "LiveMentorContentView.h"

#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DragAndDropView.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"

#include <QApplication>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

namespace kalvo {

namespace {

// Keeps the shown player the size of the container (its width and height follow).
class PlayerContainerView : public QWidget {
public:
    using QWidget::QWidget;
    // Asked at each resize and not stored as a pointer, so a change of player needs no update
    // here.
    std::function<QWidget*()> shownPlayer;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // A player that has been moved to another parent is left alone.
        if (QWidget* player = shownPlayer ? shownPlayer() : nullptr; player && player->parentWidget() == this)
            player->setGeometry(rect());
        if (overlaysChanged)
            overlaysChanged();
    }

public:
    // Leads back to layOut(), which sets this container's geometry. The loop ends there, because
    // setting an unchanged geometry sends no further resize event.
    std::function<void()> overlaysChanged;
};

} // namespace

LiveMentorContentView::LiveMentorContentView(std::unique_ptr<MentorLiveSession> session, QWidget* parent)
    : LiveMentorContentView(std::move(session), AvatarPlayerView::Options {}, parent)
{
}

LiveMentorContentView::LiveMentorContentView(
    std::unique_ptr<MentorLiveSession> session, AvatarPlayerView::Options playerOptions, QWidget* parent)
    : MentorContentView(parent)
    , m_session(std::move(session))
    , m_playerOptions(std::move(playerOptions))
{
    // Players are placed by hand in the container: a slide moves two of them side by side.
    auto* container = new PlayerContainerView(this);
    container->shownPlayer = [this]() -> QWidget* { return m_playerView.data(); };
    m_playerContainerView = container;
    // makePlayerView() gives a player without a parent; until it is put in the container nothing
    // owns it.
    auto* first = makePlayerView();
    first->setParent(m_playerContainerView);
    first->setGeometry(m_playerContainerView->rect());
    setPlayerView(first);
    first->showAppIconPlaceholder();
    container->overlaysChanged = [this] { layOut(); };
    // Hovering is followed over every part of the window, whichever child is under the pointer.
    qApp->installEventFilter(this);
    setAcceptDrops(true);
    dragDropView();
    // The subscriber's first call is skipped and later ones apply the mode. The flag is copied
    // into the lambda, which is mutable so that it can clear its own copy.
    bool initial = true;
    m_windowDisplayModeSubscription = windowDisplayMode.subscribe(
        [this, initial](const WindowMode&) mutable {
            if (std::exchange(initial, false))
                return;
            applyWindowDisplayMode();
        },
        platform::Delivery::immediate);
}

LiveMentorContentView::~LiveMentorContentView()
{
    qApp->removeEventFilter(this);
    // Both subscriptions end first, so no change reaches this object while it is being taken
    // apart.
    m_windowDisplayModeSubscription = {};
    m_isStatusMenuShownSubscription = {};
    // The session may still hold the seam while it winds down.
    m_session->playerView = nullptr;
    m_session.reset();
}

void LiveMentorContentView::stopLiveSession(StopReason reason)
{
    m_session->stopLiveSession(reason);
}

AvatarPlayerView* LiveMentorContentView::makePlayerView() const
{
    return new AvatarPlayerView(m_playerOptions);
}

// Makes a player the one the session plays into. Null and the current player are ignored, so a
// player can be replaced but not removed. The previous view is not deleted here.
void LiveMentorContentView::setPlayerView(AvatarPlayerView* view)
{
    if (!view || view == m_playerView)
        return;
    auto playback = std::make_unique<AvatarPlayerPlayback>(*view);
    // The session gets the new playback before the assignment below destroys the old one, so its
    // pointer does not refer to a deleted object in between. Moving the unique_ptr leaves the
    // address unchanged.
    m_session->playerView = playback.get();
    m_playback = std::move(playback);
    m_playerView = view;
    layOut();
}

// Either controller may be null. The old subscription is dropped before a new one is made, so a
// replaced buttons controller no longer reports its status menu here.
void LiveMentorContentView::setPanelControllers(
    CompanionButtonsController* buttons, CompanionNavigationController* navigation)
{
    m_buttonsController = buttons;
    m_navigationController = navigation;
    m_isStatusMenuShownSubscription = {};
    if (buttons) {
        bool initial = true;
        QPointer<LiveMentorContentView> self(this);
        m_isStatusMenuShownSubscription = buttons->isStatusMenuShown.subscribe(
            [self, initial](const bool& shown) mutable {
                if (!std::exchange(initial, false) && self)
                    self->statusMenuShownDidChange(shown);
            },
            platform::Delivery::immediate);
    }
    rebuildLayout();
}

void LiveMentorContentView::resizeEvent(QResizeEvent* event)
{
    MentorContentView::resizeEvent(event);
    layOut();
}

void LiveMentorContentView::layOut()
{
    const WindowMode mode = windowDisplayMode();
    const QSizeF size(this->size());
    const QSizeF modeButtonSize = m_modeButton ? QSizeF(m_modeButton->sizeHint()) : QSizeF();
    const windowgeometry::ContentLayout layout = windowgeometry::contentLayout(mode, size, modeButtonSize);
    // A widget that does not exist, or for which the layout gives no frame, is skipped and keeps
    // its earlier geometry. Frames are converted with the view's height before they are used.
    auto place = [&](QWidget* widget, const std::optional<QRectF>& frame) {
        if (widget && frame)
            widget->setGeometry(windowgeometry::toWidgetRect(*frame, size.height()).toRect());
    };
    place(m_playerContainerView, layout.player);
    // Read after the container has been placed, so the masks below use its new size. The rectangle
    // starts at (0, 0), as masks are in the widget's own coordinates.
    const QRect player = m_playerContainerView->rect();
    std::optional<QPainterPath> oval;
    if (mode == WindowMode::compact) {
        // The avatar becomes a circle.
        QPainterPath path;
        path.addEllipse(QRectF(player));
        oval = path;
    }
    if (m_playerView)
        m_playerView->outputView()->setMask(oval);
    // The whole container is clipped, so the square's corners show what lies behind.
    if (oval)
        m_playerContainerView->setMask(QRegion(player, QRegion::Ellipse));
    else
        m_playerContainerView->clearMask();
    // Overlays take the player's rectangle and the same ellipse, or they would show in the corners
    // of a compact window. Leaving compact mode must clear the mask, since a widget keeps it until
    // told otherwise.
    for (const auto& overlay : m_overlays) {
        if (!overlay)
            continue;
        overlay->setGeometry(player);
        if (oval)
            overlay->setMask(QRegion(player, QRegion::Ellipse));
        else
            overlay->clearMask();
    }
    place(m_containerInfoView, layout.infoBox);
    place(m_captionBar, layout.captionBar);
    if (m_captionBar) {
        // The buttons sit in the middle of the bar, over its full height.
        if (auto* buttons = m_captionBar->findChild<QWidget*>(QStringLiteral("captionButtons"))) {
            // A bar 300 wide with buttons 120 wide puts them at (300 - 120) / 2 = 90. The width is
            // kept and only the height follows the bar.
            buttons->setGeometry(
                (m_captionBar->width() - buttons->width()) / 2, 0, buttons->width(), m_captionBar->height());
            buttons->raise();
        }
    }
    place(m_logoView, layout.logo);
    place(m_modeButton, layout.modeButton);
    // Covers the whole view and not just the player.
    if (m_dragDropView)
        m_dragDropView->setGeometry(rect());
}

} // namespace kalvo
