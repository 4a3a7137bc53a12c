/*
 * Drives a real AppDelegate against fakes and checks what it asks of them and in which order. The
 * fixture puts one FakeServices behind seven service pointers and fills the application functions
 * with recording lambdas, so calls to different owners land in a single event list. The delegate
 * is built on the first delegate() call, so whatever it should be given is set before that.
 * Several fake steps are coroutines that really suspend; tests therefore wait for events, and
 * TearDown waits until no step is under way. The menu and closing tests show real Qt windows and
 * need the xcb platform for the user's close.
 */
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/MainMenu.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/shell/ApplicationLifecycle.h"
#include "KalvoCompanion/shell/DarkAppearance.h"
#include "platform/core/Async.h"
#include "platform/core/Published.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <xcb/xcb.h>

namespace kalvo {
namespace {

using Events = std::vector<std::string>;

// What a window manager sends when the user clicks a window's close button: WM_DELETE_WINDOW
// through the X server, so the program sees the close as the user's.
void closeAsTheUser(QWidget* window)
{
    // The pointer is null on a platform other than xcb. The assertion then leaves only this
    // helper, marked as a failure, and the calling test goes on.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11) << "needs the xcb platform";
    xcb_connection_t* connection = x11->connection();
    auto atom = [connection](const char* name) {
        // Asks the X server for the number behind a name and waits for the reply. The 0 lets the
        // server create the atom if it does not exist yet.
        auto* reply
            = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        // xcb allocates the reply with malloc and leaves it to the caller. A null reply has
        // already become XCB_ATOM_NONE, and free() accepts null.
        free(reply);
        return value;
    };
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    // The data is declared as 32-bit units, which has to match the data32 members filled in below.
    message.format = 32;
    message.window = xcb_window_t(window->winId());
    message.type = atom("WM_PROTOCOLS");
    // For a WM_PROTOCOLS message the first unit names the protocol and the second carries the
    // time.
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the message to the client that created the
    // window, which is this program.
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // xcb only buffers requests. Without the flush the message could stay in the buffer while the
    // test waits for the window to close.
    xcb_flush(connection);
}

// Turns a menu into a list that can be compared. Separators become "-", so a menu of Account, a
// separator and Quit gives "Account", "-", "Quit".
QStringList titles(const QList<QAction*>& actions)
{
    QStringList result;
    for (QAction* action : actions)
        result << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return result;
}

// Joins the first query entry of each link with commas, so two links give "second,third" and an
// empty list gives nothing between the brackets of the event. Each link must have a query with at
// least one entry.
QString idsOf(const std::vector<DeeplinkParser>& links)
{
    QStringList ids;
    for (const auto& link : links)
        ids.append(link.query->first());
    return ids.join(QLatin1Char(','));
}

// One fake for every collaborator; each call is recorded in order.
class FakeServices : public StatusBarMenuInterface,
                     public WindowManagerInterface,
                     public LoginControllerInterface,
                     public IdentitySignOutInterface,
                     public MentorAPIManagerInterface,
                     public MentorDownloadManagerInterface,
                     public SoftwareUpdaterInterface {
public:
    Events events;
    bool signedIn = false;
    // Kept and not called by showLoginWindow(), so the test decides when the login ends and with
    // which result.
    std::function<void(bool)> loginCompletion;
    std::optional<platform::Error> startFailure;
    std::optional<platform::Error> signOutError;
    bool deepLinksFail = false;
    State downloadState = State::idle;
    platform::json::Json downloadQueue = platform::json::Json::array();
    // The running download is kept apart from the queue until stopCurrentDownload() puts it back
    // there.
    std::optional<platform::json::Json> downloading;

    // Coroutines still suspended in a fake; a test waits for none before its fixture goes.
    int inFlight = 0;
    // Counts a fake step for as long as its coroutine runs. The destructor lowers the count on a
    // normal end and on a throw alike, so a failing step also brings it back to zero. It holds a
    // reference, so the fake must outlive the coroutine.
    struct InFlight {
        explicit InFlight(int& count)
            : count(count)
        {
            ++count;
        }
        ~InFlight() { --count; }
        int& count;
    };

    void record(std::string event) { events.push_back(std::move(event)); }

    void configureStatusItem() override { record("configureStatusItem"); }
    void buildMenu() override { record("buildMenu"); }

    void closeLoginWindowController() override { record("closeLoginWindowController"); }
    void closeVeyraWindowController() override { record("closeVeyraWindowController"); }
    void showMentorWindow() override { record("showMentorWindow"); }
    void suggestDigitalTwinIfNeeded() override { record("suggestDigitalTwinIfNeeded"); }
    void closeAllWindows() override { record("closeAllWindows"); }
    void showSettingsWindow() override { record("showSettingsWindow"); }

    bool isSignedIn() const override { return signedIn; }
    void showLoginWindow(bool startSignIn, std::function<void(bool)> completion) override
    {
        record(startSignIn ? "showLoginWindow(startSignIn)" : "showLoginWindow");
        loginCompletion = std::move(completion);
    }
    void completeSignOut(std::optional<platform::Error> error,
        std::function<void(bool, std::optional<platform::Error>)> completion) override
    {
        record("completeSignOut");
        // Reports success together with the error it was given, so the delegate has to carry on
        // with the clean-up and still hear of the failed revocation. The callback runs before this
        // method returns.
        completion(true, std::move(error));
    }
    void updateAccountMenuItems(QMenu*) override { record("updateAccountMenuItems"); }
    std::optional<bool> validateAccountMenuItem(QAction* item) override
    {
        // The answer has three values: yes or no for an item carrying 5040, and no opinion for the
        // others. An item without data reads as 0 and falls under the latter.
        if (item->data().toInt() == 5040)
            return signedIn;
        return std::nullopt;
    }

    void signOut(std::function<void(std::optional<platform::Error>)> completion) override
    {
        record("signOut");
        completion(signOutError);
    }

    QCoro::Task<> start() override
    {
        InFlight guard(inFlight);
        record("start");
        // Copied before the pause, so a test that changes startFailure in the meantime does not
        // alter the outcome of a call already made.
        const auto failure = startFailure;
        // The pause makes the caller really wait. If the delegate did not wait for this step, the
        // later ones would be recorded too early or in spite of a failure.
        co_await platform::sleepFor(std::chrono::milliseconds(2));
        if (failure)
            throw platform::ErrorException(*failure);
    }
    QCoro::Task<> fetchCurrentUser() override
    {
        InFlight guard(inFlight);
        record("fetchCurrentUser");
        co_await platform::sleepFor(std::chrono::milliseconds(2));
    }
    QCoro::Task<> handleDeepLinks(std::vector<DeeplinkParser> links) override
    {
        InFlight guard(inFlight);
        // A QCoro task runs at once up to its first suspension. Recording before the pause lets a
        // test see the event as soon as openURLs() returns.
        record("handleDeepLinks[" + idsOf(links).toStdString() + "]");
        const bool fail = deepLinksFail;
        co_await platform::sleepFor(std::chrono::milliseconds(1));
        if (fail)
            throw platform::ErrorException(platform::Error { QStringLiteral("MentorAPIManager.Failure"), 1, {} });
    }
    std::optional<platform::Error> saveCachedMentors() override
    {
        record("saveCachedMentors");
        // Fails on every call, so the quit tests also show that a failed save does not keep the
        // download from being stopped or the program from ending.
        return platform::Error { QStringLiteral("test"), 1, QStringLiteral("disk full") };
    }

    State state() const override { return downloadState; }
    void startNextDownload() override { record("startNextDownload"); }
    void stopCurrentDownload() override
    {
        record("stopCurrentDownload");
        // Puts the interrupted download at the front: with m-2 running and m-3 queued, the queue
        // becomes m-2, m-3. The reset keeps a second call from inserting it again.
        if (downloading) {
            downloadQueue.insert(downloadQueue.begin(), *downloading);
            downloading.reset();
        }
        downloadState = State::idle;
    }
    // Returns a copy, so the interrupted download is only in it when the queue is read after
    // stopCurrentDownload().
    platform::json::Json queue() const override { return downloadQueue; }

    void startUpdater() override { record("startUpdater"); }
    void checkForUpdates() override { record("checkForUpdates"); }
};

// Plays the companion window's side for bind(). A test changes the activity through published, and
// the delegate hears of it through its subscription.
class FakeDataProvider : public CompanionMenuDataProvider {
public:
    UserStatusHandler handler;
    std::vector<signalling::UserStatus> statusUpdates;
    platform::Published<MentorViewController::Activity> published { MentorViewController::Activity::idle };
    platform::Subscription subscribeActivity(std::function<void(MentorViewController::Activity)> callback) override
    {
        // The lambda keeps its own copy of the callback, because the parameter is gone by the time
        // later changes are delivered.
        return published.subscribe([callback](const MentorViewController::Activity& activity) { callback(activity); });
    }
    MentorViewController::Activity activity() const override { return published.value(); }
    UserStatusHandler& userStatusHandler() override { return handler; }
    void updateStatus(signalling::UserStatus status) override { statusUpdates.push_back(status); }
};

// Holds the arguments of one presentAlert call. The window is not owned, and it is null when the
// alert has no host.
struct PresentedAlert {
    Alert alert;
    QWidget* window;
    bool force;
};

// The order of the members matters. services points to fake, handler uses store, and m_delegate
// comes last so that it is destroyed first, while everything it uses still exists.
class AppDelegateTest : public testing_support::TempDirTest {
protected:
    AppDelegateTest()
    {
        services.menu = &fake;
        services.windowManager = &fake;
        services.loginController = &fake;
        services.identity = &fake;
        services.mentorAPIManager = &fake;
        services.downloadManager = &fake;
        services.updater = &fake;
        // Only recorded, so a delegate that ends the program does not end the test run.
        services.application.terminate = [this] { fake.record("terminate"); };
        services.application.replyToApplicationShouldTerminate
            = [this](bool reply) { fake.record(reply ? "reply(true)" : "reply(false)"); };
        // Reads the member on every call, so a test can change the list of windows after the
        // delegate has been created.
        services.application.windows = [this] { return windows; };
        services.application.isMentorWindow = [this](QWidget* window) { return window == mentorWindow; };
        services.application.openUrl = [this](const QUrl& url) { fake.record("open " + url.toString().toStdString()); };
        services.application.webPageURL
            = [](const QString& key) { return QUrl(QStringLiteral("https://example.com/") + key); };
        services.application.presentAlert
            = [this](const Alert& alert, QWidget* window, bool force, std::function<void(int)> completion) {
                  // Records the alert and answers it before returning, so alertAnswer has to be
                  // set before the action that asks.
                  alerts.push_back({ alert, window, force });
                  completion(alertAnswer);
              };
        services.application.applyDarkAppearance = [this] { fake.record("applyDarkAppearance"); };
        services.application.printLine = [this](const QString& line) { printed.append(line); };
    }

