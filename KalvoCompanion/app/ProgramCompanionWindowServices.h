#pragma once

#include "KalvoCompanion/window/CompanionWindowServices.h"
#include "ProgramCalls.h"
#include "ProgramWindowEnvironment.h"

#include <memory>

namespace kalvo {

// The companion window's services as the program runs them: the program's environment with the
// window's own calls.
class ProgramCompanionWindowServices : public CompanionWindowServices {
public:
    explicit ProgramCompanionWindowServices(ProgramWindowEnvironment::Dependencies dependencies);
    ~ProgramCompanionWindowServices() override;

    std::shared_ptr<MentorWindowEnvironment> environment() override { return m_environment; }
    LiveSessionServices liveSessionServices() override { return ProgramWindowEnvironment::liveSessionServices(); }
    void setViews(QWidget* window, LiveMentorContentView* contentView, QWidget* progressIndicator,
        QWidget* downloadOverlay, AttachmentPopoverManager* attachments) override;
    void setUpCalls(LiveMentorViewController& controller) override { m_calls->setUp(controller); }
    void detachCallOutputView() override { m_calls->detachWebRTCOutputView(); }

    ProgramCalls& calls() { return *m_calls; }

private:
    // Made before the environment and gone after it: the environment forwards to it.
    std::unique_ptr<ProgramCalls> m_calls;
    std::shared_ptr<ProgramWindowEnvironment> m_environment;
};

} // namespace kalvo
