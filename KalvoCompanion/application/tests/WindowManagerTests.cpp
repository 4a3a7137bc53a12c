/*
 * Drives WindowManager through fakes for the displays, accessories, consent record and window
 * factory, and checks which windows exist, where the companion is shown and what is reported to
 * the services. A test typically sets the consent record, shows the companion window, changes the
 * device list and pumps the event loop, because the manager reacts to the list and finishes some
 * work in later events. The service callbacks write into fixture fields, which the tests then
 * compare. Window closing, sign-out, incoming calls and the digital twin suggestion are checked on
 * the same fixture.
 */
#include "FakeWindows.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "platform/core/UserDefaults.h"
#include "testing/TempDir.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace kalvo::testing;
using Destination = MentorWindowController::CompanionState::Destination;
using Result = IncomingCallController::Result;

// Gives nullptr when the platform has no screen of that name. The names "Main" and "Side" used
// below must therefore exist in the screen setup the tests run with.
QScreen* screenNamed(const char* name)
{
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    return nullptr;
}

// The ids 1 and 2 tell the two displays apart, while the names lead to the screens. Consent given
// during a run is compared by display id, so changing an id here also affects the consent cases.
const DisplayInfo mainDisplay { 1, "Main", "Built-in" };
const VeyraDevice sideDevice { { 2, "Side", "Veyra" }, VeyraDevice::Version::v1 };

class WindowManagerTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        // The event counters are reached through a function and outlive a single fixture, so they
        // are emptied here. The consent record, properties and idle log are reset too because one
        // test calls SetUp again on the same fixture.
        fakeEvents().clear();
        acceptance = FakeAcceptanceRecord();
        properties.clear();
        idleCalls.clear();
        factory = std::make_shared<FakeWindowFactory>();
        factory->acceptance = &acceptance;
        monitor.state().mainDisplay = mainDisplay;
        defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
        WindowManager::Dependencies dependencies;
        dependencies.factory = factory;
        dependencies.displayManager = &monitor;
        dependencies.veyraDeviceManager = &devices;
        dependencies.veyraAcceptance = &acceptance;
        dependencies.userDefaults = defaults.get();
        auto& services = dependencies.services;
        services.setUserProperty = [this](const QString& name, const QVariant& value) { properties[name] = value; };
        // The idle callbacks share one list, so tests can check their order as well as whether
        // they were called.
        services.startIdleObserver = [this] { idleCalls.push_back("start"); };
        services.stopIdleObserver = [this] { idleCalls.push_back("stop"); };
        services.setIdleModeActive = [this](bool active) { idleCalls.push_back(active ? "active" : "inactive"); };
        services.currentUser = [this] { return currentUser; };
        // Returning false tells the manager that no window could be shown; such an attempt is not
        // counted.
        services.showDigitalTwinWindow = [this] {
            if (!digitalTwinWindowAvailable)
                return false;
            ++digitalTwinShown;
            return true;
        };
        services.closeDigitalTwinWindow = [this] { ++digitalTwinClosed; };
        manager = std::make_unique<WindowManager>(std::move(dependencies));
        // Lets work queued during construction finish, so that a test starts from a settled
        // manager.
        processEvents();
    }
    void TearDown() override
    {
        // The service callbacks capture this fixture and write to fields declared after the
        // manager, which C++ destroys before it. Resetting the manager here means those fields
        // still exist if its destructor calls a service.
        manager.reset();
        processEvents();
    }

    // Replaces the whole device list and runs the event loop, so on return the manager has
    // reacted, including to work it scheduled. A test that needs the state in between must set the
    // list itself.
    void connectAccessory(const VeyraDevice& device = sideDevice)
    {
        devices.state().veyraDevices = std::vector<VeyraDevice> { device };
        processEvents();
    }
    void removeAccessory()
    {
        devices.state().veyraDevices = std::vector<VeyraDevice> {};
        processEvents();
    }
    FakeMentorViewController& companion() { return factory->mentor->controller; }
    // Reads through the manager's current companion controller, so it may be called only while
    // that controller exists.
    std::optional<Destination> destination()
    {
        return manager->mentorWindowController()->companionState().destination();
    }

    // Compares the manager's state with the widgets: the content view must sit in the companion
    // window, in compact mode, with no notch panel left. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    void expectOnDesktop()
    {
        ASSERT_TRUE(factory->mentor);
        EXPECT_EQ(destination(), Destination::desktop);
        EXPECT_FALSE(manager->state().isVeyraModeActive());
        EXPECT_TRUE(factory->mentor->window()->isVisible());
        EXPECT_EQ(companion().contentView()->window(), factory->mentor->window());
        EXPECT_EQ(companion().contentView()->windowDisplayMode(), WindowMode::compact);
        EXPECT_EQ(companion().view()->graphicsEffect(), nullptr); // fully opaque
        EXPECT_EQ(manager->dynamicIslandWindowController(), nullptr);
    }
    // The counterpart of expectOnDesktop: the content view has moved to the accessory's window and
    // the companion window is hidden. The notch panel is not checked, because it is made in a
    // later event and may not exist yet.
    void expectOnVeyra()
    {
        ASSERT_TRUE(factory->mentor && factory->veyra);
        EXPECT_EQ(destination(), Destination::veyra);
        EXPECT_TRUE(manager->state().isVeyraModeActive());
        EXPECT_FALSE(factory->mentor->window()->isVisible());
        EXPECT_EQ(companion().contentView()->window(), factory->veyra->window());
        EXPECT_EQ(companion().contentView()->windowDisplayMode(), WindowMode::external);
        EXPECT_EQ(properties.value("is_view_device_used"), QVariant(true));
    }

    std::shared_ptr<FakeWindowFactory> factory;
    FakeDisplayMonitor monitor;
    FakeVeyraDeviceManager devices;
    FakeAcceptanceRecord acceptance;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<WindowManager> manager;
    QVariantMap properties;
    std::vector<std::string> idleCalls;
    std::optional<WindowManagerServices::CurrentUser> currentUser;
    int digitalTwinShown = 0;
    bool digitalTwinWindowAvailable = true;
    int digitalTwinClosed = 0;
};