    void TearDown() override
    {
        // Suspended steps still hold a reference to the counter in fake, so they have to finish
        // before it is destroyed. A step that never ends fails the test here.
        EXPECT_TRUE(testing_support::waitUntil([&] { return fake.inFlight == 0; }));
        // Queued hand-offs (alerts, sign-out clean-up) run before the fakes go.
        testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(5));
    }

    AppDelegate& delegate()
    {
        // Created on first use, because creating it already records startUpdater and takes the
        // services as they are then. Later calls return the same object, also across the cases of
        // a loop.
        if (!m_delegate)
            m_delegate = std::make_unique<AppDelegate>(services, handler);
        return *m_delegate;
    }

    void launchAndSignIn()
    {
        delegate().applicationDidFinishLaunching();
        // Only showLoginWindow() stores the completion, so this fails if launching did not show
        // the login window.
        ASSERT_TRUE(fake.loginCompletion);
        // Set before the completion runs, so that whatever the completion starts already sees a
        // signed-in user.
        fake.signedIn = true;
        fake.loginCompletion(true);
    }

    bool waitFor(const std::string& event)
    {
        // Compares whole event texts and returns false when the time is up. An event already in
        // the list satisfies it at once, so a test waiting for a repeat clears the list first.
        return testing_support::waitUntil(
            [&] { return std::find(fake.events.begin(), fake.events.end(), event) != fake.events.end(); });
    }

