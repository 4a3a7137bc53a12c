#pragma once

#include "LiveMentorViewController.h"
#include "MentorWindowController.h"
#include "ProgramCalls.h"
#include "ProgramWindowEnvironment.h"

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
    ProgramCalls& calls() { return *m_calls; }

    CompanionButtonsController* buttons() const { return m_buttons.get(); }
    CompanionNavigationController* navigation() const { return m_navigation.get(); }

private:
    // Made before the controller and gone after it: the controller's environment uses it.
    std::unique_ptr<ProgramCalls> m_calls;
    std::unique_ptr<CompanionButtonsController> m_buttons;
    std::unique_ptr<CompanionNavigationController> m_navigation;
    std::unique_ptr<LiveMentorViewController> m_controller;
    std::unique_ptr<CompanionButtonsHandler> m_buttonsHandler;
};

} // namespace kalvo
