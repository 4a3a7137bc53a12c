// Launching, the start-up after a sign-in and the deep links held until then.
#include "AppDelegateFixture.h"
#include "KalvoCompanion/shell/DarkAppearance.h"

#include <QStyle>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace app_delegate_test;

// Runs the two launch callbacks in order and compares every recorded step, so an added, lost or
// moved step fails the test.
TEST_F(AppDelegateTest, LaunchSetsUpTheStatusItemAndShowsTheLoginWindow)
{
    QAction checkForUpdates;
    delegate().setCheckForUpdatesMenuItem(&checkForUpdates);
    delegate().applicationWillFinishLaunching();
    delegate().applicationDidFinishLaunching();
    EXPECT_EQ(fake.events,
        (Events { "startUpdater", "applyDarkAppearance", "configureStatusItem", "buildMenu",
            "closeLoginWindowController", "showLoginWindow(startSignIn)" }));
    // Handing the action over with setCheckForUpdatesMenuItem() is enough to connect it: a trigger
    // reaches the updater.
    checkForUpdates.trigger();
    EXPECT_EQ(fake.events.back(), "checkForUpdates");
    EXPECT_TRUE(delegate().applicationShouldTerminateAfterLastWindowClosed());
}

// Links opened before the sign-in are held and handed over as the last step of the start-up, after
// the companion window is shown. The second half repeats the start-up to show that they are not
// delivered twice.
TEST_F(AppDelegateTest, StartUpRunsInOrderAndHandsHeldLinksOverOnce)
{
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/first") });
    // A second batch before sign-in replaces the first.
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/second"),
        QStringLiteral("kalvo-companion://cloning-success/third") });
    EXPECT_EQ(std::count_if(fake.events.begin(), fake.events.end(),
                  [](const auto& e) { return e.rfind("handleDeepLinks", 0) == 0; }),
        0);

    launchAndSignIn();
    ASSERT_TRUE(waitFor("handleDeepLinks[second,third]"));
    // Starting the comparison at "start" leaves out the events of the launch and of the login
    // window.
    EXPECT_EQ(eventsFrom("start"),
        (Events { "start", "fetchCurrentUser", "startNextDownload", "closeLoginWindowController", "showMentorWindow",
            "suggestDigitalTwinIfNeeded", "handleDeepLinks[second,third]" }));
    EXPECT_FALSE(delegate().pendingDeepLinks().has_value());

    // The next start-up has nothing left to hand over.
    fake.events.clear();
    // With a download already running, the start-up leaves startNextDownload out; the expected
    // list below is shorter by that step as well as by the links.
    fake.downloadState = MentorDownloadManagerInterface::State::downloading;
    delegate().loginDidComplete(true);
    ASSERT_TRUE(waitFor("suggestDigitalTwinIfNeeded"));
    // The start-up has run to its end: no step of it is still under way.
    ASSERT_TRUE(testing_support::waitUntil([&] { return fake.inFlight == 0; }));
    EXPECT_EQ(fake.events,
        (Events { "start", "fetchCurrentUser", "closeLoginWindowController", "showMentorWindow",
            "suggestDigitalTwinIfNeeded" }));
}

TEST_F(AppDelegateTest, OneBadLinkDropsTheWholeBatch)
{
    // The first link is good and the second has https in place of the program's own scheme. The
    // good one must not get through alone.
    const QStringList batch { QStringLiteral("kalvo-companion://companion/add/good"),
        QStringLiteral("https://companion/add/bad") };

    // Signed out: the held links become an empty list, which the next start-up hands over.
    delegate().openURLs(batch);
    // An empty list and no list are different states. The empty one is still handed over, as
    // "handleDeepLinks[]", while no list leads to no hand-over at all.
    ASSERT_TRUE(delegate().pendingDeepLinks().has_value());
    EXPECT_TRUE(delegate().pendingDeepLinks()->empty());
    launchAndSignIn();
    ASSERT_TRUE(waitFor("handleDeepLinks[]"));

    // Signed in: an empty list at once.
    fake.events.clear();
    // The scheme is right this time; the last part of the path, "..", is what makes the link bad.
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/..") });
    ASSERT_TRUE(waitFor("handleDeepLinks[]"));
}