    // The events after `from` (inclusive), for order checks.
    Events eventsFrom(const std::string& from) const
    {
        // If the event was not recorded, the result is empty and the comparison in the test fails
        // in the ordinary way.
        auto it = std::find(fake.events.begin(), fake.events.end(), from);
        return Events(it, fake.events.end());
    }

    FakeServices fake;
    AppDelegateServices services;
    platform::UserDefaults store { path(QStringLiteral("defaults.json")) };
    UserDefaultsHandler handler { store };
    QList<QWidget*> windows;
    QWidget* mentorWindow = nullptr;
    std::vector<PresentedAlert> alerts;
    // The first button is Cancel in the sign-out question and the only button, OK, in a start-up
    // failure. A test that means to sign out has to choose the second one.
    int alertAnswer = alertFirstButtonReturn;
    QStringList printed;

private:
    std::unique_ptr<AppDelegate> m_delegate;
};

TEST_F(AppDelegateTest, LaunchSetsUpTheStatusItemAndShowsTheLoginWindow)
{
    QAction checkForUpdates;
    delegate().setCheckForUpdatesMenuItem(&checkForUpdates);
    delegate().applicationWillFinishLaunching();
    delegate().applicationDidFinishLaunching();
    // The updater, the application functions, the menu, the window manager and the login
    // controller all write to this list, so the order between them is checked too. startUpdater
    // comes first because creating the delegate records it.
    EXPECT_EQ(fake.events,
        (Events { "startUpdater", "applyDarkAppearance", "configureStatusItem", "buildMenu",
            "closeLoginWindowController", "showLoginWindow(startSignIn)" }));
    checkForUpdates.trigger();
    EXPECT_EQ(fake.events.back(), "checkForUpdates");
    // This only allows a closed last window to end the program. Which closes count is tested with
    // ApplicationLifecycle further down.
    EXPECT_TRUE(delegate().applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppDelegateTest, StartUpRunsInOrderAndHandsHeldLinksOverOnce)
{
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/first") });
    // A second batch before sign-in replaces the first.
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/second"),
        QStringLiteral("kalvo-companion://cloning-success/third") });
    // rfind() from position 0 is a starts-with test, so a hand-over would be noticed whatever
    // links it carried.
    EXPECT_EQ(std::count_if(fake.events.begin(), fake.events.end(),
                  [](const auto& e) { return e.rfind("handleDeepLinks", 0) == 0; }),
        0);

