#pragma once

#include "KalvoCompanion/shell/windows/RBWindowController.h"
#include "KalvoCompanion/window/MentorViewController.h"

#include <QObject>

namespace kalvo {

// The 3D display window's content: hosts the companion while it is shown on the accessory.
class VeyraViewController : public QObject {
public:
    using QObject::QObject;
    ~VeyraViewController() override = default;

    // Adds the companion as a child, sets its content view's display mode to external and puts
    // the content view under the idle overlay.
    virtual void embed(MentorViewController* controller) = 0;
    // Removes the embedded companion view controller and its content view.
    virtual void removeMentorViewController() = 0;
};

// The full-screen window on the 3D display (identifier "VeyraWindowController"). It stays on its
// own screen when shown.
class VeyraWindowController : public RBWindowController {
public:
    using RBWindowController::RBWindowController;
    ~VeyraWindowController() override = default;

    bool prefersCurrentScreen() const override { return true; }
    // Null when the content view controller is not the 3D display's.
    virtual VeyraViewController* veyraViewController() const = 0;
};

} // namespace kalvo
