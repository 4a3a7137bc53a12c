/*
 * Puts an icon in the system tray and turns choices in its menu into calls on the services passed
 * to the constructor. buildMenu creates the fixed items, each tagged with a number, and later code
 * finds them again by that tag instead of keeping pointers. Each time the main menu is about to
 * show, menuWillOpen rebuilds the companion and camera submenus and refreshes check marks, enabled
 * states and account items. m_representedMentors links the companion actions to their mentors and
 * is valid only for the latest rebuild. Services may be absent, and the handlers then skip the
 * work that needs them.
 */
#include "StatusBarMenu.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"

#include "platform/core/UserDefaults.h"

#include <QAction>
#include <QActionGroup>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace kalvo {

namespace {

// Name of the dynamic property that holds an item's tag. appendItem writes it and tag() reads it,
// so both must use this constant.
constexpr const char* tagProperty = "statusMenuTag";

// Drawn here rather than loaded: a ring with a dot, legible on light and dark panels.
QIcon statusBarIcon()
{
    QPixmap pixmap(44, 44);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xE8, 0xE8, 0xE8), 4));
    painter.drawEllipse(QRectF(6, 6, 32, 32));
    painter.setBrush(QColor(0xE8, 0xE8, 0xE8));
    // The 4-wide pen is still set, so the dot grows by 2 on each side, from 10 to 14 across. The
    // ring's stroke runs from radius 14 to 18 around the same centre (22, 22), which leaves a gap
    // of 7 between dot and ring.
    painter.drawEllipse(QRectF(17, 17, 10, 10));
    return QIcon(pixmap);
}

// The caller does not await this task, so errors have to be caught in here. The mentor is taken by
// value, which keeps the reference in the coroutine's own frame while the download is suspended.
QCoro::Task<> redownloadDroppingErrors(MentorAPIManager* manager, MentorInfoRef mentor)
{
    try {
        co_await manager->redownloadMentor(std::move(mentor));
    } catch (const std::exception&) {
        // Dropped without a message.
    }
}

} // namespace

StatusBarMenu::StatusBarMenu(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_statusBarItem(new QSystemTrayIcon(this))
{
}

StatusBarMenu::~StatusBarMenu()
{
    // The menu is created without a parent and the tray icon does not take ownership of it, so it
    // is deleted here. Its submenus are its children and go with it; the tray icon is a child of
    // this object and follows later.
    delete m_menu;
}

// Gives -1 for a null action and for one without a tag, such as a separator or a companion's
// "Delete" entry. A real tag therefore must not be -1.
int StatusBarMenu::tag(const QAction* action)
{
    const QVariant value = action ? action->property(tagProperty) : QVariant();
    return value.isValid() ? value.toInt() : -1;
}

// Looks only at the menu's direct actions, not into submenus, and returns the first match. Tags
// used for lookup must be unique within their menu; the entries of a rebuilt submenu share one tag
// and are told apart by their action pointer instead.
QAction* StatusBarMenu::item(QMenu* menu, int wanted)
{
    if (!menu)
        return nullptr;
    for (QAction* action : menu->actions()) {
        if (tag(action) == wanted)
            return action;
    }
    return nullptr;
}

void StatusBarMenu::configureStatusItem()
{
    m_statusBarItem->setToolTip(QStringLiteral("Kalvo Companion"));
    m_statusBarItem->setIcon(statusBarIcon());
}

// With a null handler the item gets no connection here, which suits submenu parents and entries
// whose caller connects its own lambda. The menu owns the new action.
QAction* StatusBarMenu::appendItem(QMenu* menu, const QString& title, void (StatusBarMenu::*action)(), int itemTag)
{
    auto* item = new QAction(title, menu);
    item->setProperty(tagProperty, itemTag);
    if (action)
        connect(item, &QAction::triggered, this, [this, action] { (this->*action)(); });
    menu->addAction(item);
    return item;
}

void StatusBarMenu::appendSeparator(QMenu* menu)
{
    menu->addSeparator();
}

// Every menu watched this way runs menuWillOpen with itself as the argument, so that method can
// tell the main menu from a submenu.
void StatusBarMenu::watch(QMenu* menu)
{
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuWillOpen(menu); });
}

