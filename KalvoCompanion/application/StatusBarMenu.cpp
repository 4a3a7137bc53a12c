/*
 * Runs the tray icon and the menu behind it. buildMenu lays out a fixed set of items, each with a
 * tag by which later code finds it again. When the root menu opens, menuWillOpen rebuilds the
 * companion and camera submenus from the current state of the services, then sets the enabling and
 * the account items. Item handlers forward to the collaborators in m_services, and
 * m_representedMentors links companion and Delete items to the mentor they act on. The icon is
 * drawn at once for the appearance known so far and redrawn if the desktop portal answers.
 */
#include "StatusBarMenu.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/shell/AccountPage.h"
#include "platform/core/UserDefaults.h"

#include <QAction>
#include <QActionGroup>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace kalvo {

namespace {

// The tag lives in a dynamic property because camera entries use the action's data for their
// device.
constexpr const char* tagProperty = "statusMenuTag";

// The portal wraps the value in one variant more or less depending on the call and its version.
int colorSchemeOf(QVariant value)
{
    // For example, a reply holding a variant within a variant around 1 arrives here with one layer
    // left; a single pass removes it and the result is 1. The limit of three keeps the loop
    // finite, and a value that is not a number becomes 0, which panelAppearance reads as unknown.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value.toInt();
}

// A companion list where clicking a companion selects it even when the companion also opens a
// submenu (its "Delete" item): a plain menu only opens the submenu on a click.
class CompanionListMenu : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        QAction* action = actionAt(event->position().toPoint());
        if (event->button() != Qt::LeftButton || !choose(action))
            QMenu::mouseReleaseEvent(event);
    }
    // Return selects too; the right arrow still opens the submenu.
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (!enter || !choose(activeAction()))
            QMenu::keyPressEvent(event);
    }

private:
    bool choose(QAction* action)
    {
        // Items without a submenu, such as the current companion, are left to QMenu, as are
        // disabled ones and clicks that hit no item.
        if (!action || !action->menu() || !action->isEnabled())
            return false;
        // The item's submenu is a child of this list, so the walk up through the parents below
        // would not reach it.
        action->menu()->hide();
        // Close the whole chain, as choosing any other item does.
        for (QWidget* widget = this; widget; widget = widget->parentWidget()) {
            if (auto* menu = qobject_cast<QMenu*>(widget))
                menu->hide();
        }
        // The trigger comes last, so the handler runs with the menus already closed.
        action->trigger();
        return true;
    }
};

// The caller drops the returned task and goes on while the download is awaited, so errors have to
// be caught in here. `mentor` is taken by value because the caller's variable is gone by then;
// `manager` must outlive the call.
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
    // The menu is a widget and cannot have this plain QObject as its parent, so it is deleted by
    // hand. The pointer turns null if the menu went earlier, which makes the delete harmless.
    delete m_menu;
}

int StatusBarMenu::tag(const QAction* action)
{
    // Separators and Delete items carry no tag. They must give -1 and not 0, because 0 is the tag
    // of openPravelle and a lookup for it could otherwise stop at a separator.
    const QVariant value = action ? action->property(tagProperty) : QVariant();
    return value.isValid() ? value.toInt() : -1;
}

QAction* StatusBarMenu::item(QMenu* menu, int wanted)
{
    if (!menu)
        return nullptr;
    // Looks only at the direct items of `menu`, not into its submenus.
    for (QAction* action : menu->actions()) {
        if (tag(action) == wanted)
            return action;
    }
    return nullptr;
}

