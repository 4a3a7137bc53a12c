#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace kalvo {

// What the window manager needs of the services other parts of the program provide. Each hook
// may be left empty; the manager then skips that call.
struct WindowManagerServices {
    // The signed-in user as far as the digital-twin suggestion cares.
    struct CurrentUser {
        std::optional<QString> mentorId;
    };

    // Analytics user property (text or Bool).
    std::function<void(const QString& name, const QVariant& value)> setUserProperty;

    // The shared idle observer.
    std::function<void()> startIdleObserver;
    std::function<void()> stopIdleObserver;
    std::function<void(bool active)> setIdleModeActive;

    // The companion manager's current user; none when no user is known.
    std::function<std::optional<CurrentUser>()> currentUser;

    // The digital-twin web window's single instance: shown (created when absent; false when it
    // could not be shown) / closed and released.
    std::function<bool()> showDigitalTwinWindow;
    std::function<void()> closeDigitalTwinWindow;
};

} // namespace kalvo
