#pragma once

#include "KalvoCompanion/display3d/DisplayInfo.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// Told about displays turning on and off and desktop shape changes, always on the main thread.
class DisplayMonitorDelegate {
public:
    virtual ~DisplayMonitorDelegate() = default;
    virtual void displayDidTurnOn(std::uint32_t /*displayId*/) { }
    virtual void displayDidTurnOff(std::uint32_t /*displayId*/) { }
    virtual void displayDesktopShapeDidChange(std::uint32_t /*displayId*/) { }
};

// The change-summary flags of a display reconfiguration (the values the display server's
// notifications are translated into).
namespace DisplayChangeFlags {
inline constexpr std::uint32_t beginConfiguration = 0x1;
inline constexpr std::uint32_t moved = 0x2;
inline constexpr std::uint32_t setMain = 0x4;
inline constexpr std::uint32_t setMode = 0x8;
inline constexpr std::uint32_t add = 0x10;
inline constexpr std::uint32_t remove = 0x20;
inline constexpr std::uint32_t enabled = 0x100;
inline constexpr std::uint32_t disabled = 0x200;
inline constexpr std::uint32_t mirror = 0x400;
inline constexpr std::uint32_t unMirror = 0x800;
inline constexpr std::uint32_t desktopShapeChanged = 0x1000;
} // namespace DisplayChangeFlags

// The display monitor: the active displays and the main one, following reconfigurations.
class DisplayMonitorManager {
public:
    class State {
    public:
        platform::Published<std::vector<DisplayInfo>> displays;
        platform::Published<std::optional<DisplayInfo>> mainDisplay;
    };

    virtual ~DisplayMonitorManager() = default;

    // The XRandR monitor of the program's display, made (and refreshed once) on first use.
    static DisplayMonitorManager& shared();

    virtual State& state() = 0;
    // Not owned; null detaches. Notifications go to the delegate set when they are delivered.
    virtual void setDelegate(DisplayMonitorDelegate* delegate) { m_delegate = delegate; }
    DisplayMonitorDelegate* delegate() const { return m_delegate; }
    // Starts and stops listening to the display server's reconfiguration events.
    virtual void registerReconfigurationCallback() { }
    virtual void removeReconfigurationCallback() { }
    // Logs the number of connected displays and each one's description.
    virtual void logConnectedDisplays();

    // Every active display; empty when the display server cannot be asked.
    virtual std::vector<DisplayInfo> activeDisplays() { return {}; }
    // Rereads the displays and publishes them; the main display only when its id changed.
    void refreshDisplays();

    // The reconfiguration callback: userInfo is the monitor; null does nothing.
    static void displayReconfigurationCallback(std::uint32_t displayId, std::uint32_t flags, void* userInfo);

protected:
    virtual void log(const QString& message) { m_logger.logDebug(message); }

private:
    void notifyDelegate(void (DisplayMonitorDelegate::*notification)(std::uint32_t), std::uint32_t displayId);

    DisplayMonitorDelegate* m_delegate = nullptr;
    platform::Logger m_logger { "DisplayMonitorManager" };
};

// The monitor of the program's X display through XRandR, with EDID for the display identity.
class XRandRDisplayMonitor : public DisplayMonitorManager {
public:
    XRandRDisplayMonitor();
    ~XRandRDisplayMonitor() override;

    State& state() override { return m_state; }
    void registerReconfigurationCallback() override;
    void removeReconfigurationCallback() override;
    std::vector<DisplayInfo> activeDisplays() override;

private:
    struct Connection;
    void handleEvents();

    State m_state;
    std::unique_ptr<Connection> m_connection;
};

} // namespace kalvo