QIcon StatusBarMenu::statusBarIcon(PanelAppearance appearance)
{
    // Drawn here rather than loaded: a ring with a dot. On a light panel the mark is dark; on a
    // dark panel, or one whose colour is unknown, it is light with a dark rim, so that it stays
    // visible whatever the panel turns out to be.
    const QColor mark = appearance == PanelAppearance::light ? QColor(0x20, 0x20, 0x20) : QColor(0xE8, 0xE8, 0xE8);
    const QColor rim
        = appearance == PanelAppearance::light ? QColor(0xFF, 0xFF, 0xFF, 0x90) : QColor(0x10, 0x10, 0x10, 0xC0);
    QIcon icon;
    // Everything is drawn in a 44-unit square and scaled: at size 22 the factor is 0.5, so the
    // 8-unit rim pen becomes 4 pixels wide.
    for (const int size : { 22, 44 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 44.0, size / 44.0);
        const QRectF ring(6, 6, 32, 32);
        const QRectF dot(17, 17, 10, 10);
        // The rim is painted first and the mark over it. On the ring, a 4-unit line over an 8-unit
        // one leaves 2 units of rim visible on either side.
        painter.setPen(QPen(rim, 8));
        painter.drawEllipse(ring);
        painter.setBrush(rim);
        painter.drawEllipse(dot.adjusted(-2, -2, 2, 2));
        painter.setPen(QPen(mark, 4));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        painter.setPen(Qt::NoPen);
        painter.setBrush(mark);
        painter.drawEllipse(dot);
        icon.addPixmap(pixmap);
    }
    return icon;
}

StatusBarMenu::PanelAppearance StatusBarMenu::panelAppearance(int colorScheme)
{
    // The desktop's "color-scheme": 1 prefers dark, 2 prefers light, anything else says nothing.
    switch (colorScheme) {
    case 1:
        return PanelAppearance::dark;
    case 2:
        return PanelAppearance::light;
    default:
        return PanelAppearance::unknown;
    }
}

void StatusBarMenu::setPanelAppearance(PanelAppearance appearance)
{
    m_panelAppearance = appearance;
    m_statusBarItem->setIcon(statusBarIcon(appearance));
}

void StatusBarMenu::configureStatusItem()
{
    m_statusBarItem->setToolTip(QStringLiteral("Kalvo Companion"));
    // Gives the tray item an icon straight away; the portal's answer comes later or not at all.
    setPanelAppearance(m_panelAppearance);
    readDesktopColorScheme();
}

void StatusBarMenu::readDesktopColorScheme()
{
    // The desktop portal knows the light or dark preference the panel follows (read once at
    // start); without a portal the mark stays readable on both.
    QDBusConnection bus = m_services.desktopBus ? m_services.desktopBus() : QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    const QString interface = QStringLiteral("org.freedesktop.portal.Settings");
    QDBusMessage read = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Read"));
    read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // The call is asynchronous and gives up after 2000 ms, so a slow portal does not hold up the
    // start. As a child of this object the watcher cannot outlive it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        // Deleted later, since the watcher is still emitting the signal being handled.
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // On an error, a timeout included, the icon stays as it is.
        if (reply.isError())
            return;
        setPanelAppearance(panelAppearance(colorSchemeOf(reply.value().variant())));
    });
}

// A null `action` is for items that only hold a submenu or whose handler needs the item itself and
// is connected by the caller. The item belongs to `menu` and is deleted with it.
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

void StatusBarMenu::watch(QMenu* menu)
{
    // The lambda passes on which menu is opening, because menuWillOpen treats the root menu
    // differently from the submenus.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuWillOpen(menu); });
}

