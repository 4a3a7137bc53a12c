/*
 * Test support that runs the application delegate without its real collaborators. One fake stands
 * behind seven interfaces and writes their calls into a single event list, so a test can check
 * order across collaborators. The fixture wires that fake and a set of lambdas into the delegate's
 * services, then builds the delegate on first use. Some fakes are coroutines that sleep for a
 * moment before they finish, so tests wait for events, and tear-down waits until no coroutine is
 * left.
 */
#pragma once

// The application delegate with a fake for every collaborator, each call recorded in order.

#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "platform/core/Async.h"
#include "platform/core/Published.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace kalvo::app_delegate_test {

using Events = std::vector<std::string>;

// What a window manager sends when the user clicks a window's close button: WM_DELETE_WINDOW
// through the X server, so the program sees the close as the user's.
inline void closeAsTheUser(QWidget* window)
{
    // The native interface is null on other platforms. ASSERT_TRUE then leaves just this helper
    // with a recorded failure; the calling test goes on.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11) << "needs the xcb platform";
    xcb_connection_t* connection = x11->connection();
    // The zero asks the server to create the atom if it does not exist yet. The reply is allocated
    // by xcb and has to be freed by the caller; a failed request gives XCB_ATOM_NONE.
    auto atom = [connection](const char* name) {
        auto* reply
            = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 means the payload is read as 32-bit values, which is why data32 is filled: first
    // the protocol atom, then the timestamp.
    message.format = 32;
    // winId() creates the native window if the widget has none yet.
    message.window = xcb_window_t(window->winId());
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // xcb buffers requests, so without the flush the message could stay in this process. The close
    // itself happens later, when the event loop receives the message.
    xcb_flush(connection);
}

// Separators appear as "-", so a menu of Open, separator, Quit gives Open, -, Quit and a test can
// compare its whole layout.
inline QStringList titles(const QList<QAction*>& actions)
{
    QStringList result;
    for (QAction* action : actions)
        result << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return result;
}

// Takes the first query value of each link, so each link needs a query that is not empty. Two
// links with the first values 7 and 9 give "7,9", recorded by handleDeepLinks as
// "handleDeepLinks[7,9]".
inline QString idsOf(const std::vector<DeeplinkParser>& links)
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
    // Kept by showLoginWindow and not called there, so the test decides when and how the login
    // ends.
    std::function<void(bool)> loginCompletion;
    std::optional<platform::Error> startFailure;
    std::optional<platform::Error> signOutError;
    bool deepLinksFail = false;
    State downloadState = State::idle;
    platform::json::Json downloadQueue = platform::json::Json::array();
    std::optional<platform::json::Json> downloading;

    // Coroutines still suspended in a fake; a test waits for none before its fixture goes.
    int inFlight = 0;
    // Lives in the coroutine's frame, so the count drops on a normal return and on an exception
    // alike. It refers to the fake's counter, so the fake must outlive the coroutine.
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

    // A plain query that leaves no event, like state() and queue(), so order checks are not
    // disturbed by how often the delegate asks.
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
        // Reports success before returning and passes the given error on unchanged.
        completion(true, std::move(error));
    }
    void updateAccountMenuItems(QMenu*) override { record("updateAccountMenuItems"); }
    std::optional<bool> validateAccountMenuItem(QAction* item) override
    {
        // Only the item carrying 5040 gets an answer, which follows signedIn; other items get no
        // value.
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
        // Copied before the first suspension, so a test that changes startFailure afterwards does
        // not alter a start already under way. handleDeepLinks does the same with its flag.
        const auto failure = startFailure;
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
        record("handleDeepLinks[" + idsOf(links).toStdString() + "]");
        const bool fail = deepLinksFail;
        co_await platform::sleepFor(std::chrono::milliseconds(1));
        if (fail)
            throw platform::ErrorException(platform::Error { QStringLiteral("MentorAPIManager.Failure"), 1, {} });
    }
    std::optional<platform::Error> saveCachedMentors() override
    {
        record("saveCachedMentors");
        // Returns an error on each call, so the delegate's handling of a failed save is what runs
        // in these tests.
        return platform::Error { QStringLiteral("test"), 1, QStringLiteral("disk full") };
    }

    State state() const override { return downloadState; }
    void startNextDownload() override { record("startNextDownload"); }
    void stopCurrentDownload() override
    {
        record("stopCurrentDownload");
        // The item in progress goes back to the front of the queue: with a downloading and [b, c]
        // waiting, the queue becomes [a, b, c]. With nothing in progress the queue stays as it is.
        if (downloading) {
            downloadQueue.insert(downloadQueue.begin(), *downloading);
            downloading.reset();
        }
        downloadState = State::idle;
    }
    platform::json::Json queue() const override { return downloadQueue; }

    void startUpdater() override { record("startUpdater"); }
    void checkForUpdates() override { record("checkForUpdates"); }
};

