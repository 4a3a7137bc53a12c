#pragma once

#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <optional>
#include <vector>

namespace kalvo {

class DisplayMonitorManager;

// Finds 3D display accessories among the displays the monitor publishes.
class VeyraDeviceManager {
public:
    class State {
    public:
        // Republished on every display list, in that list's order.
        platform::Published<std::vector<VeyraDevice>> veyraDevices;
        std::optional<VeyraDevice> connectedDevice() const
        {
            const auto devices = veyraDevices();
            return devices.empty() ? std::nullopt : std::optional<VeyraDevice>(devices.front());
        }
    };

    static constexpr std::uint32_t veyraVendorNumber = 6201;
    static constexpr std::uint32_t modelV0 = 2533;
    static constexpr std::uint32_t modelV1 = 28674;

    // Detached: nothing is detected until updateDevices().
    VeyraDeviceManager() = default;
    // Follows the monitor's displays (delivered on this thread's event loop).
    explicit VeyraDeviceManager(DisplayMonitorManager& monitor);
    virtual ~VeyraDeviceManager() = default;

    // Follows the shared display monitor.
    static VeyraDeviceManager& shared();

    virtual State& state() { return m_state; }

    // A qualifying mode (desktop-usable, square, one pixel per point) of width 800 or height 960.
    static bool hasVeyraDisplayMode(const DisplayInfo& display);
    // Candidates are active, online, neither main nor built in; identity (vendor and model) wins
    // over modes.
    static std::vector<VeyraDevice> detectDevices(const std::vector<DisplayInfo>& displays);
    // Detects and publishes (every time), then logs the devices.
    void updateDevices(const std::vector<DisplayInfo>& displays);

protected:
    virtual void log(const QString& message) { m_logger.logDebug(message); }

private:
    State m_state;
    std::vector<platform::Subscription> subscribers;
    platform::Logger m_logger { "VeyraDeviceManager" };
};

} // namespace kalvo