    launchAndSignIn();
    ASSERT_TRUE(waitFor("handleDeepLinks[second,third]"));
    // The download state is idle in this first round, so startNextDownload belongs to the list.
    // The links come last, after the companion window and the suggestion.
    EXPECT_EQ(eventsFrom("start"),
        (Events { "start", "fetchCurrentUser", "startNextDownload", "closeLoginWindowController", "showMentorWindow",
            "suggestDigitalTwinIfNeeded", "handleDeepLinks[second,third]" }));
    EXPECT_FALSE(delegate().pendingDeepLinks().has_value());

    // The next start-up has nothing left to hand over.
    fake.events.clear();
    fake.downloadState = MentorDownloadManagerInterface::State::downloading;
    // Called directly and not through the login window, so no launch events come before "start"
    // and the whole list can be compared.
    delegate().loginDidComplete(true);
    ASSERT_TRUE(waitFor("suggestDigitalTwinIfNeeded"));
    // The start-up has run to its end: no step of it is still under way.
    ASSERT_TRUE(testing_support::waitUntil([&] { return fake.inFlight == 0; }));
    EXPECT_EQ(fake.events, (Events{"start", "fetchCurrentUser", "closeLoginWindowController", "showMentorWindow",
                                   "suggestDigitalTwinIfNeeded"}));
}

