/*
 * Joins the companion window to its radial menu, its global hot keys and the dynamic island. The
 * constructor builds the menu and hot keys from a set of service functions, which programServices
 * fills from the program's shared managers; the island is made later, on request. The remaining
 * methods mostly answer the menu's questions by passing them to the window's controller or content
 * view. Those may be gone by then, so the methods check for null and fall back to a neutral
 * answer.
 */
#include "CompanionWindowExtras.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DynamicIslandWindowController.h"

namespace kalvo {

// The mentor functions look up the shared manager when they are called, whereas the remote
// statuses and the two download objects are fetched here, once.
CompanionWindowExtras::Services CompanionWindowExtras::programServices(
    const ProgramWindowEnvironment::Dependencies& dependencies)
{
    Services services;
    services.cachedMentors = [] { return MentorAPIManager::shared().cachedMentors.value(); };
    services.setCurrentMentor
        = [](const MentorInfoRef& mentor) { MentorAPIManager::shared().setCurrentMentor(mentor); };
    services.removeCachedMentor = [](const MentorInfoRef& mentor) {
        try {
            MentorAPIManager::shared().removeCachedMentor(mentor);
            return true;
        } catch (...) {
            // The bubble and the companion stay; nothing is reported.
            return false;
        }
    };
    // The queue and the download manager may be null, in which case cancelling and listening do
    // nothing. They are captured as bare pointers and must outlive the returned services.
    MentorDownloadQueue* downloads = dependencies.downloads;
    services.cancelDownload = [downloads](const MentorInfoRef& mentor) {
        if (downloads)
            downloads->cancelDownload(mentor);
    };
    MentorDownloadManager* manager = dependencies.downloadManager;
    services.addDownloadListener
        = [manager](const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& listener) {
              if (manager)
                  manager->addListener(listener);
          };
    services.remoteStatuses = &UserStatusHandler::shared().remoteStatuses();
    services.currentMentor = [] { return MentorAPIManager::shared().currentMentor.value(); };
    services.companionChanges = [](std::function<void(const MentorInfoRef&)> changed) {
        // The current value is not a change.
        auto first = std::make_shared<bool>(true);
        // The subscription first reports the value already held. That call finds the flag true,
        // sets it to false and passes nothing on; later calls find false and reach changed. The
        // flag is held by a shared pointer so that copies of the callback see the same one.
        return MentorAPIManager::shared().currentMentor.subscribe([first, changed](const MentorInfoRef& mentor) {
            if (!std::exchange(*first, false))
                changed(mentor);
        });
    };
    return services;
}

CompanionWindowExtras::CompanionWindowExtras(LiveMentorViewController& controller, CompanionButtonsController& buttons,
    CompanionNavigationController& navigation, Services services)
    : m_controller(&controller)
    , m_buttons(&buttons)
    , m_navigation(&navigation)
    , m_services(std::move(services))
{
    RadialMenuServices menu;
    menu.cachedMentors = m_services.cachedMentors;
    menu.removeCachedMentor = m_services.removeCachedMentor;
    menu.cancelDownload = m_services.cancelDownload;
    // The callbacks below hold this guarded pointer, so one that runs after this object is gone
    // finds null instead of freed memory.
    QPointer<CompanionWindowExtras> self(this);
    // The mentor is ignored: the content view makes the player view whichever mentor the item
    // stands for.
    menu.makeAvatarView = [self](const MentorInfoRef&) -> QWidget* {
        LiveMentorContentView* content = self ? self->contentView() : nullptr;
        return content ? content->makePlayerView() : nullptr;
    };
    menu.remoteStatuses = m_services.remoteStatuses;
    menu.setCurrentMentor = m_services.setCurrentMentor;
    menu.addDownloadListener = m_services.addDownloadListener;
    m_radialMenu = std::make_unique<RadialMenuController>(std::move(menu));
    m_radialMenu->setDelegate(this);

    m_hotKeys = std::make_unique<GlobalHotKeys>();
    // Without registerHotKeys the hot-key object exists but claims no keys. The callback looks for
    // the island at the moment of the key press, because the island does not exist yet when the
    // keys are registered.
    if (m_services.registerHotKeys)
        m_hotKeyFailures = m_hotKeys->registerHotKeys(companionWindowHotKeys(controller.keysAndGestures(), [self] {
            if (self && self->m_island && self->m_island->vm())
                self->m_island->vm()->noteShortcut();
        }));

    // The content view opens and closes the menu with its hover controls.
    if (LiveMentorContentView* content = contentView())
        content->setRadialMenuController(m_radialMenu.get());
}

CompanionWindowExtras::~CompanionWindowExtras() = default;

LiveMentorContentView* CompanionWindowExtras::contentView() const
{
    // The cast is unchecked, so the controller's content view has to be a LiveMentorContentView.
    // Callers must expect null.
    return m_controller ? static_cast<LiveMentorContentView*>(m_controller->contentView()) : nullptr;
}

std::unique_ptr<DynamicIsland> CompanionWindowExtras::makeDynamicIsland(QScreen* screen)
{
    if (!m_buttons || !m_navigation)
        return nullptr;
    auto island
        = std::make_unique<DynamicIslandWindowController>(screen, *m_navigation, *m_buttons, DynamicIslandTiming(),
            m_services.companionChanges, m_services.currentMentor ? m_services.currentMentor() : nullptr);
    // The caller owns the island; only a guarded pointer stays here, for the hot keys and the mute
    // state.
    m_island = island.get();
    // The island's mute state follows the window's.
    QPointer<DynamicIslandWindowController> weakIsland = m_island;
    // The subscription is kept with this object and may outlive the island, hence the check before
    // each update. Repeated equal values are dropped.
    m_subscriptions.push_back(m_buttons->isMuteSelected.subscribe(
        [weakIsland](const bool& muted) {
            if (weakIsland && weakIsland->vm())
                weakIsland->vm()->isMuteSelected = muted;
        },
        platform::Delivery::immediate, platform::Dedupe::yes));
    return island;
}

bool CompanionWindowExtras::isHoveringOverRelevantView()
{
    LiveMentorContentView* content = contentView();
    return content && content->isHoveringOverRelevantView();
}

QWidget* CompanionWindowExtras::radialMenuContainer()
{
    return contentView();
}

QWidget* CompanionWindowExtras::playerContainerView()
{
    LiveMentorContentView* content = contentView();
    return content ? content->playerContainerView() : nullptr;
}

MentorViewController::Activity CompanionWindowExtras::activity()
{
    return m_controller ? m_controller->activity() : MentorViewController::Activity::idle;
}

void CompanionWindowExtras::showMentor(const MentorInfoRef& mentor, bool animated, QWidget* playerView)
{
    // The cast gives null for a widget that is not an AvatarPlayerView, and the mentor is then
    // shown without a player handed over.
    if (m_controller)
        m_controller->showMentor(mentor, animated, qobject_cast<AvatarPlayerView*>(playerView));
}

RadialMenuItem* CompanionWindowExtras::makeRadialMenuItemForCurrentMentor(RadialMenuItem* selecting)
{
    if (!m_controller || !selecting)
        return nullptr;
    // The companions object gives up the current mentor's player view in exchange for the mentor
    // being selected, and is told how many items the menu holds.
    const auto handOver = m_controller->companions().makeRadialMenuItemForCurrentMentor(
        selecting->mentor(), m_radialMenu->numberOfItems());
    // Without a player view there is nothing to put in a bubble, so the caller gets null and has
    // to cope without a new item.
    if (!handOver || !handOver->playerView)
        return nullptr;
    // The item is built around the player view handed over, not a fresh one, and also takes over
    // its mentor, status and content size.
    return new RadialMenuItem(
        handOver->playerView, handOver->mentor, handOver->userStatus, handOver->contentSize, contentView());
}

} // namespace kalvo
