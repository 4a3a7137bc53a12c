/*
 * Drives the tray menu the way a user would, against fakes for windows, login, cameras and
 * downloads and a manager that talks to a test peer. A test sets the state of the fakes, builds
 * the menu, opens it so that its items are refreshed, then triggers actions and checks what the
 * fakes recorded. Cache files have to be written before the menu and its manager are made. The
 * tray mark is tested apart from the menu, by painting it on light and dark backgrounds and by
 * answering as the desktop portal.
 */
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/tests/BackendPeerFixture.h"
#include "KalvoCompanion/account/backend/tests/StoreFixture.h"
#include "KalvoCompanion/application/StatusBarMenu.h"
#include "testing/MockBus.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

namespace kalvo::backend_test {
namespace {

using testing_support::runTask;

// Records each request as a short word in calls, so a test can check which one came last. The two
// flags are set by the test and decide what the menu shows for its view item.
struct FakeWindowManager : StatusMenuWindowManager {
    bool veyraActive = false;
    bool veyraConnected = false;
    QStringList calls;
    void showContactsWindow() override { calls << "contacts"; }
    void showCompanionOnDesktop() override { calls << "desktop"; }
    void activateVeyraModeIfReady() override { calls << "veyra"; }
    bool isVeyraModeActive() const override { return veyraActive; }
    bool isVeyraScreenConnected() const override { return veyraConnected; }
    void closeLoginWindowController() override { calls << "closeLogin"; }
    void clearMentorChangeAnimationDirection() override { calls << "noAnimation"; }
};

// The test sets the sign-in state and the name independently, which allows a signed-in user
// without a name.
struct FakeLogin : StatusMenuLogin {
    bool signedIn = false;
    std::optional<QString> name;
    std::vector<bool> shown;
    bool isSignedIn() const override { return signedIn; }
    std::optional<QString> userFullName() const override { return name; }
    void showLoginWindow(bool startSignIn, std::function<void(bool)> completion) override
    {
        shown.push_back(startSignIn);
        // The completion runs before showLoginWindow() returns, with whatever state the test has
        // set. Calling an empty std::function would throw, hence the check.
        if (completion)
            completion(signedIn);
    }
};

struct FakeCameras : StatusMenuCaptureDevices {
    std::vector<VideoDevice> devices;
    std::optional<VideoDevice> selected;
    // Counts how often the devices were listed; mutable because the listing method is const.
    mutable int listings = 0;
    std::vector<VideoDevice> availableVideoDevices() const override
    {
        ++listings;
        return devices;
    }
    std::optional<VideoDevice> selectedVideoDevice() const override { return selected; }
    void setSelectedVideoDevice(const VideoDevice& device) override { selected = device; }
};

// The menu under the test X server, with a real tray (trayer) when one can be started.
class StatusBarMenuTest : public StoreTest, public PeerControl {
public:
    // One tray host serves the whole suite. It is started only if trayer is installed and no tray
    // is there yet, since a screen can have only one. Without a tray the tests still run, and the
    // parts that need one check for it themselves.
    static void SetUpTestSuite()
    {
        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (!trayer.isEmpty() && !QSystemTrayIcon::isSystemTrayAvailable()) {
            s_tray = new QProcess();
            s_tray->start(trayer, { QStringLiteral("--edge"), QStringLiteral("top") });
            testing_support::waitUntil(
                [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(5));
        }
    }
    static void TearDownTestSuite()
    {
        // The pointer is null when no host was started here, so a tray that already existed is
        // left alone. Resetting it lets the suite be set up again in the same process.
        if (s_tray) {
            s_tray->terminate();
            s_tray->waitForFinished(3000);
            delete s_tray;
            s_tray = nullptr;
        }
    }

protected:
    // The backend credentials start signed in while the login fake starts signed out. They are
    // separate sources: requests use the former, and the menu's account items follow the latter.
    void SetUp() override
    {
        StoreTest::SetUp();
        resetPeer();
        credentials.value = FakeCredentials::signedIn();
        defaults->set("plistVersion", 1);
    }
    // Not part of SetUp(), because some tests must first write the cache that the manager starts
    // from. Call it once the files are in place and before using manager, client or menu.
    void makeMenu()
    {
        auto env = environment();
        env.baseURL = baseURL();
        env.credentials = &credentials;
        env.downloads = &downloads;
        manager = std::make_unique<MentorAPIManager>(env);
        // The client and the manager need each other. The client gets the manager when it is
        // constructed, and the manager receives the client afterwards through its environment.
        client = std::make_unique<KalvoAPIClient>(
            KalvoAPIClient::Dependencies { baseURL(), &credentials, nullptr, manager.get() });
        manager->environment().apiClient = client.get();
        StatusBarMenu::Services services;
        services.windowManager = &windows;
        services.login = &login;
        services.captureDevices = &cameras;
        services.mentorManager = manager.get();
        services.downloads = &downloads;
        services.defaults = defaults.get();
        services.webBaseURL = QUrl("https://app.kalvo.example");
        // Opening pages and quitting are replaced by recorders; otherwise a triggered item would
        // start a browser or end the test program.
        services.openURL = [this](const QUrl& url) { opened.push_back(url); };
        services.terminate = [this] { ++terminated; };
        menu = std::make_unique<StatusBarMenu>(services);
        menu->configureStatusItem();
        menu->buildMenu();
    }
    // Opens the status menu (and the named submenu) as the user would, then closes it.
    void open()
    {
        menu->menu()->popup(QPoint(10, 10));
        testing_support::waitUntil([&] { return menu->menu()->isVisible(); }, std::chrono::seconds(2));
        menu->menu()->hide();
    }
    // Gives null for an item that has no submenu, but the item itself must exist.
    QMenu* submenu(int tag) { return StatusBarMenu::item(menu->menu(), tag)->menu(); }
    // Separators become "-", so one comparison covers both the order and the grouping. Hidden
    // actions are listed too, because visibility is not looked at.
    static QStringList titles(QMenu* m)
    {
        QStringList result;
        for (QAction* action : m->actions())
            result << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return result;
    }

    // The fakes are declared before the manager, client and menu that hold pointers to them, so
    // they are destroyed after them.
    FakeCredentials credentials;
    RecordingDownloads downloads;
    FakeWindowManager windows;
    FakeLogin login;
    FakeCameras cameras;
    std::vector<QUrl> opened;
    int terminated = 0;
    std::unique_ptr<MentorAPIManager> manager;
    std::unique_ptr<KalvoAPIClient> client;
    std::unique_ptr<StatusBarMenu> menu;

private:
    static inline QProcess* s_tray = nullptr;
};

TEST_F(StatusBarMenuTest, BuildsTheFixedItemsInOrder)
{
    makeMenu();
    // "n/a" is the user item before a name is known. It stands next to "Sign In" in this list
    // because both actions exist all the time and only their visibility changes.
    EXPECT_EQ(titles(menu->menu()),
        QStringList({ "Contacts", "-", "Companions", "Redownload companion", "-", "Open Pravelle (Kalvo Companion)",
            "Open \"My Companions\"", "-", "n/a", "Sign In", "-", "Camera", "-", "Kalvo View", "-",
            "Reset All Dialog Warnings", "-", "Quit" }));
    EXPECT_EQ(titles(submenu(StatusBarMenu::user)), QStringList({ QString::fromUtf8("View Account\u2026") }));
    EXPECT_EQ(menu->statusBarItem()->toolTip(), "Kalvo Companion");

    const std::pair<int, QUrl> pages[] = {
        { StatusBarMenu::openPravelle, QUrl("https://app.kalvo.example") },
        { StatusBarMenu::myCompanions, QUrl("https://app.kalvo.example/my-mentors") },
    };
    for (const auto& [tag, url] : pages) {
        StatusBarMenu::item(menu->menu(), tag)->trigger();
        EXPECT_EQ(opened.back(), url);
    }
    StatusBarMenu::item(submenu(StatusBarMenu::user), StatusBarMenu::viewAccount)->trigger();
    EXPECT_EQ(opened.back(), QUrl("https://app.kalvo.example/account"));
    // The item calls the injected terminate function, so quitting can be counted instead of
    // happening.
    StatusBarMenu::item(menu->menu(), StatusBarMenu::quit)->trigger();
    EXPECT_EQ(terminated, 1);
}

TEST_F(StatusBarMenuTest, AccountItemsFollowSignIn)
{
    makeMenu();
    QAction* signIn = StatusBarMenu::item(menu->menu(), StatusBarMenu::signIn);
    QAction* user = StatusBarMenu::item(menu->menu(), StatusBarMenu::user);
    open();
    EXPECT_TRUE(signIn->isVisible());
    EXPECT_FALSE(user->isVisible());

    login.signedIn = true;
    login.name = QStringLiteral("Ada Lovelace");
    open();
    EXPECT_FALSE(signIn->isVisible());
    EXPECT_TRUE(user->isVisible());
    EXPECT_EQ(user->text(), "Ada Lovelace");
    // A signed-in user without a name falls back to "n/a" instead of keeping the name from the
    // previous opening.
    login.name.reset();
    open();
    EXPECT_EQ(user->text(), "n/a");

    // The item is hidden by now, but trigger() works on a hidden action. The login must be shown
    // exactly once, with the request to start signing in at once.
    signIn->trigger();
    EXPECT_EQ(windows.calls.last(), "closeLogin");
    EXPECT_EQ(login.shown, std::vector<bool> { true });
}

TEST_F(StatusBarMenuTest, CompanionsFromThePeerAndDelete)
{
    // Only "kept" gets cached files on disk; "other" is merely an entry in the list. Both are
    // listed in the menu all the same.
    makeValidCache("kept");
    writeCachedFile({ companion("kept", 2), companion("other") });
    makeMenu();
    open();
    EXPECT_EQ(titles(submenu(StatusBarMenu::companions)), QStringList({ "kept L", "other L" }));

    // A deep link brings a companion from the backend; once it is current the menu lists it.
    runTask(manager->handleDeepLinks(
        { MentorAPIManager::DeepLink { MentorAPIManager::DeepLink::Action::add, QStringList { "mentor-1" } } }));
    // The new companion has to be in the cache before the pending one is activated; activation
    // makes it current, which the check mark below confirms.
    manager->storeCachedMentor(manager->externalMentors->front());
    manager->activatePendingExternalMentor();
    open();
    QMenu* list = submenu(StatusBarMenu::companions);
    EXPECT_EQ(titles(list), QStringList({ "kept L", "other L", "Maya Stone" }));
    QAction* current = list->actions().at(2);
    EXPECT_TRUE(current->isChecked());
    EXPECT_FALSE(current->menu()) << "the current companion cannot be deleted";

    QAction* kept = list->actions().at(0);
    ASSERT_TRUE(kept->menu());
    EXPECT_EQ(titles(kept->menu()), QStringList({ "Delete" }));
    // Deleting has to reach four places: the list in memory, the list on disk, the companion's
    // folder and a download that may still be running for it.
    kept->menu()->actions().at(0)->trigger();
    EXPECT_EQ(ids(manager->cachedMentors.value()), QStringList({ "other", "mentor-1" }));
    EXPECT_EQ(ids(readCachedFile()), QStringList({ "other", "mentor-1" }));
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/kept")).exists()) << "its files went with it";
    EXPECT_EQ(downloads.cancelled, QStringList({ "kept" }));

    // The menu has not been opened since the deletion, so its actions are still the old ones and
    // index 1 is "other", although that companion is now first in the cache.
    list->actions().at(1)->trigger();
    EXPECT_EQ(manager->currentMentor.value()->details.mentorId, "other");
    EXPECT_EQ(windows.calls.last(), "noAnimation");

    // Showing the icon needs a tray host, so this part is left out where none could be started.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        menu->statusBarItem()->show();
        EXPECT_TRUE(testing_support::waitUntil([&] { return menu->statusBarItem()->isVisible(); }));
    }
}

// A press and release on a companion that is not current selects it and closes the menus; the
// "Delete" submenu it also carries must not swallow the click.
TEST_F(StatusBarMenuTest, ClickingACompanionSelectsItEvenWithItsDeleteSubmenu)
{
    makeValidCache("first");
    makeValidCache("second");
    writeCachedFile({ companion("first", 2), companion("second", 2) });
    makeMenu();
    // Making the first companion current leaves the second as one that can be deleted, and so as
    // an item with a submenu.
    manager->setCurrentMentor(manager->cachedMentors.value().front());
    open();
    QMenu* list = submenu(StatusBarMenu::companions);
    ASSERT_EQ(list->actions().size(), 2);
    QAction* second = list->actions().at(1);
    ASSERT_TRUE(second->menu()) << "a companion that is not current offers Delete";

    // By itself a QMenu opens the submenu of such an item instead of triggering it, both on a
    // click and on Return, so each way is tried.
    for (const bool byKeyboard : { false, true }) {
        SCOPED_TRACE(byKeyboard ? "Return" : "click");
        // The first pass leaves "second" selected; without going back to the first companion the
        // keyboard pass would succeed without doing anything.
        manager->setCurrentMentor(manager->cachedMentors.value().front());
        list->popup(QPoint(240, 40));
        // Mouse and key events are sent only once the window is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list));
        if (byKeyboard) {
            list->setActiveAction(second);
            QTest::keyClick(list, Qt::Key_Return);
        } else {
            const QPoint centre = list->actionGeometry(second).center();
            // Moving there first makes the item the active one, as a real pointer would before the
            // press.
            QTest::mouseMove(list, centre);
            QTest::mousePress(list, Qt::LeftButton, {}, centre);
            QTest::mouseRelease(list, Qt::LeftButton, {}, centre);
        }
        EXPECT_EQ(manager->currentMentor.value()->details.mentorId, "second");
        EXPECT_TRUE(testing_support::waitUntil([&] { return !list->isVisible(); }));
        EXPECT_FALSE(second->menu()->isVisible());
        EXPECT_EQ(downloads.cancelled, QStringList()) << "nothing was deleted";
    }
}

// The tray mark must stand out from the panel: dark on a light panel, and readable on both when
// the desktop does not say which it is.
TEST(StatusBarIcon, StandsOutOnLightAndDarkPanels)
{
    using Appearance = StatusBarMenu::PanelAppearance;
    // As grey values the two panels are 240 and 32, near the ends of the range from 0 to 255.
    const QColor light(0xF0, 0xF0, 0xF0);
    const QColor dark(0x20, 0x20, 0x20);
    // An unknown appearance is tried on both panels, since one and the same icon then has to be
    // readable on either; a known one is tried only on its own panel.
    const std::pair<Appearance, QColor> cases[] = { { Appearance::unknown, light }, { Appearance::unknown, dark },
        { Appearance::light, light }, { Appearance::dark, dark } };
    for (const auto& [appearance, panel] : cases) {
        SCOPED_TRACE(panel.name().toStdString() + " panel, appearance " + std::to_string(int(appearance)));
        QImage image(22, 22, QImage::Format_ARGB32_Premultiplied);
        image.fill(panel);
        {
            // The inner block ends the painter before the pixels are read.
            QPainter painter(&image);
            painter.drawPixmap(0, 0, StatusBarMenu::statusBarIcon(appearance).pixmap(22, 22));
        }
        // Finds the pixel that differs most from the panel in grey. To exceed 150 the icon needs a
        // pixel of 89 or darker on the light panel (240 - 89 = 151), or of 183 or brighter on the
        // dark one (183 - 32 = 151).
        int strongest = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                strongest = std::max(strongest, std::abs(qGray(image.pixel(x, y)) - qGray(panel.rgb())));
        }
        EXPECT_GT(strongest, 150);
    }
    // These are the numbers of the portal's color-scheme setting: 1 prefers dark, 2 prefers light
    // and 0 states no preference.
    EXPECT_EQ(StatusBarMenu::panelAppearance(1), Appearance::dark);
    EXPECT_EQ(StatusBarMenu::panelAppearance(2), Appearance::light);
    EXPECT_EQ(StatusBarMenu::panelAppearance(0), Appearance::unknown);
}

// The desktop portal tells the light or dark preference the panel follows: the mark takes it at
// start.
TEST_F(StatusBarMenuTest, MarkTakesTheDesktopColorScheme)
{
    // A bus of the test's own carries a mock under the portal's name, so the desktop's real
    // setting has no influence.
    kalvo_testing::MockBus bus(QStringLiteral("portal"),
        { QStringLiteral("--session"), QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.Settings") },
        QStringLiteral("org.freedesktop.portal.Desktop"));
    if (!bus.isReady())
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    auto mock = [&](const QString& method, const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.DBus.Mock"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = bus.connection->call(call);
        // An ASSERT returns only from the function it stands in, here the lambda; the test itself
        // goes on and is reported as failed.
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    };
    // The portal answers Read with the value in a variant of its own.
    mock(QStringLiteral("AddMethod"),
        { QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"), QStringLiteral("ss"),
            QStringLiteral("v"), QStringLiteral("ret = dbus.UInt32(2, variant_level=2)") });

    auto env = environment();
    manager = std::make_unique<MentorAPIManager>(env);
    // Only the manager and the bus are supplied and the menu is never built: configuring the
    // status item is enough to read the colour scheme. The mock's answer has to be in place before
    // that call, since it is read at start.
    StatusBarMenu::Services services;
    services.mentorManager = manager.get();
    // Returns a copy of the connection object, which still refers to the same private bus.
    services.desktopBus = [&] { return *bus.connection; };
    StatusBarMenu item(services);
    item.configureStatusItem();
    // The mock answers 2, which maps to the light appearance. The check polls because the answer
    // may arrive after configureStatusItem() has returned.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return item.currentPanelAppearance() == StatusBarMenu::PanelAppearance::light; }));
}

TEST_F(StatusBarMenuTest, CamerasAndSelection)
{
    makeMenu();
    EXPECT_EQ(cameras.listings, 0) << "the cameras are probed when the menu opens, not at start";
    // The submenu exists before any camera is known, so the item is a submenu from the start and
    // is filled on opening.
    ASSERT_TRUE(submenu(StatusBarMenu::cameras));
    open();
    // Only requires that a listing took place; the number of probes per opening is left open.
    EXPECT_GT(cameras.listings, 0);
    EXPECT_TRUE(submenu(StatusBarMenu::cameras)->actions().isEmpty());

    cameras.devices = { { "cam-a", "Front" }, { "cam-b", "USB" } };
    cameras.selected = StatusMenuCaptureDevices::VideoDevice { "cam-b", "USB" };
    open();
    QMenu* list = submenu(StatusBarMenu::cameras);
    EXPECT_EQ(titles(list), QStringList({ "Front", "USB" }));
    EXPECT_FALSE(list->actions().at(0)->isChecked());
    EXPECT_TRUE(list->actions().at(1)->isChecked());
    list->actions().at(0)->trigger();
    EXPECT_EQ(cameras.selected->uniqueID, "cam-a");

    // The selected camera is no longer among the devices. No other one may appear checked in its
    // place, although two are still listed.
    cameras.selected = StatusMenuCaptureDevices::VideoDevice { "gone", "Unplugged" };
    open();
    for (QAction* action : submenu(StatusBarMenu::cameras)->actions())
        EXPECT_FALSE(action->isChecked());
}

TEST_F(StatusBarMenuTest, KalvoViewRedownloadAndWarnings)
{
    makeMenu();
    QAction* view = StatusBarMenu::item(menu->menu(), StatusBarMenu::kalvoView);
    open();
    EXPECT_FALSE(view->isEnabled());
    // A connected screen is what enables the item, and an active mode is what checks it.
    // Triggering it while the mode is active goes back to the desktop, so "desktop" is recorded
    // and not "veyra".
    windows.veyraConnected = true;
    windows.veyraActive = true;
    open();
    EXPECT_TRUE(view->isEnabled());
    EXPECT_TRUE(view->isChecked());
    view->trigger();
    EXPECT_EQ(windows.calls.last(), "desktop");

    StatusBarMenu::item(menu->menu(), StatusBarMenu::redownload)->trigger();
    // Lets work queued by the trigger run first, so that a request sent a little later would be
    // noticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(requests().empty()) << "no current companion: nothing to re-download";

    // The reset has to remove the key altogether: contains() would still find one that had merely
    // been set to false.
    defaults->set("AlertSuppressionKey.mentorReplacement", true);
    StatusBarMenu::item(menu->menu(), StatusBarMenu::resetWarnings)->trigger();
    EXPECT_FALSE(defaults->contains("AlertSuppressionKey.mentorReplacement"));
}

} // namespace
} // namespace kalvo::backend_test
