// Sign-out and the main menu's items, in the tray menu and in the windows' menu bars.
#include "AppDelegateFixture.h"
#include "KalvoCompanion/application/MainMenu.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace app_delegate_test;

// Calls signOut() three times: declined, confirmed with an error coming back, and confirmed with
// no window to host the question. Each call adds one alert, so alerts[0], alerts[1] and alerts[2]
// belong to the calls in that order.
TEST_F(AppDelegateTest, SignOutAsksFirstThenShowsTheLoginAgain)
{
    QWidget other;
    QWidget companion;
    // The companion window stands second, so finding it as the host below shows that it is chosen
    // for what it is and not for its place in the list.
    windows = { &other, &companion };
    mentorWindow = &companion;

    alertAnswer = alertFirstButtonReturn; // Cancel
    delegate().signOut();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].alert.messageText, QStringLiteral("Are you sure you want to Sign Out?"));
    EXPECT_EQ(alerts[0].alert.buttons, (QStringList { QStringLiteral("Cancel"), QStringLiteral("Sign Out") }));
    EXPECT_TRUE(alerts[0].alert.hasDestructiveAction);
    EXPECT_TRUE(alerts[0].force);
    EXPECT_EQ(alerts[0].window, &companion);
    // The one event comes from creating the delegate. A declined question reaches neither the
    // sign-out nor the clean-up.
    EXPECT_EQ(fake.events, (Events { "startUpdater" }));

    // Without a companion window the first window hosts it; a sign-out error is printed and the
    // clean-up runs all the same.
    windows = { &other };
    alertAnswer = alertSecondButtonReturn;
    fake.signOutError = platform::Error { QStringLiteral("AISSDKError"), 5, QStringLiteral("revocation failed") };
    fake.events.clear();
    delegate().signOut();
    EXPECT_EQ(alerts[1].window, &other);
    // Showing the login window is the last step of the clean-up. Once it is recorded the earlier
    // steps are too, and the list can be compared as an exact sequence.
    ASSERT_TRUE(waitFor("showLoginWindow(startSignIn)"));
    EXPECT_EQ(fake.events,
        (Events { "signOut", "completeSignOut", "closeAllWindows", "closeLoginWindowController",
            "showLoginWindow(startSignIn)" }));
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed[0].contains(QStringLiteral("revocation failed")));

    // mentorWindow still names the companion, but the list is empty, so the alert is presented
    // without a host window.
    windows.clear();
    delegate().signOut();
    EXPECT_EQ(alerts[2].window, nullptr);
}

// The sign-out item must be off while the companion is busy and on again when it is idle. Both the
// item's enabled state and validateMenuItem() are checked, because they have to agree.
TEST_F(AppDelegateTest, SignOutItemFollowsTheCompanionActivity)
{
    QAction signOutItem;
    QAction other;
    delegate().setSignOutMenuItem(&signOutItem);
    EXPECT_TRUE(delegate().validateMenuItem(&signOutItem));
    EXPECT_TRUE(delegate().validateMenuItem(&other));

    auto provider = std::make_shared<FakeDataProvider>();
    delegate().bind(provider);
    // bind() turns the item off at once. The provider's first value, idle, is delivered by the
    // event loop and turns it on again, hence the wait.
    EXPECT_FALSE(signOutItem.isEnabled());
    ASSERT_TRUE(testing_support::waitUntil([&] { return signOutItem.isEnabled(); }));

    // Going back to idle after each activity matters: without it the wait for a disabled item
    // would be met by the state the previous activity left.
    for (auto activity : { MentorViewController::Activity::talkingToMentor,
             MentorViewController::Activity::initiatingCall, MentorViewController::Activity::preparingCall,
             MentorViewController::Activity::talkingToUser, MentorViewController::Activity::finishingCall }) {
        provider->published.set(activity);
        ASSERT_TRUE(testing_support::waitUntil([&] { return !signOutItem.isEnabled(); }));
        EXPECT_FALSE(delegate().validateMenuItem(&signOutItem));
        EXPECT_TRUE(delegate().validateMenuItem(&other));
        provider->published.set(MentorViewController::Activity::idle);
        ASSERT_TRUE(testing_support::waitUntil([&] { return signOutItem.isEnabled(); }));
        EXPECT_TRUE(delegate().validateMenuItem(&signOutItem));
    }

    // The provider of a companion window made later takes over: the one before no longer counts.
    auto next = std::make_shared<FakeDataProvider>();
    delegate().bind(next);
    // Lets the item settle on the new provider's idle first, so that a disabled item further down
    // could only come from the old provider's change.
    ASSERT_TRUE(testing_support::waitUntil([&] { return signOutItem.isEnabled(); }));
    provider->published.set(MentorViewController::Activity::talkingToMentor);
    // Its change would be delivered on the loop's next turn.
    QCoreApplication::processEvents();
    EXPECT_TRUE(signOutItem.isEnabled());
    EXPECT_TRUE(delegate().validateMenuItem(&signOutItem));
    // The counterpart of the check above: the new provider's changes do arrive, so the item did
    // not stay enabled merely because nothing was being listened to.
    next->published.set(MentorViewController::Activity::talkingToUser);
    ASSERT_TRUE(testing_support::waitUntil([&] { return !signOutItem.isEnabled(); }));
}