void StatusBarMenu::buildMenu()
{
    // Makes a repeated call replace the menu. Connections that use the old menu as sender or
    // context end with it, so a left click does not open two menus after a rebuild.
    delete m_menu;
    m_menu = new QMenu();
    watch(m_menu);
    QMenu* menu = m_menu;
    appendItem(menu, QStringLiteral("Contacts"), &StatusBarMenu::onContacts, contacts);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Companions"), nullptr, companions);
    appendItem(menu, QStringLiteral("Redownload companion"), &StatusBarMenu::onRedownloadMentor, redownload);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Open Pravelle (Kalvo Companion)"), &StatusBarMenu::onOpenPravellePage, openPravelle);
    appendItem(menu, QStringLiteral("Open \"My Companions\""), &StatusBarMenu::onOpenMyMentorsWebPage, myCompanions);
    appendSeparator(menu);
    QAction* userItem = appendItem(menu, QStringLiteral("n/a"), nullptr, user);
    auto* accountMenu = new QMenu(menu);
    // Opening the account submenu refreshes the account items again, but not the companion and
    // camera lists.
    watch(accountMenu);
    appendItem(accountMenu, QStringLiteral("View Account\u2026"), &StatusBarMenu::onViewAccount, viewAccount);
    userItem->setMenu(accountMenu);
    appendItem(menu, QStringLiteral("Sign In"), &StatusBarMenu::onSignIn, signIn);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Camera"), nullptr, cameras);
    // Has to come after the "Camera" item is added, because rebuildCameras finds its parent by
    // tag. The companion list stays empty until the menu first opens.
    rebuildCameras();
    appendSeparator(menu);
    QAction* view = appendItem(menu, QStringLiteral("Kalvo View"), &StatusBarMenu::onMentorPortal, kalvoView);
    // Checkable so that menuWillOpen can show the current mode; a click also flips the mark, which
    // the next opening corrects from the window manager.
    view->setCheckable(true);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Reset All Dialog Warnings"), &StatusBarMenu::onResetWarnings, resetWarnings);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Quit"), &StatusBarMenu::onQuit, quit);
    m_statusBarItem->setContextMenu(menu);
    // A left click opens the same menu, as on a menu bar.
    connect(m_statusBarItem, &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason reason) {
        // Other activation reasons are ignored; the context menu set above is opened by Qt itself.
        if (reason == QSystemTrayIcon::Trigger)
            menu->popup(QCursor::pos());
    });
}

void StatusBarMenu::menuWillOpen(QMenu* opening)
{
    if (!m_menu)
        return;
    // Only the main menu triggers a rebuild. Rebuilding while a camera submenu opens would replace
    // the very menu being shown.
    if (opening == m_menu) {
        if (QAction* view = item(m_menu, kalvoView))
            view->setChecked(m_services.windowManager && m_services.windowManager->isVeyraModeActive());
        rebuildCompanions();
        rebuildCameras();
        // Runs after the rebuilds and covers the top-level items only, so submenu entries keep
        // their default enabled state.
        for (QAction* action : m_menu->actions())
            action->setEnabled(validateUserInterfaceItem(action));
    }
    updateAccountItems();
}

// Only the "Kalvo View" item depends on hardware: it is enabled while the window manager reports
// its screen connected, and disabled without a window manager.
bool StatusBarMenu::validateUserInterfaceItem(const QAction* action) const
{
    if (tag(action) != kalvoView)
        return true;
    return m_services.windowManager && m_services.windowManager->isVeyraScreenConnected();
}

