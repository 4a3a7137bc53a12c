/*
 * Builds one set of actions and puts the same objects into several menus, so a change to an item's
 * text, enabling or visibility shows everywhere at once. The constructor creates the items and
 * hands two of them to the delegate; addTo and makeMenuBar then place them in the tray menu and in
 * window menu bars. Both also watch the menu they fill, so that refresh runs just before it
 * appears. Once installInWindows has been called, the event filter gives qualifying windows their
 * bar.
 */
#include "MainMenu.h"

#include "AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLayout>
#include <QMenuBar>

namespace kalvo {

MainMenu::MainMenu(AppDelegate& delegate, std::function<bool()> isSignedIn, std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_delegate(delegate)
    , m_isSignedIn(std::move(isSignedIn))
    , m_accountMenu(std::make_unique<QMenu>(QStringLiteral("Account")))
{
    m_accountMenu->setObjectName(QStringLiteral("AccountMenu"));
    auto addAccountItem = [this](const QString& title, int tag) {
        QAction* item = m_accountMenu->addAction(title);
        item->setData(tag);
        m_accountItems.push_back(item);
        return item;
    };
    addAccountItem(QStringLiteral("n/a"), fullName);
    addAccountItem(QStringLiteral("n/a"), email);
    addAccountItem(QStringLiteral("Orbisk account"), information);
    QAction* view = addAccountItem(QStringLiteral("View Account\u2026"), accountAction);
    connect(view, &QAction::triggered, this, [this] { m_delegate.viewAccount(); });
    // The delegate fills the account items as the submenu opens.
    connect(m_accountMenu.get(), &QMenu::aboutToShow, this, [this] {
        // The delegate goes first, so that refresh has the last word on what is enabled.
        m_delegate.menuNeedsUpdate(m_accountMenu.get());
        refresh();
    });
    // A submenu's own action stands for it in other menus: inserting it there shows the submenu,
    // and hiding it hides the submenu.
    m_account = m_accountMenu->menuAction();

    m_settings = new QAction(QStringLiteral("Settings\u2026"), this);
    m_settings->setShortcut(QKeySequence::Preferences);
    connect(m_settings, &QAction::triggered, this, [this] { m_delegate.openSettings(); });
    m_checkForUpdates = new QAction(QStringLiteral("Check for Updates\u2026"), this);
    m_signOut = new QAction(QStringLiteral("Sign Out"), this);
    connect(m_signOut, &QAction::triggered, this, [this] { m_delegate.signOut(); });
    m_quit = new QAction(QStringLiteral("Quit"), this);
    m_quit->setShortcut(QKeySequence::Quit);
    connect(m_quit, &QAction::triggered, this, [quit = std::move(quit)] {
        if (quit)
            quit();
    });

    // The delegate drives Sign Out's enabling and connects the update check.
    m_delegate.setSignOutMenuItem(m_signOut);
    m_delegate.setCheckForUpdatesMenuItem(m_checkForUpdates);
}

MainMenu::~MainMenu() = default;

void MainMenu::watch(QMenu* menu)
{
    connect(menu, &QMenu::aboutToShow, this, &MainMenu::refresh);
}

void MainMenu::addTo(QMenu* menu, QAction* before)
{
    if (!menu)
        return;
    watch(menu);
    // Each insertion lands directly before the same action, so the items keep the order of these
    // lines. A null `before` appends them.
    menu->insertAction(before, m_account);
    menu->insertAction(before, m_settings);
    menu->insertAction(before, m_checkForUpdates);
    menu->insertAction(before, m_signOut);
    menu->insertSeparator(before);
}

QMenuBar* MainMenu::makeMenuBar(QWidget* window)
{
    // The bar dies with its window, but the shared actions and the account menu are not owned by
    // it and live on for other windows.
    auto* bar = new QMenuBar(window);
    QMenu* application = bar->addMenu(QStringLiteral("Kalvo Companion"));
    watch(application);
    application->addAction(m_settings);
    application->addAction(m_checkForUpdates);
    application->addSeparator();
    application->addAction(m_signOut);
    application->addSeparator();
    application->addAction(m_quit);
    bar->addMenu(m_accountMenu.get());
    return bar;
}

void MainMenu::installInWindows()
{
    qApp->installEventFilter(this);
}

bool MainMenu::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sees the events of every object in the application, so the widget check must come
    // before the cast. Popups, tool windows and dialogs are passed over, and a layout that already
    // has a bar keeps it when the window is shown again.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        const auto type = window->windowType();
        QLayout* layout = window->layout();
        // Frameless windows (the companion's) draw all of themselves: no menu bar inside them.
        if (window->isWindow() && (type == Qt::Window || type == Qt::Widget) && !qobject_cast<QDialog*>(window)
            && !window->windowFlags().testFlag(Qt::FramelessWindowHint) && layout && !layout->menuBar())
            layout->setMenuBar(makeMenuBar(window));
    }
    return QObject::eventFilter(watched, event);
}

void MainMenu::refresh()
{
    // Without a callback the user counts as signed out, which hides Sign Out and the account
    // submenu.
    const bool signedIn = m_isSignedIn && m_isSignedIn();
    m_signOut->setVisible(signedIn);
    m_signOut->setEnabled(m_delegate.validateMenuItem(m_signOut));
    m_account->setVisible(signedIn);
    for (QAction* item : m_accountItems)
        item->setEnabled(m_delegate.validateUserInterfaceItem(item));
}

} // namespace kalvo