TEST_F(AppDelegateTest, OneBadLinkDropsTheWholeBatch)
{
    const QStringList batch { QStringLiteral("kalvo-companion://companion/add/good"),
        QStringLiteral("https://companion/add/bad") };

    // Signed out: the held links become an empty list, which the next start-up hands over.
    delegate().openURLs(batch);
    ASSERT_TRUE(delegate().pendingDeepLinks().has_value());
    // The good link is gone as well: one bad link empties the batch instead of being filtered out
    // of it.
    EXPECT_TRUE(delegate().pendingDeepLinks()->empty());
    launchAndSignIn();
    ASSERT_TRUE(waitFor("handleDeepLinks[]"));

    // Signed in: an empty list at once.
    fake.events.clear();
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/..") });
    ASSERT_TRUE(waitFor("handleDeepLinks[]"));
}

TEST_F(AppDelegateTest, LinksWhileSignedInGoStraightThrough)
{
    // Signed in without any launch, so the link goes to the API manager without a start-up around
    // it.
    fake.signedIn = true;
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/start/abc") });
    // Handed over synchronously up to the manager's first await: no window involved.
    EXPECT_EQ(fake.events, (Events { "startUpdater", "handleDeepLinks[abc]" }));
    EXPECT_FALSE(delegate().pendingDeepLinks().has_value());

    fake.deepLinksFail = true;
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/start/abc") });
    // The failure is thrown after the fake's pause, so the line is printed only after openURLs()
    // has returned.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !printed.isEmpty(); }));
    EXPECT_EQ(printed, QStringList { QStringLiteral("Failed to add mentor") });
}

TEST_F(AppDelegateTest, HeldLinksThatFailAreDroppedSilently)
{
    fake.deepLinksFail = true;
    delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/abc") });
    launchAndSignIn();
    // The event is recorded before the fake fails, so it proves the hand-over but not yet that the
    // failure was dealt with.
    ASSERT_TRUE(waitFor("handleDeepLinks[abc]"));
    // The failure has come back to the start-up, which drops it.
    ASSERT_TRUE(testing_support::waitUntil([&] { return fake.inFlight == 0; }));
    EXPECT_TRUE(printed.isEmpty());
    EXPECT_FALSE(delegate().pendingDeepLinks().has_value());
}

TEST_F(AppDelegateTest, StartUpFailuresAlertAndEndTheProgram)
{
    // Pairs the error that start() throws with the text the alert has to show for it.
    struct Case {
        platform::Error error;
        QString message;
    };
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
        // The three cases share one delegate and one fake. The list is emptied so that each case
        // waits for its own "terminate" and not for the previous one.
        fake.events.clear();
        alerts.clear();
        fake.signedIn = false;
        fake.startFailure = c.error;
        delegate().openURLs({ QStringLiteral("kalvo-companion://companion/add/abc") });
        launchAndSignIn();
        ASSERT_TRUE(waitFor("terminate"));
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].alert.messageText, c.message);
        EXPECT_EQ(alerts[0].alert.buttons, QStringList { QStringLiteral("OK") });
        // The alert gets no host window although the program was launched and the login completed.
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
    // A failed login reports false through the same completion as a successful one. Only the
    // closing of one window may follow, and no start-up.
    fake.loginCompletion(false);
    // A start-up would record its first step at once; whatever the failure queued runs here.
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.events, (Events{"closeVeyraWindowController"}));
}

TEST_F(AppDelegateTest, SignOutAsksFirstThenShowsTheLoginAgain)
{
    QWidget other;
    QWidget companion;
    // windows and mentorWindow are what the two window lambdas of the fixture answer from, so
    // setting them decides which host the delegate can find.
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
    EXPECT_EQ(fake.events, (Events { "startUpdater" }));

    // Without a companion window the first window hosts it; a sign-out error is printed and the
    // clean-up runs all the same.
    windows = { &other };
    alertAnswer = alertSecondButtonReturn;
    // The fake passes this error to the sign-out's callback, and completeSignOut() hands it back
    // once more. It still has to be printed only once.
    fake.signOutError = platform::Error { QStringLiteral("AISSDKError"), 5, QStringLiteral("revocation failed") };
    fake.events.clear();
    delegate().signOut();
    EXPECT_EQ(alerts[1].window, &other);
    ASSERT_TRUE(waitFor("showLoginWindow(startSignIn)"));
    // All windows are closed before the login window is shown; in the reverse order the new login
    // window would be closed with them.
    EXPECT_EQ(fake.events,
        (Events { "signOut", "completeSignOut", "closeAllWindows", "closeLoginWindowController",
            "showLoginWindow(startSignIn)" }));
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed[0].contains(QStringLiteral("revocation failed")));

    windows.clear();
    delegate().signOut();
    EXPECT_EQ(alerts[2].window, nullptr);
}

