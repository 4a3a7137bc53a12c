#include "CompanionWindowController.h"

#include "CompanionWindow.h"

#include <QGridLayout>

namespace kalvo {

CompanionWindowController::CompanionWindowController(ProgramWindowEnvironment::Dependencies dependencies)
{
    auto environment = std::make_shared<ProgramWindowEnvironment>(dependencies);
    m_calls = std::make_unique<ProgramCalls>(
        ProgramCalls::Dependencies { dependencies.callIceServers, dependencies.callerInfo, {}, {}, {}, {}, nullptr });
    environment->setCalls(m_calls.get());
    m_controller = std::make_unique<LiveMentorViewController>(
        environment, std::make_unique<MentorLiveSession>(ProgramWindowEnvironment::liveSessionServices()));
    auto* window = new CompanionWindow;
    window->setWindowTitle(QStringLiteral("Kalvo Companion"));
    window->placeAtStart();
    auto* layout = new QGridLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_controller->view(), 0, 0);
    environment->setWindow(window);
    setWindow(window);

    m_calls->setUp(*m_controller);
    m_controller->viewDidLoad();
}

CompanionWindowController::~CompanionWindowController()
{
    // The call video lives in the controller's content view.
    m_calls->detachWebRTCOutputView();
    m_controller.reset();
    m_calls.reset();
}

} // namespace kalvo
