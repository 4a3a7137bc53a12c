#pragma once

#include "AnalyticsAdapter.h"
#include "CaptureDevicesAdapter.h"
#include "DownloadQueueAdapter.h"
#include "KalvoCompanion/account/backend/AISSDKCredentialsProvider.h"
#include "KalvoCompanion/application/Application.h"
#include "KalvoCompanion/shell/updates/SoftwareUpdater.h"
#include "LoginAdapter.h"
#include "MentorManagerAdapter.h"
#include "ProgramConfiguration.h"
#include "WindowManagerAdapter.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace kalvo {

class StatusBarMenu;

// Puts the program together: configures the shared services from the configuration file and
// adapts the real window manager, login, identity client, companion manager and status menu to
// the application delegate. Made once, after the application object, on the main thread.
class ProgramWiring : public ProgramComposition {
public:
    ProgramWiring();
    ~ProgramWiring() override;

    // Makes the status menu (it quits through the application's hook) and hands everything over.
    void compose(AppDelegateServices& services) override;

    const ProgramConfiguration& configuration() const { return m_configuration; }
    StatusBarMenu* statusBarMenu() const { return m_menu.get(); }
    DownloadQueueAdapter& downloadQueue() { return *m_downloads; }
    WindowManagerAdapter& windows() { return *m_windows; }

    // The program's pages by name ("myProfile": the account page); empty for any other name.
    static QUrl webPageURL(const QString& name);
    // The call in progress (if any) ends before the program does.
    static QCoro::Task<> endCallBeforeQuit();
    // Closes every window the window manager holds and turns the event loop for `grace`, so
    // that the sessions they ran close their connections. Run when the application is about to
    // quit.
    static void closeWindowsForQuit(std::chrono::milliseconds grace = std::chrono::milliseconds(300));

private:
    class StatusItem;

    void configureWindowManager();
    void configureBackend();

    ProgramConfiguration m_configuration;
    std::unique_ptr<AISSDKCredentialsProvider> m_credentials;
    std::unique_ptr<AnalyticsAdapter> m_analytics;
    LoginAdapter m_login;
    CaptureDevicesAdapter m_captureDevices;
    std::unique_ptr<WindowManagerAdapter> m_windows;
    std::unique_ptr<MentorManagerAdapter> m_mentors;
    std::unique_ptr<DownloadQueueAdapter> m_downloads;
    std::unique_ptr<SoftwareUpdater> m_updater;
    std::unique_ptr<StatusBarMenu> m_menu;
    std::unique_ptr<StatusItem> m_statusItem;
    QObject m_lifetime;
};

} // namespace kalvo
