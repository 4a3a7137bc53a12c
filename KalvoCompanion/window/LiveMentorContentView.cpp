#include "LiveMentorContentView.h"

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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_playerContainerView);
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
}

} // namespace kalvo
