#pragma once

#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "LiveMentorViewController.h"
#include "MentorWindowController.h"
#include "ProgramWindowEnvironment.h"
#include "platform/core/Subscription.h"

#include <memory>

namespace kalvo {

class CompanionButtonsController;
class CompanionButtonsHandler;
class CompanionNavigationController;
class CompanionWindow;

// The companion window with its controller, as the window manager shows it: the shown companion
// follows the current companion of the companion store.
class CompanionWindowController : public MentorWindowController {
public:
    explicit CompanionWindowController(ProgramWindowEnvironment::Dependencies dependencies);
    ~CompanionWindowController() override;

    MentorViewController* mentorViewController() const override { return m_controller.get(); }

    CompanionButtonsController* buttons() const { return m_buttons.get(); }
    // Follows the download queue (held weakly by it): a companion whose preparation ends is
    // shown with its frames when it is the shown one.
    const std::shared_ptr<MentorDownloadManager::DownloadProgressListener>& downloadListener() const
    {
        return m_downloadListener;
    }

private:
    std::unique_ptr<CompanionButtonsController> m_buttons;
    std::unique_ptr<CompanionNavigationController> m_navigation;
    std::unique_ptr<LiveMentorViewController> m_controller;
    std::unique_ptr<CompanionButtonsHandler> m_buttonsHandler;
    platform::Subscription m_currentMentor;
    platform::Subscription m_deeplinks;
    std::shared_ptr<MentorDownloadManager::DownloadProgressListener> m_downloadListener;
};

} // namespace kalvo