TEST_F(WindowManagerTest, becomesTheDisplayMonitorsDelegateForItsLifetime)
{
    EXPECT_EQ(monitor.delegate, manager.get());
    EXPECT_TRUE(monitor.registered);
    EXPECT_EQ(monitor.logCount, 1);
    // No events are processed before the checks, so the manager has to unregister during its
    // destruction.
    manager.reset();
    EXPECT_EQ(monitor.delegate, nullptr);
    EXPECT_FALSE(monitor.registered);
}

TEST_F(WindowManagerTest, anAccessoryBeforeTheCompanionWindowWaitsForIt)
{
    // A stored acceptance of v1 covers the v1 accessory, which keeps the consent window out of
    // this test.
    acceptance.stored = VeyraDevice::Version::v1;
    connectAccessory();

    ASSERT_TRUE(factory->veyra);
    QWidget* veyraWindow = factory->veyra->window();
    EXPECT_TRUE(veyraWindow->isVisible());
    EXPECT_EQ(veyraWindow->geometry(), screenNamed("Side")->geometry());
    EXPECT_TRUE(veyraWindow->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(veyraWindow->palette().color(QPalette::Window), QColor(Qt::black));
    // Connected and active are separate states: the accessory is known and its window is up, but
    // the mode waits for the companion.
    EXPECT_TRUE(manager->state().isVeyraScreenConnected());
    EXPECT_FALSE(manager->state().isVeyraModeActive());
    EXPECT_EQ(properties.value("is_view_device_connected"), QVariant(true));
    // The text is compared exactly, so key order and the missing spaces matter. The version is a
    // number, while model, serial and vendor are strings.
    EXPECT_EQ(properties.value("view_device_information").toString(),
        R"({"displayName":"Veyra","model":"0","serial":"0","vendor":"0","version":1})");

    // A second list with the same accessory changes nothing.
    connectAccessory();
    EXPECT_EQ(factory->instantiated["VeyraWindowController"], 1);

    manager->showMentorWindow();
    // Checked before any events are processed, so showing the companion must enter the mode within
    // the call itself.
    expectOnVeyra();
    EXPECT_EQ(factory->instantiated["VeyraDisclaimerWindowController"], 0);
    EXPECT_EQ(factory->islandCount, 0); // scheduled, not yet made
    processEvents();
    ASSERT_TRUE(factory->island);
    EXPECT_EQ(factory->island->screen, screenNamed("Main"));
    EXPECT_EQ(factory->island->navigation, &companion().navigation);
    EXPECT_EQ(factory->island->buttons, &companion().buttons);
    // The order counts: observation is stopped, idle mode is set to active, and then observation
    // starts again.
    EXPECT_EQ(idleCalls, (std::vector<std::string> { "stop", "active", "start" }));
}

TEST_F(WindowManagerTest, consentIsAskedOnlyForAccessoriesNotAcceptedYet)
{
    // Each row combines what was accepted before with the user's answer. With v0 stored and a v1
    // accessory, asks is true, the answer true is given, and the companion ends on the accessory.
    struct Case {
        const char* what;
        std::optional<VeyraDevice::Version> stored;
        std::optional<std::uint32_t> acceptedThisRunDisplayId;
        std::optional<bool> answer; // none: the user closes the consent window
        bool asks;
        bool entersVeyra;
    };
    const Case cases[] = {
        { "stored acceptance covers it", VeyraDevice::Version::v1, {}, {}, false, true },
        { "accepted earlier in this run", {}, 2, {}, false, true },
        { "stored for an older version, accepted", VeyraDevice::Version::v0, {}, true, true, true },
        { "new accessory, accepted", {}, {}, true, true, true },
        { "new accessory, declined", {}, {}, false, true, false },
        { "new accessory, window closed", {}, {}, std::nullopt, true, false },
        { "another display accepted this run", {}, 7, false, true, false },
    };
    // TearDown and SetUp are called by hand so that each row gets a new manager and factory. The
    // device list is not among the things SetUp resets, so it carries over from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        acceptance.stored = c.stored;
        if (c.acceptedThisRunDisplayId) {
            // Copies the test accessory and changes nothing but the display id. Id 2 matches the
            // accessory being connected, so no question follows; id 7 differs, so consent is
            // asked.
            acceptance.acceptedThisRun = sideDevice;
            acceptance.acceptedThisRun->display.id = *c.acceptedThisRunDisplayId;
        }
        manager->showMentorWindow();
        connectAccessory();
        EXPECT_EQ(factory->instantiated["VeyraDisclaimerWindowController"], c.asks ? 1 : 0);
        if (c.asks) {
            ASSERT_TRUE(factory->disclaimer);
            EXPECT_EQ(manager->veyraDisclaimerWindowController(), factory->disclaimer.data());
            EXPECT_TRUE(factory->disclaimer->window()->isVisible());
            EXPECT_FALSE(manager->state().isVeyraModeActive());
            // While it is open, asking again does not open a second one.
            manager->activateVeyraModeIfReady();
            EXPECT_EQ(factory->instantiated["VeyraDisclaimerWindowController"], 1);
            // A missing answer is played by closing the native window, as a user would, and must
            // have the same outcome as declining.
            if (c.answer)
                factory->disclaimer->answer(*c.answer);
            else
                factory->disclaimer->window()->windowHandle()->close();
            // The manager has to drop the controller at once, before events are processed; the
            // fake's own event is checked after that.
            EXPECT_EQ(manager->veyraDisclaimerWindowController(), nullptr);
            processEvents();
            EXPECT_EQ(fakeEvents()["disclaimer"], 1);
        }
        if (c.entersVeyra)
            expectOnVeyra();
        else
            expectOnDesktop();
    }
}

