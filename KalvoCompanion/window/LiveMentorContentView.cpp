#include "LiveMentorContentView.h"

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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_playerView);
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

} // namespace kalvo
