#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

// What the status-bar menu uses of the window manager, the login, the identity client and the
// capture devices, as narrow interfaces. The program adapts the real components to them.

namespace kalvo {

class StatusMenuWindowManager {
public:
    virtual ~StatusMenuWindowManager() = default;
    virtual void showContactsWindow() = 0;
    virtual void showCompanionOnDesktop() = 0;
    virtual void activateVeyraModeIfReady() = 0;
    virtual bool isVeyraModeActive() const = 0;
    virtual bool isVeyraScreenConnected() const = 0;
    // Closes and drops the login window controller when one exists.
    virtual void closeLoginWindowController() = 0;
    // When the companion window is shown: its next companion change is not animated.
    virtual void clearMentorChangeAnimationDirection() = 0;
};

class StatusMenuLogin {
public:
    virtual ~StatusMenuLogin() = default;
    // False when there is no identity client (the configuration has no identity service).
    virtual bool isSignedIn() const = 0;
    // The signed-in user's full name; none when there is no identity client or no user.
    virtual std::optional<QString> userFullName() const = 0;
    virtual void showLoginWindow(bool startSignIn, std::function<void(bool)> completion) = 0;
};

class StatusMenuCaptureDevices {
public:
    struct VideoDevice {
        QString uniqueID;
        QString localizedName;
        bool operator==(const VideoDevice&) const = default;
    };
    virtual ~StatusMenuCaptureDevices() = default;
    // Connected cameras, in the manager's order.
    virtual std::vector<VideoDevice> availableVideoDevices() const = 0;
    virtual std::optional<VideoDevice> selectedVideoDevice() const = 0;
    // Persists and logs the choice (the manager's own observer).
    virtual void setSelectedVideoDevice(const VideoDevice& device) = 0;
};

} // namespace kalvo
