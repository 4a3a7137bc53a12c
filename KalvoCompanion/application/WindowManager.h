#pragma once

#include "KalvoCompanion/calls/IncomingCallController.h"
#include "KalvoCompanion/calls/IncomingCallWindowController.h"
#include "KalvoCompanion/display3d/DisplayMonitorManager.h"
#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/display3d/VeyraDeviceManager.h"
#include "KalvoCompanion/display3d/VeyraDisclaimerWindowController.h"
#include "KalvoCompanion/display3d/VeyraWindowController.h"
#include "KalvoCompanion/interfaces/DynamicIsland.h"
#include "KalvoCompanion/shell/kit/RBWindowController.h"
#include "KalvoCompanion/window/MentorWindowController.h"
#include "WindowFactory.h"
#include "WindowManagerServices.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QScreen;

namespace platform {
class UserDefaults;
}

namespace kalvo {

// Owns the program's windows apart from the status item, and the 3D display mode: while an
// accessory is connected and the companion window is open, the companion moves into the 3D
// display window (after the user accepted the disclaimer) and back to the desktop when the
// accessory goes away. Main thread only.
class WindowManager : public QObject, public DisplayMonitorDelegate {
    Q_OBJECT
public:
    class State {
    public:
        platform::Published<bool> isMentorReadyToDisplay { false };
        platform::Published<bool> isVeyraScreenConnected { false };
        platform::Published<bool> isVeyraModeActive { false };
    };

    struct Dependencies {
        std::shared_ptr<WindowFactory> factory;
        // Not owned; they outlive the manager. Null ones are skipped.
        DisplayMonitorManager* displayManager = nullptr;
        VeyraDeviceManager* veyraDeviceManager = nullptr;
        VeyraAcceptanceRecord* veyraAcceptance = nullptr;
        // The standard user defaults when null.
        platform::UserDefaults* userDefaults = nullptr;
        WindowManagerServices services;
    };

    static constexpr const char* hasSuggestedCreatingDigitalTwinKey = "hasSuggestedCreatingDigitalTwin";

    // The single instance, made on first use from the dependencies configured before.
    static WindowManager& shared();
    // Must run before the first shared(); later calls are ignored.
    static void configureShared(Dependencies dependencies);

    explicit WindowManager(Dependencies dependencies, QObject* parent = nullptr);
    ~WindowManager() override;

    State& state() { return m_state; }

    MentorWindowController* mentorWindowController() const { return m_mentorWindowController.get(); }
    VeyraWindowController* veyraWindowController() const { return m_veyraWindowController.get(); }
    DynamicIsland* dynamicIslandWindowController() const { return m_dynamicIslandWindowController.get(); }
    const std::optional<VeyraDevice>& veyraDevice() const { return m_veyraDevice; }
    VeyraDisclaimerWindowController* veyraDisclaimerWindowController() const
    {
        return m_veyraDisclaimerWindowController.get();
    }
    IncomingCallController* incomingCallWindow() const { return m_incomingCall.controller.get(); }
    DisplayMonitorManager* displayManager() const { return m_dependencies.displayManager; }
    QWidget* contactsWindow() const { return m_contactsWindow; }
    QWidget* settingsWindow() const { return m_settingsWindow; }

    // The login window controller, made by the login when absent and dropped by the application.
    RBWindowController* loginWindowControllerStorage() const { return m_loginWindowControllerStorage.get(); }
    void setLoginWindowControllerStorage(std::unique_ptr<RBWindowController> controller);

    void showMentorWindow();
    void closeMentorWindow();
    // Sign-out clean-up: every window of the signed-in user; the settings and 3D display windows stay.
    void closeAllWindows();
    void showContactsWindow();
    void showSettingsWindow();
    void showIncomingCall(
        const WebRTCSocketClient::User& from, IncomingCallController::ResolveCallHandler resolveCallHandler);
    // No result means the caller gave up: the handler hears declinedByRemote.
    void closeIncomingCallWindow(std::optional<IncomingCallController::Result> result);
    void showCompanionOnDesktop();
    // Enters 3D mode, asking for consent first when the accessory is not accepted yet.
    void activateVeyraModeIfReady();
    void enterVeyraMode();
    void suggestDigitalTwinIfNeeded();

    // Any window's will-close notice.
    void windowWillClose(QWidget* window);

private:
    struct DeleteLater {
        void operator()(QObject* object) const
        {
            if (object)
                object->deleteLater();
        }
    };
    template <class T> using Owned = std::unique_ptr<T, DeleteLater>;
    template <class T> static Owned<T> own(std::unique_ptr<T> object) { return Owned<T>(object.release()); }

    struct IncomingCallPanel {
        Owned<IncomingCallController> controller;
        Owned<IncomingCallWindowController> windowController;
    };

    void observeVeyraDevices();
    void handleVeyraDevice(const std::optional<VeyraDevice>& device);
    void setVeyraDevice(std::optional<VeyraDevice> device);
    void handleConsentResult(bool accepted);
    void closeVeyraDisclaimerWindow();
    void createDynamicIsland(QScreen* screen);
    void closeDynamicIsland();
    void closeContactsWindow();
    void returnContentViewToCompanionWindow(MentorViewController& controller);
    MentorViewController* mentorViewController() const;
    QScreen* screenForDisplay(const DisplayInfo& display) const;
    void setUserProperty(const QString& name, const QVariant& value) const;
    QWidget* makeUtilityWindow(const QSize& contentSize, const QString& title, QWidget* content);

    Dependencies m_dependencies;
    State m_state;
    Owned<MentorWindowController> m_mentorWindowController;
    Owned<VeyraWindowController> m_veyraWindowController;
    Owned<DynamicIsland> m_dynamicIslandWindowController;
    std::optional<VeyraDevice> m_veyraDevice;
    Owned<VeyraDisclaimerWindowController> m_veyraDisclaimerWindowController;
    IncomingCallPanel m_incomingCall;
    Owned<RBWindowController> m_loginWindowControllerStorage;
    QPointer<QWidget> m_contactsWindow;
    QPointer<QWidget> m_settingsWindow;
    std::vector<platform::Subscription> subscribers;
    platform::Logger logger { "WindowManager" };
};

} // namespace kalvo
