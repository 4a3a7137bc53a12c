#include "ProgramCompanionWindowServices.h"

namespace kalvo {

namespace {

// The calls' own parts (peer connections, camera, depth, signalling) are the program's.
ProgramCalls::Dependencies callDependencies(const ProgramWindowEnvironment::Dependencies& dependencies)
{
    ProgramCalls::Dependencies calls;
    calls.iceServers = dependencies.callIceServers;
    calls.callerInfo = dependencies.callerInfo;
    calls.showIncomingCall = dependencies.showIncomingCall;
    calls.closeIncomingCallWindow = dependencies.closeIncomingCallWindow;
    return calls;
}

} // namespace

ProgramCompanionWindowServices::ProgramCompanionWindowServices(ProgramWindowEnvironment::Dependencies dependencies)
    : m_calls(std::make_unique<ProgramCalls>(callDependencies(dependencies)))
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
