#pragma once

#include "MentorContentView.h"
#include "MentorLiveSession.h"

#include <memory>

namespace kalvo {

// The companion window's content view with its live session: the avatar's host and the owner of
// the running conversation.
class LiveMentorContentView : public MentorContentView {
public:
    explicit LiveMentorContentView(std::unique_ptr<MentorLiveSession> session, QWidget* parent = nullptr);
    ~LiveMentorContentView() override;

    MentorLiveSession& liveSession() const { return *m_session; }
    void stopLiveSession(StopReason reason) override;

private:
    std::unique_ptr<MentorLiveSession> m_session;
};

} // namespace kalvo