TEST_F(AppDelegateTest, LinksWhileSignedInGoStraightThrough)
{
    fake.signedIn = true;
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/start/abc") });
    // Handed over synchronously up to the manager's first await: no window involved.
    EXPECT_EQ(fake.events, (Events { "startUpdater", "handleDeepLinks[abc]" }));
    EXPECT_FALSE(delegate().pendingDeepLinks().has_value());

    // The flag is set after the first hand-over, so only the second one fails and exactly one line
    // is printed.
    fake.deepLinksFail = true;
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/start/abc") });
    ASSERT_TRUE(testing_support::waitUntil([&] { return !printed.isEmpty(); }));
    EXPECT_EQ(printed, QStringList { QStringLiteral("Failed to add mentor") });
}

// The same failure that prints "Failed to add mentor" for links opened while signed in must print
// nothing when it happens inside the start-up.
TEST_F(AppDelegateTest, HeldLinksThatFailAreDroppedSilently)
{
    fake.deepLinksFail = true;
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/abc") });
    launchAndSignIn();
    ASSERT_TRUE(waitFor("handleDeepLinks[abc]"));
    // The failure has come back to the start-up, which drops it.
    ASSERT_TRUE(testing_support::waitUntil([&] { return fake.inFlight == 0; }));
    EXPECT_TRUE(printed.isEmpty());
    EXPECT_FALSE(delegate().pendingDeepLinks().has_value());
}

// Makes the first step of the start-up fail in three ways. Each time one alert without a host
// window has to appear, followed by the end of the program.
TEST_F(AppDelegateTest, StartUpFailuresAlertAndEndTheProgram)
{
    struct Case {
        platform::Error error;
        QString message;
    };
    // The secret-values code has its own text "x" replaced by the advice about the connection. The
    // other two cases show the error's own description, whichever domain it comes from.
    const Case cases[] = {
        { { QString::fromLatin1(kCloudKitManagerFailureDomain), kCloudKitManagerFailureSecretValues,
              QStringLiteral("x") },
            QStringLiteral(
                "Failed to retrieve data, please check your internet connection and restart the application") },
        { { QString::fromLatin1(kCloudKitManagerFailureDomain), 4, QStringLiteral("The network is unavailable.") },
            QStringLiteral("The network is unavailable.") },
        { { QStringLiteral("MentorAPIManager.Failure"), 2, QStringLiteral("Unauthorized") },
            QStringLiteral("Unauthorized") },
    };
    for (const auto& c : cases) {
        // Clears what the case before left behind. An old "terminate" in the list would satisfy
        // the wait below at once.
        fake.events.clear();
        alerts.clear();
        fake.signedIn = false;
        fake.startFailure = c.error;
        // A link is held on purpose, to show that a failed start-up does not hand it over.
        delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/abc") });
        launchAndSignIn();
        ASSERT_TRUE(waitFor("terminate"));
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].alert.messageText, c.message);
        EXPECT_EQ(alerts[0].alert.buttons, QStringList { QStringLiteral("OK") });
        EXPECT_EQ(alerts[0].window, nullptr);
        // Nothing after the failed step ran.
        for (const auto& event : fake.events) {
            EXPECT_NE(event, "showMentorWindow");
            EXPECT_NE(event, "fetchCurrentUser");
            EXPECT_EQ(event.rfind("handleDeepLinks", 0), std::string::npos);
        }
    }
}

TEST_F(AppDelegateTest, FailedLoginOnlyClosesTheDisplayWindow)
{
    delegate().applicationDidFinishLaunching();
    fake.events.clear();
    // Launching is what gives the login fake this completion, so applicationDidFinishLaunching()
    // has to run before it can be called.
    fake.loginCompletion(false);
    // A start-up would record its first step at once; whatever the failure queued runs here.
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.events, (Events { "closeVeyraWindowController" }));
}

TEST(DarkAppearanceTest, WholeApplicationTurnsDark)
{
    applyDarkAppearance();
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    const auto palette = QApplication::palette();
    // Lightness runs from 0 to 255, so the limits ask for clearly dark backgrounds and clearly
    // light text without fixing the exact shades.
    EXPECT_LT(palette.color(QPalette::Window).lightness(), 60);
    EXPECT_GT(palette.color(QPalette::WindowText).lightness(), 200);
    EXPECT_LT(palette.color(QPalette::Base).lightness(), 60);
    // A window created afterwards has to take over the application's palette without any set-up of
    // its own.
    QWidget window;
    EXPECT_LT(window.palette().color(QPalette::Window).lightness(), 60);
}

} // namespace
} // namespace kalvo
