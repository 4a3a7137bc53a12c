/*
 * Keeps the list of active displays and the main one current, and passes display changes on to one
 * delegate. A reconfiguration call rereads the displays through the virtual activeDisplays(),
 * publishes them in state(), writes a log line and, for on, off and shape changes, queues a
 * delegate call on the application's event loop. The refresh comes first, so state() already
 * reflects the change when the delegate runs.
 */
#include "DisplayMonitorManager.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kalvo {

DisplayMonitorManager& DisplayMonitorManager::shared()
{
    // Initialised once even when first callers race, and refreshed before the reference gets out.
    // The object is never deleted, so the reference stays valid during static destruction.
    static auto* monitor = [] {
        auto* made = new XRandRDisplayMonitor;
        made->refreshDisplays();
        return made;
    }();
    return *monitor;
}

void DisplayMonitorManager::refreshDisplays()
{
    State& current = state();
    current.displays = activeDisplays();
    const auto displays = current.displays();
    std::optional<DisplayInfo> main;
    for (const auto& display : displays) {
        if (display.isMain) {
            main = display;
            break;
        }
    }
    const auto previous = current.mainDisplay();
    // None before and none now is no change. Going from a main display to none falls through and
    // publishes the empty value.
    if (!main && !previous)
        return;
    if (main && previous && main->id == previous->id)
        return;
    current.mainDisplay = main;
}

void DisplayMonitorManager::logConnectedDisplays()
{
    const auto displays = state().displays();
    log(QStringLiteral("Connected %1 displays").arg(displays.size()));
    std::string descriptions;
    for (const auto& display : displays) {
        if (!descriptions.empty())
            descriptions += '\n';
        descriptions += display.debugDescription();
    }
    log(QString::fromStdString(descriptions));
}

void DisplayMonitorManager::notifyDelegate(
    void (DisplayMonitorDelegate::*notification)(std::uint32_t), std::uint32_t displayId)
{
    auto* app = QCoreApplication::instance();
    // Without an application object there is no event loop to deliver on, so the notification is
    // dropped.
    if (!app)
        return;
    DisplayMonitorDelegate* target = m_delegate;
    QMetaObject::invokeMethod(
        app,
        [this, target, notification, displayId] {
            // A delegate that detached (or was replaced) in between is not told.
            if (target && m_delegate == target)
                (target->*notification)(displayId);
        },
        Qt::QueuedConnection);
}

void DisplayMonitorManager::displayReconfigurationCallback(std::uint32_t displayId, std::uint32_t flags, void* userInfo)
{
    auto* monitor = static_cast<DisplayMonitorManager*>(userInfo);
    if (!monitor)
        return;
    const QString prefix = QStringLiteral("Display %1: ").arg(displayId);
    // The flags are tested independently, so one call can take several branches: 0x110 (add and
    // enabled) refreshes twice, logs "connected" and then "turned on", and queues
    // displayDidTurnOn.
    if (flags & DisplayChangeFlags::add) {
        monitor->refreshDisplays();
        monitor->log(prefix + "connected");
    }
    if (flags & DisplayChangeFlags::remove) {
        monitor->refreshDisplays();
        monitor->log(prefix + "disconnected");
    }
    if (flags & DisplayChangeFlags::enabled) {
        monitor->refreshDisplays();
        monitor->log(prefix + "turned on");
        monitor->notifyDelegate(&DisplayMonitorDelegate::displayDidTurnOn, displayId);
    }
    if (flags & DisplayChangeFlags::disabled) {
        monitor->refreshDisplays();
        monitor->log(prefix + "turned off");
        monitor->notifyDelegate(&DisplayMonitorDelegate::displayDidTurnOff, displayId);
    }
    if (flags & DisplayChangeFlags::desktopShapeChanged) {
        monitor->refreshDisplays();
        monitor->log(prefix + "desktop shape changed");
        monitor->notifyDelegate(&DisplayMonitorDelegate::displayDesktopShapeDidChange, displayId);
    }
}

} // namespace kalvo
