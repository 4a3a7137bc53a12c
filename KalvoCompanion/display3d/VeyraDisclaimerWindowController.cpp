/*
 * Runs the consent window and keeps the accepted device both in the user defaults and in one
 * variable for the running process. Finished stages come in through the model's onAccept callback:
 * safety and warranty are tracked, and health ends the consent by calling completion. Closing the
 * window leads to the same completion, with the flag worked out from the stage reached. finish
 * then writes the device on acceptance, and isAccepted reads it back later and compares versions.
 */
#include "VeyraDisclaimerWindowController.h"

#include "KalvoCompanion/shell/services/AnalyticsManager.h"
#include "platform/core/Json.h"
#include "platform/core/UserDefaults.h"

#include <QVBoxLayout>

namespace kalvo {

std::unique_ptr<VeyraDisclaimerWindowController> VeyraDisclaimerWindowController::make()
{
    auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
    auto controller = std::make_unique<VeyraDisclaimerWindowController>(window);
    // The window controller is passed as parent, so the content controller lives no longer than it
    // does.
    auto* content = new VeyraDisclaimerViewController(controller.get());
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content->view());
    layout->setSizeConstraint(QLayout::SetFixedSize);
    controller->m_content = content;
    // m_content must be set before this call, because windowDidLoad returns early without it and
    // no stage would ever be reported.
    controller->windowDidLoad();
    return controller;
}

void VeyraDisclaimerWindowController::windowDidLoad()
{
    if (!m_content)
        return;
    // The callback is stored in the model, so it holds a weak pointer that turns null once this
    // controller is gone.
    QPointer<VeyraDisclaimerWindowController> weakSelf = this;
    m_content->viewModel.onAccept = [weakSelf](Stage stage) {
        if (weakSelf)
            weakSelf->handleStageAccepted(stage);
    };
}

void VeyraDisclaimerWindowController::track(Stage stage, bool accepted)
{
    // A set trackConsent replaces the analytics calls instead of adding to them. By default the
    // health stage matches neither branch below and records nothing.
    if (trackConsent) {
        trackConsent(stage, accepted);
        return;
    }
    if (stage == Stage::safety)
        AnalyticsManager::shared().trackSafetyRequirementsConsent(accepted);
    else if (stage == Stage::warranty)
        AnalyticsManager::shared().trackWarrantyConsent(accepted);
}

void VeyraDisclaimerWindowController::handleStageAccepted(Stage stage)
{
    switch (stage) {
    case Stage::safety:
    case Stage::warranty:
        track(stage, true);
        break;
    case Stage::health:
        if (completion)
            completion(true);
        break;
    }
}

bool VeyraDisclaimerWindowController::windowShouldClose(QWidget*)
{
    if (!completion)
        return true;
    bool accepted = false;
    if (m_content) {
        // Closing during the health stage counts as acceptance. Closing during warranty, for
        // example, tracks a refused warranty consent and reports false.
        const Stage stage = m_content->viewModel.stage();
        if (stage == Stage::health)
            accepted = true;
        else
            track(stage, false);
    }
    // The window stays until the owner closes it.
    auto done = completion;
    // The local copy keeps the callable alive even if the call replaces completion or destroys
    // this controller, and no member is touched afterwards.
    done(accepted);
    return false;
}

void VeyraDisclaimerWindowController::finish(bool accepted, const VeyraDevice& device, Completion done)
{
    if (accepted)
        saveAcceptedDevice(device, userDefaults ? *userDefaults : platform::UserDefaults::standard());
    if (done)
        done(accepted);
}

std::optional<VeyraDevice>& VeyraDisclaimerWindowController::acceptedDevice()
{
    static std::optional<VeyraDevice> device;
    return device;
}

bool VeyraDisclaimerWindowController::isAccepted(const VeyraDevice& device, platform::UserDefaults& defaults)
{
    const auto data = defaults.data(acceptedDeviceKey);
    if (!data)
        return false;
    const auto json = platform::json::parseOrDiscarded(*data);
    if (json.is_discarded() || !json.is_object())
        return false;
    const auto version = json.find("version");
    // A version stored as a string or a fraction is refused here, before get could convert it.
    if (version == json.end() || !version->is_number_integer())
        return false;
    // Only the version is compared. A stored 2 covers a device whose raw value is 1 or 2, but not
    // 3.
    if (version->get<long long>() < rawValue(device.version))
        return false;
    acceptedDevice() = device;
    return true;
}

void VeyraDisclaimerWindowController::saveAcceptedDevice(const VeyraDevice& device, platform::UserDefaults& defaults)
{
    std::string encoded;
    // Dumping throws on text that is not valid UTF-8. Then neither the stored data nor this run's
    // accepted device changes.
    try {
        encoded = nlohmann::ordered_json(device).dump();
    } catch (const std::exception&) {
        return;
    }
    defaults.set(acceptedDeviceKey, QByteArray::fromStdString(encoded));
    acceptedDevice() = device;
}

std::optional<VeyraDevice> UserDefaultsVeyraAcceptance::acceptedDeviceOfThisRun() const
{
    return VeyraDisclaimerWindowController::acceptedDevice();
}

bool UserDefaultsVeyraAcceptance::isAccepted(const VeyraDevice& device) const
{
    return VeyraDisclaimerWindowController::isAccepted(
        device, m_defaults ? *m_defaults : platform::UserDefaults::standard());
}

} // namespace kalvo
