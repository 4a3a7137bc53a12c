#include "CompanionWindowController.h"

#include "CompanionControls.h"
#include "CompanionWindow.h"

#include <QGridLayout>

namespace kalvo {

CompanionWindowController::CompanionWindowController(ProgramWindowEnvironment::Dependencies dependencies)
{
    m_buttons = std::make_unique<CompanionButtonsController>();
    m_navigation = std::make_unique<CompanionNavigationController>();
    auto environment = std::make_shared<CompanionWindowEnvironment>(dependencies, *m_buttons, *m_navigation);
    m_calls = std::make_unique<ProgramCalls>(
        ProgramCalls::Dependencies { dependencies.callIceServers, dependencies.callerInfo, {}, {}, {}, {}, nullptr });
    environment->setCalls(m_calls.get());
    m_controller = std::make_unique<LiveMentorViewController>(
        environment, std::make_unique<MentorLiveSession>(ProgramWindowEnvironment::liveSessionServices()));
    m_buttonsHandler = std::make_unique<CompanionButtonsHandler>(*m_controller, *m_buttons, *m_navigation);
    auto* content = static_cast<LiveMentorContentView*>(m_controller->contentView());
    content->setPanelControllers(m_buttons.get(), m_navigation.get());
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
    m_buttonsHandler.reset();
    m_controller.reset();
    m_calls.reset();
}

} // namespace kalvo