// Nothing is stored beforehand, so the first connection asks. The acceptance must survive
// unplugging: the second connection has the same display id, and the count of consent windows
// stays at 1.
TEST_F(WindowManagerTest, anAccessoryAcceptedInThisRunIsNotAskedAgain)
{
    manager->showMentorWindow();
    connectAccessory();
    factory->disclaimer->answer(true);
    removeAccessory();
    expectOnDesktop();
    connectAccessory();
    EXPECT_EQ(factory->instantiated["VeyraDisclaimerWindowController"], 1);
    expectOnVeyra();
}

TEST_F(WindowManagerTest, removingTheAccessoryReturnsTheCompanionToTheDesktop)
{
    acceptance.stored = VeyraDevice::Version::v1;
    manager->showMentorWindow();
    connectAccessory();
    expectOnVeyra();
    ASSERT_TRUE(factory->island);
    // Drops the calls made on entering, so the later comparison sees only those made on leaving.
    idleCalls.clear();

    removeAccessory();
    expectOnDesktop();
    EXPECT_FALSE(factory->veyra->window()->isVisible());
    EXPECT_EQ(fakeEvents()["island.cancelSubscriptions"], 1);
    EXPECT_EQ(fakeEvents()["island"], 1);
    EXPECT_FALSE(manager->veyraDevice());
    EXPECT_FALSE(manager->state().isVeyraScreenConnected());
    EXPECT_EQ(properties.value("is_view_device_connected"), QVariant(false));
    // The property is set to the text "null" and not to an empty QVariant, so the receiver gets an
    // explicit value.
    EXPECT_EQ(properties.value("view_device_information"), QVariant("null"));
    EXPECT_EQ(properties.value("is_view_device_used"), QVariant(false));
    // Leaving stops observation and nothing more; idle mode is not switched by a further call.
    EXPECT_EQ(idleCalls, (std::vector<std::string> { "stop" }));
    // The 3D display window itself stays for the next connection.
    EXPECT_EQ(manager->veyraWindowController(), factory->veyra.data());
}

