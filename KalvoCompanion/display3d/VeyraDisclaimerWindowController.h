#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/shell/windows/RBWindowController.h"

#include <functional>
#include <optional>

namespace kalvo {

// The 3D display's consent window (made by the window factory under the identifier
// "VeyraDisclaimerWindowController"). It answers the user's close itself, through completion.
class VeyraDisclaimerWindowController : public RBWindowController {
public:
    using Completion = std::function<void(bool accepted)>;

    using RBWindowController::RBWindowController;
    ~VeyraDisclaimerWindowController() override = default;

    // Called with the accepted flag when the user finishes or closes the window.
    Completion completion;

    // When accepted, stores the device as accepted ("AcceptedVeyraDevice") and records it as the
    // accepted device of this run; then calls the completion with the flag.
    virtual void finish(bool accepted, const VeyraDevice& device, Completion completion) = 0;
};

// What the consent window has recorded: the device accepted in this run and the stored acceptance.
class VeyraAcceptanceRecord {
public:
    virtual ~VeyraAcceptanceRecord() = default;
    virtual std::optional<VeyraDevice> acceptedDeviceOfThisRun() const = 0;
    // True when the stored acceptance covers the device (stored version at least the device's).
    virtual bool isAccepted(const VeyraDevice& device) const = 0;
};

} // namespace kalvo
