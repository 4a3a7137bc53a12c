#include "LiveMentorContentView.h"

#include "KalvoCompanion/window/views/CompanionPanelView.h"

#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

namespace kalvo {

namespace {

// Keeps the shown player the size of the container (its width and height follow).
class PlayerContainerView : public QWidget {
public:
    using QWidget::QWidget;
    std::function<QWidget*()> shownPlayer;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (QWidget* player = shownPlayer ? shownPlayer() : nullptr; player && player->parentWidget() == this)
            player->setGeometry(rect());
    }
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
    auto* first = makePlayerView();
    first->setParent(m_playerContainerView);
    first->setGeometry(m_playerContainerView->rect());
    setPlayerView(first);
    first->showAppIconPlaceholder();
}

LiveMentorContentView::~LiveMentorContentView()
{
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

void LiveMentorContentView::setPlayerView(AvatarPlayerView* view)
{
    if (!view || view == m_playerView)
        return;
    auto playback = std::make_unique<AvatarPlayerPlayback>(*view);
    m_session->playerView = playback.get();
    m_playback = std::move(playback);
    m_playerView = view;
    layOut();
}

void LiveMentorContentView::setPanelControllers(
    CompanionButtonsController* buttons, CompanionNavigationController* navigation)
{
    delete m_containerInfoView.data();
    if (!buttons || !navigation) {
        layOut();
        return;
    }
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("containerInfoView"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#containerInfoView { background: black; border-radius: 15px; }"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new CompanionPanelView(*buttons, *navigation, box);
    // The compact panel never offers the arrows: the radial menu switches companions there.
    panel->setHideArrowsAlways(true);
    layout->addWidget(panel);
    m_containerInfoView = box;
    box->show();
    layOut();
}

void LiveMentorContentView::resizeEvent(QResizeEvent* event)
{
    MentorContentView::resizeEvent(event);
    layOut();
}

void LiveMentorContentView::layOut()
{
    if (windowDisplayMode() != WindowMode::compact) {
        m_playerContainerView->setGeometry(rect());
        m_playerContainerView->clearMask();
        if (m_playerView)
            m_playerView->outputView()->setMask(std::nullopt);
        return;
    }
    const int diameter = compactAvatarDiameter;
    const QRect player((width() - diameter) / 2, (height() - diameter) / 2, diameter, diameter);
    m_playerContainerView->setGeometry(player);
    // The player's own black backdrop stays inside the circle too, not only its image.
    m_playerContainerView->setMask(QRegion(0, 0, diameter, diameter, QRegion::Ellipse));
    if (m_playerView) {
        QPainterPath oval;
        oval.addEllipse(QRectF(0, 0, diameter, diameter));
        m_playerView->outputView()->setMask(oval);
    }
    if (m_containerInfoView) {
        const int top = player.bottom() + 1 + 4;
        m_containerInfoView->setGeometry(
            (width() - compactPanelWidth) / 2, top, compactPanelWidth, std::max(0, height() - 4 - top));
    }
}

} // namespace kalvo
