#pragma once

#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/shell/kit/RBWindowController.h"
#include "platform/core/Published.h"

#include <optional>

namespace kalvo {

// The companion window's controller (made by the window factory under the identifier
// "MentorWindowController"). The window manager installs its onShouldClose.
class MentorWindowController : public RBWindowController {
public:
    class CompanionState {
    public:
        enum class Destination { desktop, veyra };
        // Where the companion is shown; none while the window is not placed anywhere.
        platform::Published<std::optional<Destination>> destination;
    };

    using RBWindowController::RBWindowController;
    ~MentorWindowController() override = default;

    CompanionState& companionState() { return m_companionState; }
    // Null when the content view controller is not the companion's.
    virtual MentorViewController* mentorViewController() const = 0;

private:
    CompanionState m_companionState;
};

} // namespace kalvo
