#include "LiveMentorContentView.h"

namespace kalvo {

LiveMentorContentView::LiveMentorContentView(std::unique_ptr<MentorLiveSession> session, QWidget* parent)
    : MentorContentView(parent)
    , m_session(std::move(session))
{
}

LiveMentorContentView::~LiveMentorContentView() = default;

void LiveMentorContentView::stopLiveSession(StopReason reason)
{
    m_session->stopLiveSession(reason);
}

} // namespace kalvo
