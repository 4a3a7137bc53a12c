#pragma once

#include "KalvoCompanion/display3d/DisplayInfo.h"
#include "platform/core/Published.h"

#include <optional>

namespace kalvo {

// Told about display reconfigurations by the display monitor.
class DisplayMonitorDelegate {
public:
    virtual ~DisplayMonitorDelegate() = default;
    virtual void displayConfigurationDidChange() { }
};

// The display monitor: the connected displays and the main one, following XRandR changes.
class DisplayMonitorManager {
public:
    class State {
    public:
        platform::Published<std::optional<DisplayInfo>> mainDisplay;
    };

    virtual ~DisplayMonitorManager() = default;

    virtual State& state() = 0;
    // Not owned; null detaches.
    virtual void setDelegate(DisplayMonitorDelegate* delegate) = 0;
    // Starts and stops listening to the display server's reconfiguration events.
    virtual void registerReconfigurationCallback() = 0;
    virtual void removeReconfigurationCallback() = 0;
    // Logs the number of connected displays and each one's description.
    virtual void logConnectedDisplays() = 0;
};

} // namespace kalvo