class FakeDataProvider : public CompanionMenuDataProvider {
public:
    UserStatusHandler handler;
    std::vector<signalling::UserStatus> statusUpdates;
    platform::Published<MentorViewController::Activity> published { MentorViewController::Activity::idle };
    platform::Subscription subscribeActivity(std::function<void(MentorViewController::Activity)> callback) override
    {
        // The returned subscription belongs to the caller. A test changes the activity by
        // assigning to published.
        return published.subscribe([callback](const MentorViewController::Activity& activity) { callback(activity); });
    }
    MentorViewController::Activity activity() const override { return published.value(); }
    UserStatusHandler& userStatusHandler() override { return handler; }
    void updateStatus(signalling::UserStatus status) override { statusUpdates.push_back(status); }
};

struct PresentedAlert {
    Alert alert;
    QWidget* window;
    bool force;
};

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
        // These lambdas hold the fixture's this, so the delegate must not outlive the fixture.
        services.application.terminate = [this] { fake.record("terminate"); };
        services.application.replyToApplicationShouldTerminate
            = [this](bool reply) { fake.record(reply ? "reply(true)" : "reply(false)"); };
        services.application.windows = [this] { return windows; };
        services.application.isMentorWindow = [this](QWidget* window) { return window == mentorWindow; };
        services.application.openUrl = [this](const QUrl& url) { fake.record("open " + url.toString().toStdString()); };
        services.application.webPageURL
            = [](const QString& key) { return QUrl(QStringLiteral("https://example.com/") + key); };
        services.application.presentAlert
            = [this](const Alert& alert, QWidget* window, bool force, std::function<void(int)> completion) {
                  alerts.push_back({ alert, window, force });
                  // Answers at once, before presentAlert returns, so a test has to choose
                  // alertAnswer before the alert appears.
                  completion(alertAnswer);
              };
        services.application.applyDarkAppearance = [this] { fake.record("applyDarkAppearance"); };
        services.application.printLine = [this](const QString& line) { printed.append(line); };
    }

    void TearDown() override
    {
        // A coroutine still asleep would resume with a destroyed fake, so the counter has to reach
        // zero before the members go.
        EXPECT_TRUE(testing_support::waitUntil([&] { return fake.inFlight == 0; }));
        // Queued hand-offs (alerts, sign-out clean-up) run before the fakes go.
        QCoreApplication::sendPostedEvents();
    }

    AppDelegate& delegate()
    {
        // Built on the first call, so a test can still adjust the fake, the services or the stored
        // defaults beforehand.
        if (!m_delegate)
            m_delegate = std::make_unique<AppDelegate>(services, handler);
        return *m_delegate;
    }

    void launchAndSignIn()
    {
        delegate().applicationDidFinishLaunching();
        // Holds only if launching has already asked for the login window; otherwise there is no
        // completion to call.
        ASSERT_TRUE(fake.loginCompletion);
        // Set before the completion runs, so that isSignedIn() already answers true for anything
        // the delegate does in response.
        fake.signedIn = true;
        fake.loginCompletion(true);
    }

    bool waitFor(const std::string& event)
    {
        // Searches the whole history, so an event recorded before this call counts too, and a
        // second occurrence cannot be told from the first.
        return testing_support::waitUntil(
            [&] { return std::find(fake.events.begin(), fake.events.end(), event) != fake.events.end(); });
    }

    // The events after `from` (inclusive), for order checks.
    Events eventsFrom(const std::string& from) const
    {
        // Starts at the first occurrence. With start, reply(true), terminate recorded, asking from
        // reply(true) gives the last two; an event that was not recorded gives an empty list.
        auto it = std::find(fake.events.begin(), fake.events.end(), from);
        return Events(it, fake.events.end());
    }

    FakeServices fake;
    AppDelegateServices services;
    // Must be declared before handler, which is constructed with it.
    platform::UserDefaults store { path(QStringLiteral("defaults.json")) };
    UserDefaultsHandler handler { store };
    QList<QWidget*> windows;
    QWidget* mentorWindow = nullptr;
    std::vector<PresentedAlert> alerts;
    int alertAnswer = alertFirstButtonReturn;
    QStringList printed;

private:
    // Declared last, so it is destroyed first, while the fake, the services and the handler it was
    // built with still exist.
    std::unique_ptr<AppDelegate> m_delegate;
};

} // namespace kalvo::app_delegate_test
