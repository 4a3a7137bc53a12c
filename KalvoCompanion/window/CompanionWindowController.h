#pragma once

#include "LiveMentorViewController.h"
#include "MentorWindowController.h"
#include "ProgramCalls.h"
#include "ProgramWindowEnvironment.h"

#include <memory>

namespace kalvo {

class CompanionWindow;

// The companion window with its controller, as the window manager shows it: the shown companion
// follows the current companion of the companion store.
class CompanionWindowController : public MentorWindowController {
public:
    explicit CompanionWindowController(ProgramWindowEnvironment::Dependencies dependencies);
    ~CompanionWindowController() override;

    MentorViewController* mentorViewController() const override { return m_controller.get(); }
    ProgramCalls& calls() { return *m_calls; }

    CompanionButtonsController* buttons() const { return m_controller->buttonsController(); }

private:
    // Made before the controller and gone after it: the controller's environment uses it.
    std::unique_ptr<ProgramCalls> m_calls;
    std::unique_ptr<LiveMentorViewController> m_controller;
};

} // namespace kalvo
