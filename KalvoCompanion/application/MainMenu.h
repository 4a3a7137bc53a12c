#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QAction;
class QMenuBar;
class QWidget;

namespace kalvo {

class AppDelegate;

// The program's main menu: settings, update check, the account submenu ("AccountMenu", items
// tagged 5010-5040) and sign-out, wired to the application delegate. Linux has no global menu
// bar, so the same items go into the tray menu and into a menu bar of the program's windows.
class MainMenu : public QObject {
    Q_OBJECT

public:
    enum Tag { fullName = 5010, email = 5020, information = 5030, accountAction = 5040 };

    // `isSignedIn` decides whether Sign Out is offered; `quit` ends the program.
    MainMenu(
        AppDelegate& delegate, std::function<bool()> isSignedIn, std::function<void()> quit, QObject* parent = nullptr);
    ~MainMenu() override;

    QAction* settingsItem() const { return m_settings; }
    QAction* checkForUpdatesItem() const { return m_checkForUpdates; }
    QAction* signOutItem() const { return m_signOut; }
    QMenu* accountMenu() const { return m_accountMenu.get(); }

    // Puts the items into `menu` (the tray menu) before `before` (its Quit item), or at the end.
    void addTo(QMenu* menu, QAction* before = nullptr);
    // A menu bar for a window of the program ("Kalvo Companion" and "Account" menus).
    QMenuBar* makeMenuBar(QWidget* window);
    // From now on every window of the program that has a layout gets a menu bar when it shows.
    void installInWindows();

    // Brings every item up to date: the account items, enabling and Sign Out's visibility. Runs
    // whenever a menu holding them opens.
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QMenu* menu);

    AppDelegate& m_delegate;
    std::function<bool()> m_isSignedIn;
    std::unique_ptr<QMenu> m_accountMenu;
    QAction* m_settings = nullptr;
    QAction* m_checkForUpdates = nullptr;
    QAction* m_signOut = nullptr;
    QAction* m_quit = nullptr;
    QAction* m_account = nullptr;
    std::vector<QAction*> m_accountItems;
};

} // namespace kalvo