TEST_F(WindowManagerTest, idleObservationIsNotStartedDuringACall)
{
    acceptance.stored = VeyraDevice::Version::v1;
    manager->showMentorWindow();
    // Must be set before the accessory connects, because the activity is looked at on entering the
    // mode. Without a call the log would be stop, active, start; here it is the single entry
    // inactive.
    companion().currentActivity = MentorViewController::Activity::talkingToUser;
    idleCalls.clear();
    connectAccessory();
    EXPECT_EQ(idleCalls, (std::vector<std::string> { "inactive" }));
}

TEST_F(WindowManagerTest, leavingBeforeTheScheduledNotchPanelLeavesNoPanel)
{
    acceptance.stored = VeyraDevice::Version::v1;
    manager->showMentorWindow();
    // Set directly and not through connectAccessory, whose processEvents would also run the
    // scheduled creation of the panel and so remove the moment under test.
    devices.state().veyraDevices = std::vector<VeyraDevice> { sideDevice };
    QCoreApplication::processEvents(); // the device list, but not yet what it schedules
    // Leaves the mode while the panel's creation is still pending. The events processed next give
    // that creation its chance to run, and expectOnDesktop then requires that no panel exists.
    manager->showCompanionOnDesktop();
    processEvents();
    expectOnDesktop();
}

TEST_F(WindowManagerTest, withoutTheMainDisplaysScreenTheCompanionStaysOnTheDesktop)
{
    acceptance.stored = VeyraDevice::Version::v1;
    // No screen is called "DP-9", so the lookup of the main screen fails. Consent is stored, which
    // leaves the missing screen as the reason for staying on the desktop.
    monitor.state().mainDisplay = DisplayInfo { 9, "DP-9", "gone" };
    manager->showMentorWindow();
    connectAccessory();
    expectOnDesktop();
}

