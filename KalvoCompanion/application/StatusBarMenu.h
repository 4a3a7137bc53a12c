#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "StatusBarMenuServices.h"
#include "platform/core/Logger.h"

#include <QDBusConnection>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <map>

class QAction;
class QSystemTrayIcon;

namespace platform {
class UserDefaults;
}

namespace kalvo {

class MentorAPIManager;

// The application's item in the system tray and the menu behind it: contacts, companions
// (switch, delete, re-download), the web pages, the account, sign in, cameras, the 3D display,
// resetting dialog warnings and quitting. State-dependent parts are rebuilt each time a menu opens.
class StatusBarMenu : public QObject {
    Q_OBJECT

public:
    enum Tag {
        openPravelle = 0,
        myCompanions = 1,
        user = 2,
        viewAccount = 3,
        signIn = 5,
        quit = 6,
        companions = 7,
        redownload = 8,
        companion = 9,
        kalvoView = 10,
        resetWarnings = 11,
        contacts = 12,
        camera = 19,
        cameras = 20,
    };

    struct Services {
        StatusMenuWindowManager* windowManager = nullptr;
        StatusMenuLogin* login = nullptr;
        StatusMenuCaptureDevices* captureDevices = nullptr;
        MentorAPIManager* mentorManager = nullptr;
        MentorDownloadQueue* downloads = nullptr;
        // The standard defaults when null.
        platform::UserDefaults* defaults = nullptr;
        // The companion web application (https, no path).
        QUrl webBaseURL;
        std::function<void(const QUrl&)> openURL;
        std::function<void()> terminate;
        std::function<void(bool)> loginDidComplete;
        // Where the desktop portal is asked for the light or dark preference; the session bus
        // when empty.
        std::function<QDBusConnection()> desktopBus;
    };

    // The panel behind the status item, as far as the desktop tells.
    enum class PanelAppearance { unknown, light, dark };

    explicit StatusBarMenu(Services services, QObject* parent = nullptr);
    ~StatusBarMenu() override;

    // Sets the tool tip and the mark, which takes the desktop's light or dark preference.
    void configureStatusItem();
    void buildMenu();

    // The mark for a panel: dark on light panels, light with a dark rim otherwise.
    static QIcon statusBarIcon(PanelAppearance appearance);
    // The desktop portal's "color-scheme" value as a panel appearance.
    static PanelAppearance panelAppearance(int colorScheme);
    void setPanelAppearance(PanelAppearance appearance);
    PanelAppearance currentPanelAppearance() const { return m_panelAppearance; }

    QSystemTrayIcon* statusBarItem() const { return m_statusBarItem; }
    QMenu* menu() const { return m_menu; }
    // The first item of `menu` with the tag, or null.
    static QAction* item(QMenu* menu, int tag);
    static int tag(const QAction* action);

    // Refreshes what depends on state; runs whenever one of the menus opens.
    void menuWillOpen(QMenu* menu);
    // The enabling rule; applied to every item when a menu opens.
    bool validateUserInterfaceItem(const QAction* item) const;

    void onContacts();
    void onRedownloadMentor();
    void onOpenPravellePage();
    void onOpenMyMentorsWebPage();
    void onViewAccount();
    void onSignIn();
    void onAVVideoInputItem(QAction* sender);
    void onMentorPortal();
    void onResetWarnings();
    void onQuit();
    void onSelectMentor(QAction* sender);
    void onDeleteMentor(QAction* sender);

private:
    void readDesktopColorScheme();
    QAction* appendItem(QMenu* menu, const QString& title, void (StatusBarMenu::*action)(), int tag);
    void appendSeparator(QMenu* menu);
    void rebuildCompanions();
    void rebuildCameras();
    void updateAccountItems();
    void watch(QMenu* menu);
    QUrl webPage(const QString& path) const;

    Services m_services;
    // The companion each companion or "Delete" item stands for.
    std::map<const QAction*, MentorInfoRef> m_representedMentors;
    QSystemTrayIcon* m_statusBarItem;
    QPointer<QMenu> m_menu;
    PanelAppearance m_panelAppearance = PanelAppearance::unknown;
    platform::Logger logger { "StatusBarMenu" };
};

} // namespace kalvo