void StatusBarMenu::buildMenu()
{
    // Deleting the old menu also removes its submenus and its connection to the tray icon, so
    // building again does not leave two menus answering one click.
    delete m_menu;
    m_menu = new QMenu();
    watch(m_menu);
    QMenu* menu = m_menu;
    appendItem(menu, QStringLiteral("Contacts"), &StatusBarMenu::onContacts, contacts);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Companions"), nullptr, companions);
    appendItem(menu, QStringLiteral("Redownload companion"), &StatusBarMenu::onRedownloadMentor, redownload);
    appendSeparator(menu);
    appendItem(
        menu, QStringLiteral("Open Pravelle (Kalvo Companion)"), &StatusBarMenu::onOpenPravellePage, openPravelle);
    appendItem(menu, QStringLiteral("Open \"My Companions\""), &StatusBarMenu::onOpenMyMentorsWebPage, myCompanions);
    appendSeparator(menu);
    QAction* userItem = appendItem(menu, QStringLiteral("n/a"), nullptr, user);
    auto* accountMenu = new QMenu(menu);
    watch(accountMenu);
    appendItem(accountMenu, QStringLiteral("View Account\u2026"), &StatusBarMenu::onViewAccount, viewAccount);
    userItem->setMenu(accountMenu);
    appendItem(menu, QStringLiteral("Sign In"), &StatusBarMenu::onSignIn, signIn);
    appendSeparator(menu);
    // The cameras are listed each time the menu opens: probing them here would hold up the start.
    QAction* camerasItem = appendItem(menu, QStringLiteral("Camera"), nullptr, cameras);
    auto* cameraList = new QMenu(menu);
    watch(cameraList);
    camerasItem->setMenu(cameraList);
    appendSeparator(menu);
    QAction* view = appendItem(menu, QStringLiteral("Kalvo View"), &StatusBarMenu::onMentorPortal, kalvoView);
    // Choosing a checkable item flips its mark whatever the handler achieves; menuWillOpen sets it
    // from the real state at the next opening.
    view->setCheckable(true);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Reset All Dialog Warnings"), &StatusBarMenu::onResetWarnings, resetWarnings);
    appendSeparator(menu);
    appendItem(menu, QStringLiteral("Quit"), &StatusBarMenu::onQuit, quit);
    m_statusBarItem->setContextMenu(menu);
    // A left click opens the same menu, as on a menu bar.
    connect(m_statusBarItem, &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            menu->popup(QCursor::pos());
    });
}

void StatusBarMenu::menuWillOpen(QMenu* opening)
{
    if (!m_menu)
        return;
    // Only the root menu triggers the rebuild: done for a submenu, it would replace the very list
    // that is opening. Watched submenus just get the account items updated.
    if (opening == m_menu) {
        if (QAction* view = item(m_menu, kalvoView))
            view->setChecked(m_services.windowManager && m_services.windowManager->isVeyraModeActive());
        rebuildCompanions();
        rebuildCameras();
        for (QAction* action : m_menu->actions())
            action->setEnabled(validateUserInterfaceItem(action));
    }
    updateAccountItems();
}

bool StatusBarMenu::validateUserInterfaceItem(const QAction* action) const
{
    // Kalvo View is the one item that can be disabled: it needs a window manager and a connected
    // screen.
    if (tag(action) != kalvoView)
        return true;
    return m_services.windowManager && m_services.windowManager->isVeyraScreenConnected();
}

