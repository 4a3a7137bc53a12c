/*
 * Picks the 3D accessories out of the monitor's display list and publishes them as devices with a
 * version. A list delivered by the subscription goes through updateDevices() to detectDevices(),
 * which filters the candidates, matches them by vendor and model or else by modes, and settles the
 * version. The result replaces the device list in state() and is then logged, even when it is
 * empty or unchanged.
 */
#include "VeyraDeviceManager.h"

#include "DisplayMonitorManager.h"

namespace kalvo {

namespace {

// Points and pixels must agree on a square: 800x800 drawn with 1600x1600 pixels fails, and so does
// 960x600.
bool qualifies(const DisplayInfo::Mode& mode)
{
    return mode.isUsableForDesktopGUI && mode.width == mode.height && mode.width == mode.pixelWidth
        && mode.height == mode.pixelHeight;
}

} // namespace

VeyraDevice::Version VeyraDevice::versionOf(const DisplayInfo& display)
{
    // The whole pass for 800 runs before the one for 960, so a display offering both is v0
    // whatever the order of its modes.
    for (const auto& mode : display.modes) {
        if (qualifies(mode) && mode.width == 800)
            return Version::v0;
    }
    for (const auto& mode : display.modes) {
        if (qualifies(mode) && mode.width == 960)
            return Version::v1;
    }
    return Version::unknown;
}

std::string VeyraDevice::debugDescription() const
{
    return std::string("VeyraDevice {\n  Version:      ") + kalvo::debugDescription(version)
        + "\n  Display ID:   " + std::to_string(display.id) + "\n  Display Name: " + veyraScreenName(display)
        + "\n  Model:        " + upperHex(display.model) + "\n  Serial:       " + upperHex(display.serial) + "\n}";
}

VeyraDeviceManager::VeyraDeviceManager(DisplayMonitorManager& monitor)
{
    // Queued: the first list arrives shortly after creation, on this thread.
    subscribers.push_back(monitor.state().displays.subscribe(
        [this](const std::vector<DisplayInfo>& displays) { updateDevices(displays); }));
}

VeyraDeviceManager& VeyraDeviceManager::shared()
{
    // Never deleted, so the pointer captured by the subscription stays valid. The shared monitor
    // is made first and has done its initial refresh before this manager subscribes.
    static auto* manager = new VeyraDeviceManager(DisplayMonitorManager::shared());
    return *manager;
}

bool VeyraDeviceManager::hasVeyraDisplayMode(const DisplayInfo& display)
{
    for (const auto& mode : display.modes) {
        // qualifies() has already required a square, so testing the height for 960 is the same as
        // testing the width.
        if (qualifies(mode) && (mode.width == 800 || mode.height == 960))
            return true;
    }
    return false;
}

std::vector<VeyraDevice> VeyraDeviceManager::detectDevices(const std::vector<DisplayInfo>& displays)
{
    // These point into the caller's list and are used only during this call; the devices returned
    // hold their own copies.
    std::vector<const DisplayInfo*> candidates;
    for (const auto& display : displays) {
        if (display.isActive && display.isOnline && !display.isMain && !display.isBuiltin)
            candidates.push_back(&display);
    }
    const auto byIdentity = [](const DisplayInfo& display) {
        return display.vendorNumber == veyraVendorNumber && (display.model == modelV0 || display.model == modelV1);
    };
    std::vector<const DisplayInfo*> matched;
    for (const auto* display : candidates) {
        if (byIdentity(*display))
            matched.push_back(display);
    }
    // Modes count only when no candidate matched by identity, so one identified accessory keeps
    // out an ordinary monitor that happens to offer 800x800.
    if (matched.empty()) {
        for (const auto* display : candidates) {
            if (hasVeyraDisplayMode(*display))
                matched.push_back(display);
        }
    }
    std::vector<VeyraDevice> devices;
    for (const auto* display : matched) {
        // The modes give a first answer, which a known vendor and model override: model 28674 is
        // v1 even if it offers a qualifying 800x800 mode.
        VeyraDevice::Version version = VeyraDevice::versionOf(*display);
        if (display->vendorNumber == veyraVendorNumber && display->model == modelV1)
            version = VeyraDevice::Version::v1;
        else if (display->vendorNumber == veyraVendorNumber && display->model == modelV0)
            version = VeyraDevice::Version::v0;
        devices.push_back({ *display, version });
    }
    return devices;
}

void VeyraDeviceManager::updateDevices(const std::vector<DisplayInfo>& displays)
{
    const auto devices = detectDevices(displays);
    state().veyraDevices = devices;
    std::string text;
    for (const auto& device : devices) {
        if (!text.empty())
            text += ", ";
        text += device.debugDescription();
    }
    log(QString::fromStdString(text));
}

} // namespace kalvo