void StatusBarMenu::rebuildCompanions()
{
    QAction* parent = item(m_menu, companions);
    if (!parent || !m_services.mentorManager)
        return;
    if (QMenu* old = parent->menu()) {
        // Detached at once but deleted from the event loop, so an action of the old submenu that
        // is still delivering its signal is not destroyed beneath it.
        parent->setMenu(nullptr);
        old->deleteLater();
    }
    // The keys are action pointers. Old entries must go before new actions are made, or a reused
    // address could lead to the wrong mentor.
    m_representedMentors.clear();
    auto* submenu = new QMenu(m_menu);
    const auto current = m_services.mentorManager->currentMentor.value();
    for (const auto& mentor : m_services.mentorManager->cachedMentors.value()) {
        QAction* entry = appendItem(submenu, mentor->details.firstName + QLatin1Char(' ') + mentor->details.lastName,
                                    nullptr, companion);
        entry->setCheckable(true);
        m_representedMentors[entry] = mentor;
        connect(entry, &QAction::triggered, this, [this, entry] { onSelectMentor(entry); });
        // Compared by id, not by reference, so a separately loaded record of the same mentor still
        // counts. With no current mentor, no entry is ticked.
        const bool isCurrent = current && current->details.mentorId == mentor->details.mentorId;
        entry->setChecked(isCurrent);
        // The current mentor gets no "Delete" submenu, so it cannot be removed from here. With
        // three cached mentors, one of them current, two entries carry the submenu.
        if (!isCurrent) {
            auto* actions = new QMenu(submenu);
            auto* remove = new QAction(QStringLiteral("Delete"), actions);
            m_representedMentors[remove] = mentor;
            connect(remove, &QAction::triggered, this, [this, remove] { onDeleteMentor(remove); });
            actions->addAction(remove);
            entry->setMenu(actions);
        }
    }
    parent->setMenu(submenu);
}

void StatusBarMenu::rebuildCameras()
{
    QAction* parent = item(m_menu, cameras);
    if (!parent)
        return;
    if (QMenu* old = parent->menu()) {
        old->clear();
        parent->setMenu(nullptr);
        old->deleteLater();
    }
    auto* submenu = new QMenu(m_menu);
    watch(submenu);
    auto* group = new QActionGroup(submenu);
    // Allows at most one ticked camera, and also none, which is the state when no device is chosen
    // or the chosen one is not in the list.
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    QAction* selected = nullptr;
    if (m_services.captureDevices) {
        const auto chosen = m_services.captureDevices->selectedVideoDevice();
        for (const auto& device : m_services.captureDevices->availableVideoDevices()) {
            QAction* entry = appendItem(submenu, device.localizedName, nullptr, camera);
            entry->setCheckable(true);
            entry->setActionGroup(group);
            // The entry carries the device's id and name itself, so the click handler needs no
            // second lookup in the device list.
            entry->setData(QVariantMap{{QStringLiteral("uniqueID"), device.uniqueID},
                                       {QStringLiteral("localizedName"), device.localizedName}});
            connect(entry, &QAction::triggered, this, [this, entry] { onAVVideoInputItem(entry); });
            if (chosen && chosen->uniqueID == device.uniqueID)
                selected = entry;
        }
    }
    // setChecked emits toggled but not triggered, so showing the current choice does not select
    // the device again.
    if (selected)
        selected->setChecked(true);
    parent->setMenu(submenu);
}

// "Sign In" and the user item are never both visible. A missing login service counts as signed
// out, and a signed-in user without a name is shown as "n/a".
void StatusBarMenu::updateAccountItems()
{
    const bool signedIn = m_services.login && m_services.login->isSignedIn();
    if (QAction* signInItem = item(m_menu, signIn))
        signInItem->setVisible(!signedIn);
    if (QAction* userItem = item(m_menu, user)) {
        userItem->setVisible(signedIn);
        if (signedIn) {
            const auto name = m_services.login->userFullName();
            userItem->setText(name ? *name : QStringLiteral("n/a"));
        }
    }
}

QUrl StatusBarMenu::webPage(const QString& path) const
{
    QUrl url = m_services.webBaseURL;
    // Replaces the whole path of the base URL instead of appending to it. This works on a copy, so
    // the stored base stays as it is.
    url.setPath(path);
    return url;
}

void StatusBarMenu::onContacts()
{
    if (m_services.windowManager)
        m_services.windowManager->showContactsWindow();
}

