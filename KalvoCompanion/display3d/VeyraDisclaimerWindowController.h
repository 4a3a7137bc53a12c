#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/display3d/VeyraDisclaimerView.h"
#include "KalvoCompanion/shell/kit/RBWindowController.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class UserDefaults;
}

namespace kalvo {

// The 3D display's consent window (made by the window factory under the identifier
// "VeyraDisclaimerWindowController") around the three-stage disclaimer. It records the consents
// and, through completion, tells its owner whether the user accepted; closing it before the
// health stage declines.
class VeyraDisclaimerWindowController : public RBWindowController {
    Q_OBJECT
public:
    using Completion = std::function<void(bool accepted)>;
    using Stage = VeyraDisclaimerView::Model::Stage;

    static constexpr const char* acceptedDeviceKey = "AcceptedVeyraDevice";

    using RBWindowController::RBWindowController;
    ~VeyraDisclaimerWindowController() override = default;

    // A window holding the disclaimer view, with the stage callback installed.
    static std::unique_ptr<VeyraDisclaimerWindowController> make();

    // Called with the accepted flag when the user finishes or closes the window (the owner's
    // callback; none: the window simply closes).
    Completion completion;
    // Records a consent: the safety requirements and the warranty (analytics by default).
    std::function<void(Stage, bool accepted)> trackConsent;

    VeyraDisclaimerViewController* contentViewController() const { return m_content; }
    // Installs the stage callback on the content's model.
    void windowDidLoad();
    void handleStageAccepted(Stage stage);
    bool windowShouldClose(QWidget* window) override;

    // When accepted, stores the device as accepted and records it as the accepted device of this
    // run; then calls the completion with the flag.
    virtual void finish(bool accepted, const VeyraDevice& device, Completion completion);

    // True when the stored acceptance's version covers the device's; then the device becomes
    // the accepted device of this run. Missing, unreadable or version-less data: false.
    static bool isAccepted(const VeyraDevice& device, platform::UserDefaults& defaults);
    static void saveAcceptedDevice(const VeyraDevice& device, platform::UserDefaults& defaults);
    // The device found or made accepted in this run.
    static std::optional<VeyraDevice>& acceptedDevice();

    // Where acceptances are stored; the standard user defaults when null.
    platform::UserDefaults* userDefaults = nullptr;

private:
    void track(Stage stage, bool accepted);
    QPointer<VeyraDisclaimerViewController> m_content;
};

// What the consent window has recorded: the device accepted in this run and the stored acceptance.
class VeyraAcceptanceRecord {
public:
    virtual ~VeyraAcceptanceRecord() = default;
    virtual std::optional<VeyraDevice> acceptedDeviceOfThisRun() const = 0;
    // True when the stored acceptance covers the device (stored version at least the device's).
    virtual bool isAccepted(const VeyraDevice& device) const = 0;
};

// The record kept in the user defaults under "AcceptedVeyraDevice".
class UserDefaultsVeyraAcceptance : public VeyraAcceptanceRecord {
public:
    // The standard user defaults when null.
    explicit UserDefaultsVeyraAcceptance(platform::UserDefaults* defaults = nullptr)
        : m_defaults(defaults)
    {
    }
    std::optional<VeyraDevice> acceptedDeviceOfThisRun() const override;
    bool isAccepted(const VeyraDevice& device) const override;

private:
    platform::UserDefaults* m_defaults;
};

} // namespace kalvo