TEST_F(WindowManagerTest, missingControllersEndTheStepSilently)
{
    // The fake factory supplies no controller for the names listed here.
    factory->missing = { "MentorWindowController", "VeyraWindowController" };
    manager->showMentorWindow();
    EXPECT_EQ(manager->mentorWindowController(), nullptr);
    EXPECT_FALSE(manager->state().isMentorReadyToDisplay());
    connectAccessory();
    // The connection state follows the device list and does not depend on whether a window could
    // be made.
    EXPECT_TRUE(manager->state().isVeyraScreenConnected());
    EXPECT_EQ(manager->veyraWindowController(), nullptr);
    // These calls have no expectations after them; the test passes if they return normally with
    // both controllers absent.
    manager->enterVeyraMode();
    manager->showCompanionOnDesktop();
    manager->closeAllWindows();
}

TEST_F(WindowManagerTest, theUserClosingTheCompanionWindowClosesThe3DWindowAndItsDependents)
{
    acceptance.stored = VeyraDevice::Version::v0;
    // The consent question also needs the companion window, so it comes with the next call and not
    // yet here.
    connectAccessory(); // v1 is not covered by v0: consent will be asked
    manager->showMentorWindow();
    manager->showContactsWindow();
    ASSERT_TRUE(factory->disclaimer && factory->veyra);
    QWidget* contacts = manager->contactsWindow();
    ASSERT_NE(contacts, nullptr);

    // Closing the native window takes the path of a user's close, unlike closeMentorWindow below,
    // which also releases the companion's controller.
    factory->mentor->window()->windowHandle()->close();
    processEvents();
    EXPECT_EQ(manager->veyraWindowController(), nullptr);
    EXPECT_EQ(fakeEvents()["veyra"], 1);
    EXPECT_EQ(manager->veyraDisclaimerWindowController(), nullptr);
    EXPECT_EQ(manager->contactsWindow(), nullptr);
    // The companion window controller stays until closeMentorWindow.
    EXPECT_EQ(manager->mentorWindowController(), factory->mentor.data());

    manager->closeMentorWindow();
    processEvents();
    EXPECT_FALSE(manager->state().isMentorReadyToDisplay());
    EXPECT_EQ(manager->mentorWindowController(), nullptr);
    EXPECT_EQ(fakeEvents()["mentor"], 1);
}

TEST_F(WindowManagerTest, signOutClosesTheUsersWindowsButKeepsSettingsAnd3D)
{
    acceptance.stored = VeyraDevice::Version::v1;
    manager->showMentorWindow();
    connectAccessory();
    manager->showSettingsWindow();
    manager->showContactsWindow();
    std::vector<Result> results;
    manager->showIncomingCall({ "u1", "Ada", {} }, [&](Result result) { results.push_back(result); });
    // A QPointer turns null when its widget is deleted, so the later check tells a kept settings
    // window from a destroyed one.
    QPointer<QWidget> settings = manager->settingsWindow();
    FakeVeyraWindowController* veyra = factory->veyra;

    manager->closeAllWindows();
    processEvents();
    // A call still ringing at sign-out is reported to its handler as declined, and exactly once.
    EXPECT_EQ(results, (std::vector<Result> { Result::decline }));
    EXPECT_EQ(manager->incomingCallWindow(), nullptr);
    EXPECT_EQ(manager->dynamicIslandWindowController(), nullptr);
    EXPECT_EQ(manager->contactsWindow(), nullptr);
    EXPECT_EQ(digitalTwinClosed, 1);
    // At least one removal is required; further ones are allowed, since more than one step of
    // closing may remove the content.
    EXPECT_GE(veyra->controller.removeCount, 1);
    EXPECT_EQ(manager->mentorWindowController(), nullptr);
    EXPECT_FALSE(manager->state().isMentorReadyToDisplay());
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(manager->veyraWindowController(), veyra);
}