TEST_F(AppDelegateTest, SignOutItemFollowsTheCompanionActivity)
{
    QAction signOutItem;
    QAction other;
    delegate().setSignOutMenuItem(&signOutItem);
    EXPECT_TRUE(delegate().validateMenuItem(&signOutItem));
    EXPECT_TRUE(delegate().validateMenuItem(&other));

    auto provider = std::make_shared<FakeDataProvider>();
    delegate().bind(provider);
    // The item starts enabled, so finding it off right after bind() shows that binding itself
    // turns it off until the first activity arrives.
    EXPECT_FALSE(signOutItem.isEnabled());
    ASSERT_TRUE(testing_support::waitUntil([&] { return signOutItem.isEnabled(); }));

    for (auto activity : { MentorViewController::Activity::talkingToMentor,
             MentorViewController::Activity::initiatingCall, MentorViewController::Activity::preparingCall,
             MentorViewController::Activity::talkingToUser, MentorViewController::Activity::finishingCall }) {
        // The change reaches the item through the event loop, so the test waits before it asks
        // validateMenuItem().
        provider->published.set(activity);
        ASSERT_TRUE(testing_support::waitUntil([&] { return !signOutItem.isEnabled(); }));
        EXPECT_FALSE(delegate().validateMenuItem(&signOutItem));
        // The other item stays valid throughout: the activity may hold back the sign-out item
        // alone.
        EXPECT_TRUE(delegate().validateMenuItem(&other));
        provider->published.set(MentorViewController::Activity::idle);
        ASSERT_TRUE(testing_support::waitUntil([&] { return signOutItem.isEnabled(); }));
        EXPECT_TRUE(delegate().validateMenuItem(&signOutItem));
    }
}

TEST_F(AppDelegateTest, MenuActionsReachTheirOwners)
{
    delegate().viewAccount();
    delegate().openSettings();
    QMenu account;
    account.setObjectName(QStringLiteral("AccountMenu"));
    QMenu otherMenu;
    // A menu without the expected object name is passed first and must not reach the login
    // controller.
    delegate().menuNeedsUpdate(&otherMenu);
    delegate().menuNeedsUpdate(&account);
    EXPECT_EQ(fake.events,
        (Events {
            "startUpdater", "open https://example.com/myProfile", "showSettingsWindow", "updateAccountMenuItems" }));

    // A page table gone wrong never opens a local file.
    services.application.webPageURL = [](const QString&) { return QUrl(QStringLiteral("file:///etc/passwd")); };
    // Built after the page table was changed, so the changed table is the one it is given. Its
    // creation records a second startUpdater, which must remain the last event.
    AppDelegate misconfigured(services, handler);
    misconfigured.viewAccount();
    EXPECT_EQ(fake.events.back(), "startUpdater");

    QAction disabledByLogin;
    disabledByLogin.setData(5040);
    QAction noOpinion;
    // The login controller answers with signedIn, which is false, for the first item. It has no
    // opinion on the second, and the delegate then leaves that one enabled.
    EXPECT_FALSE(delegate().validateUserInterfaceItem(&disabledByLogin));
    EXPECT_TRUE(delegate().validateUserInterfaceItem(&noOpinion));
}

TEST_F(AppDelegateTest, TerminationIsAnsweredLater)
{
    // terminateLater promises an answer through replyToApplicationShouldTerminate, which the
    // fixture records. The answer must not be there yet when the call returns.
    EXPECT_EQ(delegate().applicationShouldTerminate(), AppDelegate::TerminateReply::terminateLater);
    EXPECT_TRUE(fake.events.back() != "reply(true)");
    ASSERT_TRUE(waitFor("reply(true)"));
}