void StatusBarMenu::rebuildCompanions()
{
    QAction* parent = item(m_menu, companions);
    if (!parent || !m_services.mentorManager)
        return;
    // The old list is detached first and deleted from the event loop, since one of its own event
    // handlers may still be running.
    if (QMenu* old = parent->menu()) {
        parent->setMenu(nullptr);
        old->deleteLater();
    }
    // The keys are actions of the old list. With the map emptied, a late trigger from one of them
    // finds no mentor and does nothing.
    m_representedMentors.clear();
    auto* submenu = new CompanionListMenu(m_menu);
    const auto current = m_services.mentorManager->currentMentor.value();
    for (const auto& mentor : m_services.mentorManager->cachedMentors.value()) {
        QAction* entry = appendItem(
            submenu, mentor->details.firstName + QLatin1Char(' ') + mentor->details.lastName, nullptr, companion);
        entry->setCheckable(true);
        m_representedMentors[entry] = mentor;
        connect(entry, &QAction::triggered, this, [this, entry] { onSelectMentor(entry); });
        // Compares ids rather than references, so separate objects for the same companion still
        // match.
        const bool isCurrent = current && current->details.mentorId == mentor->details.mentorId;
        entry->setChecked(isCurrent);
        // The current companion gets no Delete item. With companions 1 and 2 cached and 2 current,
        // 1 is unchecked and has a Delete submenu, while 2 is checked and plain. With no current
        // companion, every entry can be deleted.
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
    // Clearing removes the entries now; only the empty menu object waits for the event loop.
    if (QMenu* old = parent->menu()) {
        old->clear();
        parent->setMenu(nullptr);
        old->deleteLater();
    }
    auto* submenu = new QMenu(m_menu);
    watch(submenu);
    auto* group = new QActionGroup(submenu);
    // Allows at most one checked camera but also none, which is the state when no camera is
    // selected or the selected one is not in the list.
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    QAction* selected = nullptr;
    if (m_services.captureDevices) {
        const auto chosen = m_services.captureDevices->selectedVideoDevice();
        for (const auto& device : m_services.captureDevices->availableVideoDevices()) {
            QAction* entry = appendItem(submenu, device.localizedName, nullptr, camera);
            entry->setCheckable(true);
            entry->setActionGroup(group);
            // The entry carries the whole device, so the handler need not search a device list
            // that may have changed since the menu opened.
            entry->setData(QVariantMap { { QStringLiteral("uniqueID"), device.uniqueID },
                { QStringLiteral("localizedName"), device.localizedName } });
            connect(entry, &QAction::triggered, this, [this, entry] { onAVVideoInputItem(entry); });
            // Matched by id, as two cameras may have the same name.
            if (chosen && chosen->uniqueID == device.uniqueID)
                selected = entry;
        }
    }
    if (selected)
        selected->setChecked(true);
    parent->setMenu(submenu);
}

void StatusBarMenu::updateAccountItems()
{
    // Without a login service the user counts as signed out: Sign In shows and the user item is
    // hidden. An absent name for a signed-in user shows as "n/a".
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
    // Works on a copy, so the base address is kept. `path` needs its leading slash, or the result
    // is not a valid URL with a host.
    QUrl url = m_services.webBaseURL;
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
    // Without a current companion there is nothing to download. The call returns at the first
    // suspension and nobody waits for the result.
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
    openAccountPage(webPage(QStringLiteral("/account")), m_services.openURL);
}

void StatusBarMenu::onSignIn()
{
    // A login window left from an earlier attempt is closed before a new one is requested.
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
    // A null sender or an item without data gives an empty map, which fails the id check below and
    // ends in the logged error.
    const QVariantMap device = represented.toMap();
    if (!device.contains(QStringLiteral("uniqueID")) || !m_services.captureDevices) {
        logger.logDebug(QStringLiteral("error: expected: RTCIODevice but found: ") + description);
        return;
    }
    m_services.captureDevices->setSelectedVideoDevice({ device.value(QStringLiteral("uniqueID")).toString(),
        device.value(QStringLiteral("localizedName")).toString() });
}

void StatusBarMenu::onMentorPortal()
{
    if (!m_services.windowManager)
        return;
    // Asks the window manager instead of the item's check mark, which has already flipped when
    // this runs.
    if (m_services.windowManager->isVeyraModeActive())
        m_services.windowManager->showCompanionOnDesktop();
    else
        m_services.windowManager->activateVeyraModeIfReady();
}

void StatusBarMenu::onResetWarnings()
{
    // Binds a reference to whichever defaults object applies, so the removal acts on that object
    // and not on a copy.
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
    // Has to come before the switch, because it affects the next companion change.
    if (m_services.windowManager)
        m_services.windowManager->clearMentorChangeAnimationDirection();
    m_services.mentorManager->setCurrentMentor(it->second);
}

void StatusBarMenu::onDeleteMentor(QAction* sender)
{
    const auto it = m_representedMentors.find(sender);
    if (it == m_representedMentors.end() || !m_services.mentorManager)
        return;
    // Copied out of the map, so the calls below do not depend on the entry staying there.
    const MentorInfoRef mentor = it->second;
    try {
        m_services.mentorManager->removeCachedMentor(mentor);
    } catch (const std::exception&) {
        // If the removal fails, the companion's download is not cancelled either.
        return;
    }
    if (m_services.downloads)
        m_services.downloads->cancelDownload(mentor);
}

} // namespace kalvo