TEST_F(WindowManagerTest, closingTheIncomingCallPanelResolvesTheCallOnce)
{
    // A close without a result means the caller ended the call, so none is reported as
    // declinedByRemote. A given result is passed on unchanged.
    struct Case {
        std::optional<Result> given;
        Result reported;
    };
    const Case cases[] = {
        { std::nullopt, Result::declinedByRemote },
        { Result::accept, Result::accept },
        { Result::timeout, Result::timeout },
    };
    for (const auto& c : cases) {
        std::vector<Result> results;
        const WebRTCSocketClient::User caller { "u1", "Ada",
            WebRTCSocketClient::User::Info { QString("Pilot"), std::nullopt } };
        // The handler closes the panel again from inside the close. In the accept row the list
        // must still be just accept, so the manager has to let go of the handler before calling
        // it.
        manager->showIncomingCall(caller, [&](Result result) {
            results.push_back(result);
            // A handler that closes the panel again must not be called twice.
            manager->closeIncomingCallWindow(Result::decline);
        });
        ASSERT_TRUE(factory->call);
        QPointer<QWidget> window = factory->callWindow->window();
        EXPECT_EQ(factory->lastNibName, "IncomingCallController");
        EXPECT_EQ(factory->call->updatedWith->name, "Ada");
        EXPECT_TRUE(factory->callWindow->configured);
        EXPECT_EQ(factory->callWindow->content, factory->call.data());
        EXPECT_EQ(factory->call->slideCount, 1);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));

        manager->closeIncomingCallWindow(c.given);
        EXPECT_EQ(results, (std::vector<Result> { c.reported }));
        EXPECT_EQ(manager->incomingCallWindow(), nullptr);
        // Passes whether the window has already been deleted or is only hidden, so the time of
        // deletion is left open.
        EXPECT_FALSE(window && window->isVisible());
    }
    // Nothing to close: nothing happens.
    manager->closeIncomingCallWindow(std::nullopt);
}

// Replacing a panel is not an answer to the first call: its handler is never run, and the accept
// given afterwards reaches the second handler alone.
TEST_F(WindowManagerTest, aNewIncomingCallReplacesThePreviousPanel)
{
    int firstCalled = 0;
    manager->showIncomingCall({ "u1", "Ada", {} }, [&](Result) { ++firstCalled; });
    QPointer<QWidget> firstWindow = factory->callWindow->window();
    std::vector<Result> second;
    manager->showIncomingCall({ "u2", "Bo", {} }, [&](Result result) { second.push_back(result); });
    EXPECT_FALSE(firstWindow && firstWindow->isVisible());
    EXPECT_EQ(factory->call->userInfo->id, "u2");
    manager->closeIncomingCallWindow(Result::accept);
    EXPECT_EQ(firstCalled, 0);
    EXPECT_EQ(second, (std::vector<Result> { Result::accept }));
}

TEST_F(WindowManagerTest, contactsWindowIsReusedUntilTheUserClosesIt)
{
    manager->showMentorWindow();
    manager->showContactsWindow();
    QPointer<QWidget> first = manager->contactsWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Contacts");
    EXPECT_EQ(first->size(), QSize(600, 600));
    EXPECT_TRUE(first->isVisible());
    ASSERT_TRUE(factory->contactsView);
    // The cast gives the address of the delegate base inside the companion object, which can
    // differ from the address of the object itself.
    EXPECT_EQ(factory->contactsView->contacts->actionDelegate, static_cast<ContactsViewActionsDelegate*>(&companion()));
    EXPECT_EQ(factory->contactsView->messages->pageSize(), 10);
    // Centred on the main screen.
    EXPECT_EQ(first->pos(), QPoint((1440 - 600) / 2, (900 - 600) / 2));

    manager->showContactsWindow();
    EXPECT_EQ(manager->contactsWindow(), first.data());
    EXPECT_EQ(factory->contactsViewCount, 1);

    // Closing releases this window, so the next request builds a new one with a new view and the
    // view count goes from 1 to 2.
    first->windowHandle()->close();
    processEvents();
    EXPECT_FALSE(first); // released
    EXPECT_EQ(manager->contactsWindow(), nullptr);
    manager->showContactsWindow();
    EXPECT_NE(manager->contactsWindow(), nullptr);
    EXPECT_EQ(factory->contactsViewCount, 2);
}

