#include "ProgramCompanionWindowServices.h"

namespace kalvo {

ProgramCompanionWindowServices::ProgramCompanionWindowServices(ProgramWindowEnvironment::Dependencies dependencies)
    : m_calls(std::make_unique<ProgramCalls>(ProgramCalls::Dependencies {
        .iceServers = dependencies.callIceServers,
        .callerInfo = dependencies.callerInfo,
        .showIncomingCall = dependencies.showIncomingCall,
        .closeIncomingCallWindow = dependencies.closeIncomingCallWindow,
    }))
    , m_environment(std::make_shared<ProgramWindowEnvironment>(std::move(dependencies)))
{
    m_environment->setCalls(m_calls.get());
}

ProgramCompanionWindowServices::~ProgramCompanionWindowServices()
{
    // The view controller may still hold the environment: it must not reach the calls any more.
    m_environment->setCalls(nullptr);
}

void ProgramCompanionWindowServices::setViews(QWidget* window, LiveMentorContentView* contentView,
    QWidget* progressIndicator, QWidget* downloadOverlay, AttachmentPopoverManager* attachments)
{
    m_environment->setWindow(window);
    m_environment->setViews(contentView, progressIndicator, downloadOverlay, attachments);
}

} // namespace kalvo