TEST_F(AppDelegateTest, QuittingWhileDownloadingStoresTheQueueWithThatCompanionFirst)
{
    fake.downloadState = MentorDownloadManagerInterface::State::downloading;
    fake.downloading = platform::json::Json { { "details", { { "mentorId", "m-2" } } } };
    fake.downloadQueue
        = platform::json::Json::array({ platform::json::Json { { "details", { { "mentorId", "m-3" } } } } });

    bool quit = false;
    ApplicationLifecycle lifecycle([&] { quit = true; });
    // Replaced before the first delegate() call, so the delegate is created with a reply that goes
    // to the lifecycle and not into the event list.
    services.application.replyToApplicationShouldTerminate
        = [&](bool reply) { lifecycle.replyToApplicationShouldTerminate(reply); };
    lifecycle.setDelegate(&delegate());
    lifecycle.terminate();
    // terminate() only starts the quit. The lifecycle calls its quit function once the delegate's
    // answer has come.
    EXPECT_FALSE(quit);
    ASSERT_TRUE(testing_support::waitUntil([&] { return quit; }));

    // The save reports an error in this fake, and the download is stopped all the same.
    EXPECT_EQ(eventsFrom("saveCachedMentors"), (Events { "saveCachedMentors", "stopCurrentDownload" }));
    const auto stored = store.data(QStringLiteral("mentorQueue"));
    ASSERT_TRUE(stored.has_value());
    const auto queue = platform::json::parse(*stored);
    ASSERT_EQ(queue.size(), 2u);
    // m-2 was running and m-3 was waiting. The running one being first shows that the queue was
    // read after the download had been stopped.
    EXPECT_EQ(queue[0]["details"]["mentorId"], "m-2");
    EXPECT_EQ(queue[1]["details"]["mentorId"], "m-3");

    // A second request while quitting changes nothing.
    lifecycle.terminate();
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "saveCachedMentors"), 1);
}

TEST_F(AppDelegateTest, QueueThatCannotBeEncodedIsNotStored)
{
    // An older value is put in place first, so the test can tell a queue left alone from one
    // overwritten or removed.
    store.set(QStringLiteral("mentorQueue"), QByteArray("[\"old\"]"));
    // JSON has no way to write NaN, so this queue cannot be turned into text to store.
    fake.downloadQueue = platform::json::Json::array({ std::numeric_limits<double>::quiet_NaN() });
    delegate().applicationWillTerminate();
    EXPECT_EQ(store.data(QStringLiteral("mentorQueue")), QByteArray("[\"old\"]"));
}

// Windows the program closes itself (the login window after a sign-in, or giving way to the next
// one) and dialogs never end it; the user closing the last window does.
TEST_F(AppDelegateTest, OnlyTheUserClosingTheLastWindowEndsTheProgram)
{
    int quits = 0;
    ApplicationLifecycle lifecycle([&] { ++quits; });
    services.application.replyToApplicationShouldTerminate
        = [&](bool reply) { lifecycle.replyToApplicationShouldTerminate(reply); };
    lifecycle.setDelegate(&delegate());
    // Nothing marks that a quit will not come: give one the time it would take (a turn of the loop
    // and the delegate's pause before its answer) many times over.
    auto settle = [] { testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(300)); };

    QWidget login;
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    // Calling close() from code counts as the program closing its own window, in contrast to
    // closeAsTheUser() below.
    login.close();
    settle();
    EXPECT_EQ(quits, 0) << "closed by the program";

    QDialog answer;
    answer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&answer));
    closeAsTheUser(&answer);
    // The close message travels through the X server, so the dialog is still visible for a while
    // after it was sent.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !answer.isVisible(); }));
    settle();
    EXPECT_EQ(quits, 0) << "a dialog closed by the user";

    // The same window as in the first step, now closed by the user, so the way of closing is what
    // makes the difference.
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    closeAsTheUser(&login);
    EXPECT_TRUE(testing_support::waitUntil([&] { return quits == 1; }));
    // The quit goes through the delegate, so its work on the way out is done and not skipped.
    EXPECT_TRUE(waitFor("saveCachedMentors"));
}