TEST_F(WindowManagerTest, settingsWindowIsKeptAfterClosing)
{
    manager->showSettingsWindow();
    QPointer<QWidget> window = manager->settingsWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->objectName(), "AppSettings");
    EXPECT_EQ(window->windowTitle(), "Settings");
    EXPECT_EQ(window->size(), QSize(520, 440));
    // Unlike the contacts window, this one is only hidden by closing. Showing it again must return
    // the same widget, with the settings view still made just once.
    window->windowHandle()->close();
    processEvents();
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isVisible());
    manager->showSettingsWindow();
    EXPECT_EQ(manager->settingsWindow(), window.data());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(factory->settingsViewCount, 1);
}

TEST_F(WindowManagerTest, digitalTwinIsSuggestedOnceToUsersWithoutOne)
{
    using User = WindowManagerServices::CurrentUser;
    // The user's field is the twin id, and both a missing and an empty id count as having no twin.
    // For alreadySuggested, an absent key and a stored false both still allow the suggestion.
    struct Case {
        const char* what;
        std::optional<User> user;
        std::optional<bool> alreadySuggested;
        bool suggests;
    };
    const Case cases[] = {
        { "no user", std::nullopt, {}, false },
        { "no twin", User { std::nullopt }, {}, true },
        { "empty twin id", User { QString() }, false, true },
        { "has a twin", User { QString("m1") }, {}, false },
        { "suggested before", User { std::nullopt }, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The defaults object is shared by all rows, so the flag a previous row stored has to be
        // removed first.
        defaults->removeObject(WindowManager::hasSuggestedCreatingDigitalTwinKey);
        if (c.alreadySuggested)
            defaults->set(WindowManager::hasSuggestedCreatingDigitalTwinKey, *c.alreadySuggested);
        currentUser = c.user;
        digitalTwinShown = 0;
        manager->suggestDigitalTwinIfNeeded();
        // The second call checks the "once": the first has stored the flag, so the count stays at
        // 1 where a suggestion is due and at 0 elsewhere.
        manager->suggestDigitalTwinIfNeeded();
        EXPECT_EQ(digitalTwinShown, c.suggests ? 1 : 0);
        if (c.suggests) {
            EXPECT_EQ(defaults->boolValue(WindowManager::hasSuggestedCreatingDigitalTwinKey), true);
        }
    }

    // A suggestion that could not be shown is not recorded as made: it comes at the next start.
    defaults->removeObject(WindowManager::hasSuggestedCreatingDigitalTwinKey);
    currentUser = User { std::nullopt };
    digitalTwinShown = 0;
    digitalTwinWindowAvailable = false;
    manager->suggestDigitalTwinIfNeeded();
    // An empty result means that the key is absent, which is stricter than a stored false: the
    // failed attempt must write nothing.
    EXPECT_EQ(defaults->boolValue(WindowManager::hasSuggestedCreatingDigitalTwinKey), std::nullopt);
    digitalTwinWindowAvailable = true;
    // The same call now succeeds, which shows that the failed attempt did not use up the
    // suggestion; the flag is stored only this time.
    manager->suggestDigitalTwinIfNeeded();
    EXPECT_EQ(digitalTwinShown, 1);
    EXPECT_EQ(defaults->boolValue(WindowManager::hasSuggestedCreatingDigitalTwinKey), true);
}

} // namespace
} // namespace kalvo
