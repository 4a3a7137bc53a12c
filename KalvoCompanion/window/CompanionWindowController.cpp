#include "CompanionWindowController.h"

#include "CompanionControls.h"
#include "CompanionWindow.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "platform/core/NotificationCenter.h"

#include <QGridLayout>

namespace kalvo {

namespace {

class DownloadListener : public MentorDownloadManager::DownloadProgressListener {
public:
    explicit DownloadListener(LiveMentorViewController& controller)
        : m_controller(controller)
    {
    }
    void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>&) override
    {
        if (state.stage == MentorDownloadManager::DownloadState::Stage::mentorProcessingFinished)
            m_controller.downloadDidFinish(state.mentor ? state.mentor : mentor);
    }

private:
    LiveMentorViewController& m_controller;
};

} // namespace

CompanionWindowController::CompanionWindowController(ProgramWindowEnvironment::Dependencies dependencies)
{
    m_buttons = std::make_unique<CompanionButtonsController>();
    m_navigation = std::make_unique<CompanionNavigationController>();
    auto environment = std::make_shared<CompanionWindowEnvironment>(dependencies, *m_buttons, *m_navigation);
    m_controller = std::make_unique<LiveMentorViewController>(
        environment, std::make_unique<MentorLiveSession>(ProgramWindowEnvironment::liveSessionServices()));
    m_buttonsHandler = std::make_unique<CompanionButtonsHandler>(*m_controller, *m_buttons, *m_navigation);
    if (auto* content = dynamic_cast<LiveMentorContentView*>(m_controller->contentView()))
        content->setPanelControllers(m_buttons.get(), m_navigation.get());
    auto* window = new CompanionWindow;
    window->setWindowTitle(QStringLiteral("Kalvo Companion"));
    window->placeAtStart();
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
    m_downloadListener = std::make_shared<DownloadListener>(*m_controller);
    // A companion added through a link becomes the shown one once it is handed over.
    auto activateExternal = [] {
        MentorAPIManager& manager = MentorAPIManager::shared();
        if (manager.externalMentors && !manager.externalMentors->empty())
            manager.activatePendingExternalMentor();
    };
    m_deeplinks = platform::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(MentorAPIManager::didHandleDeeplinkNotification),
        [activateExternal](const platform::Notification&) { activateExternal(); });
    activateExternal();
}

CompanionWindowController::~CompanionWindowController()
{
    m_deeplinks = {};
    m_downloadListener.reset();
    m_currentMentor = {};
    m_buttonsHandler.reset();
    m_controller.reset();
}

} // namespace kalvo
