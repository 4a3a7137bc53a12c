#include "CompanionWindowExtras.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DynamicIslandWindowController.h"

#include <QCursor>
#include <QEvent>
#include <QPainterPath>

namespace kalvo {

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
    services.companionChanges = [](std::function<void()> changed) {
        // The current value is not a change.
        auto first = std::make_shared<bool>(true);
        return MentorAPIManager::shared().currentMentor.subscribe([first, changed](const MentorInfoRef&) {
            if (!std::exchange(*first, false))
                changed();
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
    QPointer<CompanionWindowExtras> self(this);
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
    if (m_services.registerHotKeys)
        m_hotKeyFailures = m_hotKeys->registerHotKeys(companionWindowHotKeys(controller, [self] {
            if (self && self->m_island && self->m_island->vm())
                self->m_island->vm()->noteShortcut();
        }));

    if (const auto& provider = controller.menuDataProvider())
        m_subscriptions.push_back(provider->publishedActivity.subscribe(
            [self](const MentorViewController::Activity& activity) {
                if (self)
                    self->activityDidChange(activity);
            },
            platform::Delivery::queued, platform::Dedupe::yes));

    // The pointer is followed while it is over the window (and until it has left the menu).
    m_hoverSampler.setInterval(40);
    connect(&m_hoverSampler, &QTimer::timeout, this, &CompanionWindowExtras::updateHover);
    if (LiveMentorContentView* content = contentView()) {
        content->installEventFilter(this);
        if (QWidget* window = content->window(); window && window != content)
            window->installEventFilter(this);
    }
}

CompanionWindowExtras::~CompanionWindowExtras()
{
    m_hoverSampler.stop();
}

LiveMentorContentView* CompanionWindowExtras::contentView() const
{
    return m_controller ? static_cast<LiveMentorContentView*>(m_controller->contentView()) : nullptr;
}

std::unique_ptr<DynamicIsland> CompanionWindowExtras::makeDynamicIsland(QScreen* screen)
{
    if (!m_buttons || !m_navigation)
        return nullptr;
    auto island = std::make_unique<DynamicIslandWindowController>(
        screen, *m_navigation, *m_buttons, DynamicIslandTiming(), m_services.companionChanges);
    m_island = island.get();
    // The island's mute state follows the window's.
    QPointer<DynamicIslandWindowController> weakIsland = m_island;
    m_subscriptions.push_back(m_buttons->isMuteSelected.subscribe(
        [weakIsland](const bool& muted) {
            if (weakIsland && weakIsland->vm())
                weakIsland->vm()->isMuteSelected = muted;
        },
        platform::Delivery::immediate, platform::Dedupe::yes));
    return island;
}

bool CompanionWindowExtras::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::MouseMove:
    case QEvent::Leave:
        updateHover();
        if (!m_hoverSampler.isActive() && event->type() != QEvent::Leave)
            m_hoverSampler.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool CompanionWindowExtras::isRelevantPoint(const QPoint& point) const
{
    LiveMentorContentView* content = contentView();
    if (!content)
        return false;
    if (m_isHovering) {
        QPainterPath menu;
        menu.addEllipse(m_radialMenu->menuFrame());
        if (menu.contains(point))
            return true;
    }
    if (QWidget* info = content->containerInfoView();
        info && QRect(info->mapTo(content, QPoint(0, 0)), info->size()).contains(point))
        return true;
    if (QWidget* player = content->playerContainerView()) {
        // The avatar is a circle: its square's corners do not count.
        QPainterPath avatar;
        avatar.addEllipse(QRectF(player->mapTo(content, QPoint(0, 0)), player->size()));
        return avatar.contains(point);
    }
    return false;
}

void CompanionWindowExtras::updateHover()
{
    LiveMentorContentView* content = contentView();
    if (!content || !content->isVisible() || content->windowDisplayMode() != WindowMode::compact) {
        // The hover state lives only in the compact mode.
        m_hoverSampler.stop();
        m_isHovering = false;
        if (m_radialMenu->status() != RadialMenuController::Status::hidden)
            m_radialMenu->removeAllItems();
        return;
    }
    const QPoint point = content->mapFromGlobal(QCursor::pos());
    const bool relevant = isRelevantPoint(point);
    setHovering(relevant);
    if (!relevant && !content->rect().contains(point))
        m_hoverSampler.stop();
}

void CompanionWindowExtras::setHovering(bool hovering)
{
    if (hovering == m_isHovering)
        return;
    m_isHovering = hovering;
    if (hovering)
        openMenu();
    else if (!m_buttons || !m_buttons->isStatusMenuShown())
        m_radialMenu->hide(true);
}

void CompanionWindowExtras::openMenu()
{
    // The companion in the centre is never a bubble.
    if (m_controller)
        m_radialMenu->activeMentor = m_controller->mentor();
    m_radialMenu->show(true);
}

void CompanionWindowExtras::activityDidChange(MentorViewController::Activity activity)
{
    using Activity = MentorViewController::Activity;
    if (activity == Activity::talkingToMentor || activity == Activity::initiatingCall)
        m_radialMenu->hide(true);
    else if (activity == Activity::idle && m_isHovering)
        openMenu();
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
    if (m_controller)
        m_controller->showMentor(mentor, animated, qobject_cast<AvatarPlayerView*>(playerView));
}

RadialMenuItem* CompanionWindowExtras::makeRadialMenuItemForCurrentMentor(RadialMenuItem* selecting)
{
    if (!m_controller || !selecting)
        return nullptr;
    const auto handOver
        = m_controller->makeRadialMenuItemForCurrentMentor(selecting->mentor(), m_radialMenu->numberOfItems());
    if (!handOver || !handOver->playerView)
        return nullptr;
    return new RadialMenuItem(
        handOver->playerView, handOver->mentor, handOver->userStatus, handOver->contentSize, contentView());
}

} // namespace kalvo