// The main menu's items sit in the tray menu and in a menu bar of the program's windows, and
// reach the delegate's actions.
TEST_F(AppDelegateTest, MainMenuItemsReachTheDelegateFromTheTrayAndTheWindows)
{
    int quits = 0;
    // Takes the delegate the items act on, a function telling whether someone is signed in, and
    // the function to run on quit, which only counts here.
    MainMenu mainMenu(
        delegate(), [this] { return fake.signedIn; }, [&] { ++quits; });
    delegate().applicationWillFinishLaunching();
    QMenu tray;
    tray.addAction(QStringLiteral("Reset All Dialog Warnings"));
    tray.addSeparator();
    tray.addAction(QStringLiteral("Quit"));
    // Passing the last action as the place to insert keeps "Quit" at the end of the tray menu.
    mainMenu.addTo(&tray, tray.actions().last());
    EXPECT_EQ(titles(tray.actions()),
        QStringList({ "Reset All Dialog Warnings", "-", "Account", QString::fromUtf8("Settings\u2026"),
            QString::fromUtf8("Check for Updates\u2026"), "Sign Out", "-", "Quit" }));

    // Signed out there is nobody to sign out.
    tray.popup(QPoint(20, 20));
    // popup() returns before the menu is on the screen, so the test waits for it before looking at
    // the item.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray));
    EXPECT_FALSE(mainMenu.signOutItem()->isVisible());
    tray.hide();
    fake.signedIn = true;
    tray.popup(QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray));
    EXPECT_TRUE(mainMenu.signOutItem()->isVisible());
    tray.hide();

    // The second button confirms the sign-out. With the fixture's default answer the trigger would
    // end at the question.
    alertAnswer = alertSecondButtonReturn;
    mainMenu.signOutItem()->trigger();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.back().alert.messageText, "Are you sure you want to Sign Out?");
    EXPECT_TRUE(waitFor("signOut"));
    mainMenu.settingsItem()->trigger();
    mainMenu.checkForUpdatesItem()->trigger();
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "showSettingsWindow"), 1);
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "checkForUpdates"), 1);

    QMenu* account = mainMenu.accountMenu();
    EXPECT_EQ(account->objectName(), "AccountMenu");
    account->popup(QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(account));
    EXPECT_TRUE(waitFor("updateAccountMenuItems"));
    account->hide();
    for (QAction* item : account->actions()) {
        // The account item is picked by the number in its data, so its title and its place in the
        // menu may change.
        if (item->data().toInt() == MainMenu::accountAction)
            item->trigger();
    }
    EXPECT_TRUE(waitFor("open https://example.com/myProfile"));

    // A window of the program gets the menu bar when it shows.
    mainMenu.installInWindows();
    QWidget window;
    // The window owns the layout. Without one, layout() would be null in the lookup of the menu
    // bar below.
    new QVBoxLayout(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* bar = qobject_cast<QMenuBar*>(window.layout()->menuBar());
    ASSERT_TRUE(bar);
    EXPECT_EQ(titles(bar->actions()), QStringList({ "Kalvo Companion", "Account" }));
    QMenu* application = bar->actions().front()->menu();
    EXPECT_TRUE(application->actions().contains(mainMenu.signOutItem()));
    // The window's own menu ends in an item that runs the quit function given to MainMenu, so one
    // trigger makes the count 1.
    application->actions().last()->trigger();
    EXPECT_EQ(quits, 1);
}

// Calls the real function, while the fixture's delegate tests only record that it was asked for.
// It needs no fixture because it acts on the application itself.
TEST(DarkAppearanceTest, WholeApplicationTurnsDark)
{
    applyDarkAppearance();
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    const auto palette = QApplication::palette();
    // Checked by lightness, from 0 for black to 255 for white, so small changes of the colours do
    // not break the test.
    EXPECT_LT(palette.color(QPalette::Window).lightness(), 60);
    EXPECT_GT(palette.color(QPalette::WindowText).lightness(), 200);
    EXPECT_LT(palette.color(QPalette::Base).lightness(), 60);
    QWidget window;
    // Shows that the palette reaches widgets created later and is not only stored in the
    // application.
    EXPECT_LT(window.palette().color(QPalette::Window).lightness(), 60);
}

} // namespace
} // namespace kalvo
