#include "CompanionWindowController.h"

#include "CompanionWindow.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"

#include <QGridLayout>
#include <QPointer>

namespace kalvo {

CompanionWindowController::CompanionWindowController(ProgramWindowEnvironment::Dependencies dependencies)
{
    auto environment = std::make_shared<ProgramWindowEnvironment>(dependencies);
    m_controller = std::make_unique<LiveMentorViewController>(
        environment, std::make_unique<MentorLiveSession>(ProgramWindowEnvironment::liveSessionServices()));
    auto* window = new CompanionWindow;
    window->setWindowTitle(QStringLiteral("Kalvo Companion"));
    window->resize(300, 300);
    auto* layout = new QGridLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_controller->view(), 0, 0);
    environment->setWindow(window);
    setWindow(window);

    LiveMentorViewController* controller = m_controller.get();
    m_currentMentor = MentorAPIManager::shared().currentMentor.subscribe([controller](const MentorInfoRef& mentor) {
        if (mentor)
            controller->showMentor(mentor);
    });

    auto* content = static_cast<LiveMentorContentView*>(m_controller->contentView());
    QPointer<AvatarPlayerView> player(&content->playerView());
    m_depthRendering = std::make_unique<DepthRenderingFollower>(
        DepthRenderingFollower::Sources::standard(),
        [player](bool depth) {
            if (player)
                player->setExpectedRenderingMode(depth ? RenderingMode::depth : RenderingMode::regular);
        },
        [player](double level) {
            if (player)
                player->depthRenderer().client().updateCamerasSpacing(level);
        });
}

CompanionWindowController::~CompanionWindowController()
{
    m_depthRendering.reset();
    m_currentMentor = {};
    m_controller.reset();
}

} // namespace kalvo
