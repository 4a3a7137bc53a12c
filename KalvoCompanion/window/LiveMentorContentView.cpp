#include "LiveMentorContentView.h"

#include "KalvoCompanion/window/views/CompanionPanelView.h"

#include <QPainterPath>
#include <QVBoxLayout>

namespace kalvo {

LiveMentorContentView::LiveMentorContentView(std::unique_ptr<MentorLiveSession> session, QWidget* parent)
    : LiveMentorContentView(std::move(session), AvatarPlayerView::Options {}, parent)
{
}

LiveMentorContentView::LiveMentorContentView(
    std::unique_ptr<MentorLiveSession> session, AvatarPlayerView::Options playerOptions, QWidget* parent)
    : MentorContentView(parent)
    , m_session(std::move(session))
{
    m_playerView = new AvatarPlayerView(std::move(playerOptions), this);
    m_playerView->cropsFrames = true;
    m_playback = std::make_unique<AvatarPlayerPlayback>(*m_playerView);
    m_session->playerView = m_playback.get();
    m_playerView->showAppIconPlaceholder();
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

void LiveMentorContentView::showAvatar(const MentorInfoRef& mentor)
{
    if (!mentor || !mentor->cache || !mentor->cache->isValid()) {
        m_playerView->pause();
        m_playerView->showAppIconPlaceholder();
        m_preparedDirectory.clear();
        return;
    }
    if (auto played = m_playerView->play(mentor->cache); !played) {
        m_playerView->showAppIconPlaceholder();
        m_preparedDirectory.clear();
        return;
    }
    // Lip-sync material is made once per cache; showing the same companion again reuses it.
    if (m_preparedDirectory != mentor->cache->directory) {
        m_preparedDirectory = mentor->cache->directory;
        m_playerView->prepareHDInference(mentor->cache);
    }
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
        m_playerView->setGeometry(rect());
        m_playerView->outputView()->setMask(std::nullopt);
        return;
    }
    const int diameter = compactAvatarDiameter;
    const QRect player((width() - diameter) / 2, (height() - diameter) / 2, diameter, diameter);
    m_playerView->setGeometry(player);
    QPainterPath oval;
    oval.addEllipse(QRectF(0, 0, diameter, diameter));
    m_playerView->outputView()->setMask(oval);
    if (m_containerInfoView) {
        const int top = player.bottom() + 1 + 4;
        m_containerInfoView->setGeometry(
            (width() - compactPanelWidth) / 2, top, compactPanelWidth, std::max(0, height() - 4 - top));
    }
}

} // namespace kalvo
