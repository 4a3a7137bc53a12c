#pragma once

#include "KalvoCompanion/interfaces/DynamicIsland.h"
#include "KalvoCompanion/window/GlobalHotKeys.h"
#include "KalvoCompanion/window/views/DynamicIslandViewModel.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "ProgramWindowEnvironment.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QScreen;

namespace kalvo {

class CompanionButtonsController;
class CompanionNavigationController;
class CompanionWindowController;
class DynamicIslandWindowController;
class LiveMentorContentView;
class LiveMentorViewController;

// What the program puts around the companion window: the global hot keys, the radial companion
// menu that the content view opens while the pointer is over the avatar, and, while the
// companion is on the 3D display, the dynamic island. Lives as long as the window's controller.
class CompanionWindowExtras : public QObject, public RadialMenuControllerDelegate {
    Q_OBJECT
public:
    // The store, the queue and the presence handler the menu uses.
    struct Services {
        std::function<MentorInfoList()> cachedMentors;
        std::function<void(const MentorInfoRef&)> setCurrentMentor;
        // False when the companion could not be removed.
        std::function<bool(const MentorInfoRef&)> removeCachedMentor;
        std::function<void(const MentorInfoRef&)> cancelDownload;
        std::function<void(const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>&)>
            addDownloadListener;
        platform::Published<RadialMenuServices::StatusMap>* remoteStatuses = nullptr;
        // The current companion now, and its changes (not its present value).
        std::function<MentorInfoRef()> currentMentor;
        DynamicIslandViewModel::CompanionChanges companionChanges;
        bool registerHotKeys = true;
    };
    // The program's services (the shared companion store, presence handler and the queue).
    static Services programServices(const ProgramWindowEnvironment::Dependencies& dependencies);

    CompanionWindowExtras(LiveMentorViewController& controller, CompanionButtonsController& buttons,
        CompanionNavigationController& navigation, Services services);
    ~CompanionWindowExtras() override;

    RadialMenuController& radialMenu() const { return *m_radialMenu; }
    GlobalHotKeys& hotKeys() const { return *m_hotKeys; }
    const std::vector<GlobalHotKeys::Failure>& hotKeyFailures() const { return m_hotKeyFailures; }

    // The island on `screen` with the window's panel controllers; the hot keys' companion steps
    // postpone its close, companion changes close it a little later.
    std::unique_ptr<DynamicIsland> makeDynamicIsland(QScreen* screen);

    // RadialMenuControllerDelegate
    QWidget* radialMenuContainer() override;
    QWidget* playerContainerView() override;
    bool isHoveringOverRelevantView() override;
    MentorViewController::Activity activity() override;
    void showMentor(const MentorInfoRef& mentor, bool animated, QWidget* playerView) override;
    RadialMenuItem* makeRadialMenuItemForCurrentMentor(RadialMenuItem* selecting) override;

private:
    LiveMentorContentView* contentView() const;

    QPointer<LiveMentorViewController> m_controller;
    QPointer<CompanionButtonsController> m_buttons;
    QPointer<CompanionNavigationController> m_navigation;
    Services m_services;
    std::unique_ptr<RadialMenuController> m_radialMenu;
    std::unique_ptr<GlobalHotKeys> m_hotKeys;
    std::vector<GlobalHotKeys::Failure> m_hotKeyFailures;
    QPointer<DynamicIslandWindowController> m_island;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