TEST_F(AppDelegateTest, MenuActionsReachTheirOwners)
{
    delegate().viewAccount();
    delegate().openSettings();
    QMenu account;
    // menuNeedsUpdate() goes by the object name. otherMenu has none and leaves no event, which is
    // why updateAccountMenuItems appears once in the list although two menus were passed.
    account.setObjectName(QStringLiteral("AccountMenu"));
    QMenu otherMenu;
    delegate().menuNeedsUpdate(&otherMenu);
    delegate().menuNeedsUpdate(&account);
    EXPECT_EQ(fake.events,
        (Events {
            "startUpdater", "open https://example.com/myProfile", "showSettingsWindow", "updateAccountMenuItems" }));

    // A page table gone wrong never opens a local file.
    services.application.webPageURL = [](const QString&) { return QUrl(QStringLiteral("file:///etc/passwd")); };
    AppDelegate misconfigured(services, handler);
    misconfigured.viewAccount();
    // The new delegate's own startUpdater is still the last event, so no "open" entry followed it.
    EXPECT_EQ(fake.events.back(), "startUpdater");
    // ... and tells the user why nothing opened.
    QMessageBox* told = nullptr;
    // The test gets no pointer to the message box, so it searches the top-level widgets. Hidden
    // boxes are passed over, and the last visible one found counts.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible())
            told = box;
    }
    ASSERT_TRUE(told) << "a refused account page tells the user nothing";
    EXPECT_EQ(told->text(), "The account page cannot be opened.");
    EXPECT_TRUE(told->informativeText().contains("file:///etc/passwd"));
    told->close();

    QAction disabledByLogin;
    disabledByLogin.setData(5040);
    QAction noOpinion;
    // Nobody is signed in here, so the item carrying 5040 is refused. The item without data is
    // objected to by no one and stays enabled.
    EXPECT_FALSE(delegate().validateUserInterfaceItem(&disabledByLogin));
    EXPECT_TRUE(delegate().validateUserInterfaceItem(&noOpinion));
}

// The main menu's items sit in the tray menu and in a menu bar of the program's windows, and
// reach the delegate's actions.
TEST_F(AppDelegateTest, MainMenuItemsReachTheDelegateFromTheTrayAndTheWindows)
{
    int quits = 0;
    // The signed-in state is passed as a function and not as a value, so changing fake.signedIn
    // later is seen by the menu that already exists.
    MainMenu mainMenu(
        delegate(), [this] { return fake.signedIn; }, [&] { ++quits; });
    delegate().applicationWillFinishLaunching();
    QMenu tray;
    tray.addAction(QStringLiteral("Reset All Dialog Warnings"));
    tray.addSeparator();
    tray.addAction(QStringLiteral("Quit"));
    // The items go in before the given action, with a separator after them: three entries become
    // eight and "Quit" stays last.
    mainMenu.addTo(&tray, tray.actions().last());
    EXPECT_EQ(titles(tray.actions()),
        QStringList({ "Reset All Dialog Warnings", "-", "Account", QString::fromUtf8("Settings\u2026"),
            QString::fromUtf8("Check for Updates\u2026"), "Sign Out", "-", "Quit" }));

    // Signed out there is nobody to sign out.
    tray.popup(QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray));
    EXPECT_FALSE(mainMenu.signOutItem()->isVisible());
    // The flag is changed while the menu is closed. Opening it again is what has to bring the
    // item's visibility up to date.
    tray.hide();
    fake.signedIn = true;
    tray.popup(QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray));
    EXPECT_TRUE(mainMenu.signOutItem()->isVisible());
    tray.hide();

    alertAnswer = alertSecondButtonReturn;
    mainMenu.signOutItem()->trigger();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.back().alert.messageText, "Are you sure you want to Sign Out?");
    EXPECT_TRUE(waitFor("signOut"));
    mainMenu.settingsItem()->trigger();
    mainMenu.checkForUpdatesItem()->trigger();
    // Counted and not compared as a list, because the clean-up of the sign-out started above may
    // record its steps among these events.
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "showSettingsWindow"), 1);
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "checkForUpdates"), 1);

    QMenu* account = mainMenu.accountMenu();
    EXPECT_EQ(account->objectName(), "AccountMenu");
    // Opening the menu, not a direct call to the delegate, has to cause the update of the account
    // items.
    account->popup(QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(account));
    EXPECT_TRUE(waitFor("updateAccountMenuItems"));
    account->hide();
    for (QAction* item : account->actions()) {
        if (item->data().toInt() == MainMenu::accountAction)
            item->trigger();
    }
    EXPECT_TRUE(waitFor("open https://example.com/myProfile"));

    // A window of the program gets the menu bar when it shows.
    mainMenu.installInWindows();
    QWidget window;
    // The bar is looked up through the window's layout, so the window needs one before it is
    // shown.
    new QVBoxLayout(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* bar = qobject_cast<QMenuBar*>(window.layout()->menuBar());
    ASSERT_TRUE(bar);
    EXPECT_EQ(titles(bar->actions()), QStringList({ "Kalvo Companion", "Account" }));
    QMenu* application = bar->actions().front()->menu();
    // The window's menu holds the very action that signOutItem() returns, so its visibility and
    // enabled state are shared and not kept twice.
    EXPECT_TRUE(application->actions().contains(mainMenu.signOutItem()));
    // The last item of this menu calls the quit function given to the constructor. The tray's
    // "Quit" was added by the test itself and plays no part in the count.
    application->actions().last()->trigger();
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace kalvo