void StatusBarMenu::onRedownloadMentor()
{
    if (!m_services.mentorManager)
        return;
    // Without a current mentor there is nothing to download again and the click has no effect.
    // Otherwise the call returns while the download may still be running.
    if (auto current = m_services.mentorManager->currentMentor.value())
        redownloadDroppingErrors(m_services.mentorManager, current);
}

void StatusBarMenu::onOpenPravellePage()
{
    if (m_services.openURL)
        m_services.openURL(m_services.webBaseURL);
}

void StatusBarMenu::onOpenMyMentorsWebPage()
{
    if (m_services.openURL)
        m_services.openURL(webPage(QStringLiteral("/my-mentors")));
}

void StatusBarMenu::onViewAccount()
{
    if (m_services.openURL)
        m_services.openURL(webPage(QStringLiteral("/account")));
}

void StatusBarMenu::onSignIn()
{
    if (m_services.windowManager)
        m_services.windowManager->closeLoginWindowController();
    if (m_services.login)
        m_services.login->showLoginWindow(true, m_services.loginDidComplete);
}

void StatusBarMenu::onAVVideoInputItem(QAction* sender)
{
    const QVariant represented = sender ? sender->data() : QVariant();
    const QString description = represented.isValid()
        ? QStringLiteral("Optional(%1)").arg(represented.toMap().value(QStringLiteral("localizedName")).toString())
        : QStringLiteral("nil");
    logger.logDebug(QStringLiteral("onAudioOutput:sender.representedObject: ") + description);
    const QVariantMap device = represented.toMap();
    // A null sender or an entry without data gives an empty map, which lacks the id and ends here
    // with a log line, as does a missing capture service.
    if (!device.contains(QStringLiteral("uniqueID")) || !m_services.captureDevices) {
        logger.logDebug(QStringLiteral("error: expected: RTCIODevice but found: ") + description);
        return;
    }
    m_services.captureDevices->setSelectedVideoDevice(
        {device.value(QStringLiteral("uniqueID")).toString(), device.value(QStringLiteral("localizedName")).toString()});
}

void StatusBarMenu::onMentorPortal()
{
    if (!m_services.windowManager)
        return;
    // Works as a toggle on the window manager's state, not on the item's check mark, which the
    // click has already flipped.
    if (m_services.windowManager->isVeyraModeActive())
        m_services.windowManager->showCompanionOnDesktop();
    else
        m_services.windowManager->activateVeyraModeIfReady();
}

void StatusBarMenu::onResetWarnings()
{
    // Falls back to the application's standard defaults when no store was passed in.
    auto& defaults = m_services.defaults ? *m_services.defaults : platform::UserDefaults::standard();
    defaults.removeObject(QStringLiteral("AlertSuppressionKey.mentorReplacement"));
}

void StatusBarMenu::onQuit()
{
    if (m_services.terminate)
        m_services.terminate();
}

void StatusBarMenu::onSelectMentor(QAction* sender)
{
    const auto it = m_representedMentors.find(sender);
    if (it == m_representedMentors.end() || !m_services.mentorManager)
        return;
    // Cleared before the mentor is set, so a direction left from an earlier change is gone when
    // the new change happens.
    if (m_services.windowManager)
        m_services.windowManager->clearMentorChangeAnimationDirection();
    m_services.mentorManager->setCurrentMentor(it->second);
}

void StatusBarMenu::onDeleteMentor(QAction* sender)
{
    const auto it = m_representedMentors.find(sender);
    if (it == m_representedMentors.end() || !m_services.mentorManager)
        return;
    // Copied out of the map before the removal: if that leads to a rebuild, the map is cleared and
    // the iterator is no longer valid.
    const MentorInfoRef mentor = it->second;
    try {
        m_services.mentorManager->removeCachedMentor(mentor);
    } catch (const std::exception&) {
        // If the removal fails, the mentor stays cached and its download is left running.
        return;
    }
    if (m_services.downloads)
        m_services.downloads->cancelDownload(mentor);
}

} // namespace kalvo
