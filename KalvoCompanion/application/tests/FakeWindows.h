/*
 * Builds the windows, views and managers that a window manager under test asks for, and records
 * what is done to them. FakeWindowFactory gives ownership of what it makes to the caller and keeps
 * a non-owning pointer to the latest controller of each kind, through which a test reaches it.
 * Some destructors and calls also bump the shared map in fakeEvents(), which can be read after the
 * object is gone. The mentor's content view travels between the mentor window and the Veyra
 * window, so QPointers track widgets that a parent may delete first. Where deletion goes through
 * deleteLater(), processEvents() has to run before a test checks the result.
 */
#pragma once

// Stand-ins for the windows other subsystems make, built from plain widgets so that the window
// manager's moves are real widget moves.
#include "KalvoCompanion/application/WindowFactory.h"
#include "KalvoCompanion/application/WindowManager.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kalvo::testing {

inline void processEvents()
{
    // Handling one event can post another, or a deletion can trigger more work, so later rounds
    // pick up what earlier ones queued. A chain longer than three rounds may still be pending on
    // return.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        // Plain processEvents() leaves deleteLater() requests pending when no event loop is
        // running, so they are delivered explicitly here; the null receiver means for all objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Counts what happened to the fakes (destructions, calls), by name.
inline std::map<QString, int>& fakeEvents()
{
    // One map for the whole process, and nothing here resets it: a test must clear it or compare
    // against an earlier value. Reading an unknown name with [] inserts it with a count of 0.
    static std::map<QString, int> counts;
    return counts;
}

class FakeContentView : public MentorContentView {
public:
    void stopLiveSession(StopReason) override { }
};

// Starts with the content view laid out inside its own view, from where embed() can take it away.
// The destructor deletes the content view wherever it then sits, but leaves the outer view to the
// parent it was given.
class FakeMentorViewController : public MentorViewController {
public:
    FakeMentorViewController()
        : m_view(new QWidget)
        , m_content(new FakeContentView)
    {
        auto* layout = new QGridLayout(m_view);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_content, 0, 0);
    }
    ~FakeMentorViewController() override
    {
        // The content view may sit in the 3D display window while this goes away.
        delete m_content.data();
    }
    QWidget* view() const override { return m_view; }
    MentorContentView* contentView() const override { return m_content; }
    Activity activity() const override { return currentActivity; }
    // Inside a const method the member's address is a pointer to const, hence the cast. The plain
    // QObject serves as an identity to compare, for instance with what a FakeDynamicIsland
    // received.
    QObject* navigationController() const override { return const_cast<QObject*>(&navigation); }
    QObject* buttonsController() const override { return const_cast<QObject*>(&buttons); }
    bool isEmbedded() const override { return embedded; }
    void performMentorAction(const MentorRowAction&) override { }
    // The co_return makes this a coroutine that finishes without suspending, so a caller awaiting
    // it carries on at once.
    QCoro::Task<> performCallAction(QString, bool) override { co_return; }

    Activity currentActivity = Activity::idle;
    bool embedded = false;
    QObject navigation;
    QObject buttons;

private:
    QPointer<QWidget> m_view;
    // Turns null if the widget holding the content view is destroyed first, which makes the delete
    // in the destructor harmless.
    QPointer<FakeContentView> m_content;
};

class FakeMentorWindowController : public MentorWindowController {
public:
    FakeMentorWindowController()
    {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->resize(300, 300);
        auto* layout = new QGridLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Adding the view to an installed layout reparents it to the window, so from here on the
        // window deletes it.
        layout->addWidget(controller.view(), 0, 0);
        setWindow(window);
    }
    ~FakeMentorWindowController() override { ++fakeEvents()["mentor"]; }
    MentorViewController* mentorViewController() const override
    {
        return const_cast<FakeMentorViewController*>(&controller);
    }
    // Held by value, so it is destroyed after the destructor body and before the base class; its
    // address stays the same for the controller's whole life.
    FakeMentorViewController controller;
};

class FakeVeyraViewController : public VeyraViewController {
public:
    explicit FakeVeyraViewController(QWidget* view)
        : m_view(view)
    {
    }
    // Really moves the content view: adding it to the new layout takes it out of its previous
    // parent. The argument must be a FakeMentorViewController, since the cast is unchecked, and
    // both the view and the content view must still exist.
    void embed(MentorViewController* controller) override
    {
        auto* fake = static_cast<FakeMentorViewController*>(controller);
        fake->embedded = true;
        embedded = fake;
        auto* layout = new QGridLayout;
        // setLayout() refuses a widget that already has a layout, so the old one goes first.
        // Deleting a layout does not delete the widgets it arranged.
        delete m_view->layout();
        m_view->setLayout(layout);
        layout->addWidget(fake->contentView(), 0, 0);
        fake->contentView()->windowDisplayMode = WindowMode::external;
        ++embedCount;
    }
    void removeMentorViewController() override
    {
        // Counted before the early return, so calls with nothing embedded count too: one embed
        // followed by two removals gives removeCount 2, and the second changes nothing else.
        ++removeCount;
        if (!embedded)
            return;
        embedded->embedded = false;
        // Leaves the content view hidden and without a parent, but alive; the mentor controller
        // still deletes it in its destructor.
        embedded->contentView()->setParent(nullptr);
        embedded = nullptr;
    }
    QPointer<QWidget> m_view;
    // Not owned and not cleared automatically, so removal must happen while the mentor controller
    // is still alive.
    FakeMentorViewController* embedded = nullptr;
    int embedCount = 0;
    int removeCount = 0;
};

class FakeVeyraWindowController : public VeyraWindowController {
public:
    FakeVeyraWindowController()
        : controller(nullptr)
    {
        auto* window = new QWidget(nullptr, Qt::Window);
        // The controller member is built before this body creates the window, so it starts with a
        // null view and gets the real one here. Unlike the mentor, the window itself is the view.
        controller.m_view = window;
        setWindow(window);
    }
    ~FakeVeyraWindowController() override { ++fakeEvents()["veyra"]; }
    VeyraViewController* veyraViewController() const override
    {
        return const_cast<FakeVeyraViewController*>(&controller);
    }
    FakeVeyraViewController controller;
};

class FakeAcceptanceRecord : public VeyraAcceptanceRecord {
public:
    std::optional<VeyraDevice> acceptedDeviceOfThisRun() const override { return acceptedThisRun; }
    // Looks at the stored version alone, not at acceptedThisRun. With versions ordered 1, 2, 3 and
    // 2 stored, devices at 1 and 2 are accepted and 3 is not; with nothing stored, no device is.
    bool isAccepted(const VeyraDevice& device) const override { return stored && device.version <= *stored; }
    std::optional<VeyraDevice> acceptedThisRun;
    std::optional<VeyraDevice::Version> stored;
};

class FakeDisclaimerWindowController : public VeyraDisclaimerWindowController {
public:
    explicit FakeDisclaimerWindowController(FakeAcceptanceRecord* record)
        : m_record(record)
    {
        setWindow(new QWidget(nullptr, Qt::Window));
    }
    ~FakeDisclaimerWindowController() override { ++fakeEvents()["disclaimer"]; }
    // Acceptance is recorded before the callback runs, so the callback can already read it. A
    // refusal leaves the record as it was, and without a record the answer is still reported.
    void finish(bool accepted, const VeyraDevice& device, Completion done) override
    {
        if (accepted && m_record)
            m_record->acceptedThisRun = device;
        done(accepted);
    }
    // The user closing the consent window declines.
    bool windowShouldClose(QWidget*) override
    {
        // Works on a local copy, so the callable stays alive even if it replaces the completion or
        // destroys this controller. With no completion set, the window simply closes.
        if (auto done = completion)
            done(false);
        return true;
    }
    // What the window's buttons do.
    void answer(bool accepted)
    {
        if (auto done = completion)
            done(accepted);
    }

private:
    FakeAcceptanceRecord* m_record;
};

class FakeDynamicIsland : public DynamicIsland {
public:
    FakeDynamicIsland(QScreen* screen, QObject* navigation, QObject* buttons)
        : screen(screen)
        , navigation(navigation)
        , buttons(buttons)
        , m_window(new QWidget(nullptr, Qt::Window))
    {
    }
    ~FakeDynamicIsland() override
    {
        ++fakeEvents()["island"];
        // The window has no parent, so it is deleted here; the QPointer is null if something else
        // already did.
        delete m_window.data();
    }
    QWidget* window() const override { return m_window; }
    void cancelSubscriptions() override { ++fakeEvents()["island.cancelSubscriptions"]; }
    QScreen* screen;
    QObject* navigation;
    QObject* buttons;

private:
    QPointer<QWidget> m_window;
};

class FakeIncomingCallController : public IncomingCallController {
public:
    FakeIncomingCallController()
        : m_view(new QWidget)
    {
    }
    ~FakeIncomingCallController() override { delete m_view.data(); }
    QWidget* view() const override { return m_view; }
    // Takes a snapshot: empty means the call was never made, and later changes to userInfo do not
    // show up in it.
    void updateCallerViews() override { updatedWith = userInfo; }
    void slideInWindow() override { ++slideCount; }
    std::optional<WebRTCSocketClient::User> updatedWith;
    int slideCount = 0;

private:
    QPointer<QWidget> m_view;
};

// Takes over the window it is given and deletes it in the destructor, while the content controller
// is merely remembered.
class FakeIncomingCallWindowController : public IncomingCallWindowController {
public:
    explicit FakeIncomingCallWindowController(QWidget* window)
        : m_window(window)
    {
    }
    ~FakeIncomingCallWindowController() override { delete m_window.data(); }
    QWidget* window() const override { return m_window; }
    void configureWindow() override { configured = true; }
    void setContentViewController(IncomingCallController* controller) override { content = controller; }
    void showWindow(QObject*) override
    {
        if (m_window)
            m_window->show();
    }
    bool configured = false;
    IncomingCallController* content = nullptr;

private:
    QPointer<QWidget> m_window;
};

class FakeContactsViewModel : public ContactsViewModel { };

class FakeMessagesViewModel : public MessagesViewModel {
public:
    explicit FakeMessagesViewModel(int size)
        : m_pageSize(size)
    {
    }
    int pageSize() const override { return m_pageSize; }

private:
    int m_pageSize;
};

// Owns both view models, which therefore live exactly as long as the widget.
class FakeContactsView : public QWidget {
public:
    FakeContactsView(std::unique_ptr<ContactsViewModel> contacts, std::unique_ptr<MessagesViewModel> messages)
        : contacts(std::move(contacts))
        , messages(std::move(messages))
    {
    }
    std::unique_ptr<ContactsViewModel> contacts;
    std::unique_ptr<MessagesViewModel> messages;
};

class FakeWindowFactory : public WindowFactory {
public:
    std::unique_ptr<RBWindowController> instantiateController(const QString& identifier) override
    {
        // Counts requests, not successes: two requests for an identifier listed in missing give 2
        // here and null both times. An identifier not handled below also ends in null.
        ++instantiated[identifier];
        if (missing.count(identifier))
            return nullptr;
        if (identifier == "MentorWindowController") {
            auto controller = std::make_unique<FakeMentorWindowController>();
            mentor = controller.get();
            return controller;
        }
        if (identifier == "VeyraWindowController") {
            auto controller = std::make_unique<FakeVeyraWindowController>();
            veyra = controller.get();
            return controller;
        }
        if (identifier == "VeyraDisclaimerWindowController") {
            // The record pointer is passed as it stands now, so a test must set acceptance before
            // the disclaimer window is requested.
            auto controller = std::make_unique<FakeDisclaimerWindowController>(acceptance);
            disclaimer = controller.get();
            return controller;
        }
        return nullptr;
    }
    std::unique_ptr<IncomingCallWindowController> makeIncomingCallWindowController(QWidget* window) override
    {
        auto controller = std::make_unique<FakeIncomingCallWindowController>(window);
        callWindow = controller.get();
        return controller;
    }
    std::unique_ptr<IncomingCallController> loadIncomingCallController(const QString& nibName) override
    {
        lastNibName = nibName;
        auto controller = std::make_unique<FakeIncomingCallController>();
        call = controller.get();
        return controller;
    }
    std::unique_ptr<DynamicIsland> makeDynamicIslandWindowController(
        QScreen* screen, QObject* navigation, QObject* buttons) override
    {
        auto island = std::make_unique<FakeDynamicIsland>(screen, navigation, buttons);
        // The local variable hides the member of the same name, so this-> is needed. The plain
        // pointer stays valid when the unique_ptr is handed to the caller.
        this->island = island.get();
        ++islandCount;
        return island;
    }
    std::unique_ptr<ContactsViewModel> makeContactsViewModel() override
    {
        return std::make_unique<FakeContactsViewModel>();
    }
    std::unique_ptr<MessagesViewModel> makeMessagesViewModel(int pageSize) override
    {
        return std::make_unique<FakeMessagesViewModel>(pageSize);
    }
    QWidget* makeContactsView(
        std::unique_ptr<ContactsViewModel> contacts, std::unique_ptr<MessagesViewModel> messages) override
    {
        ++contactsViewCount;
        // Returned without a parent, so the caller has to place or delete it; the QPointer kept
        // here does not own it.
        auto* view = new FakeContactsView(std::move(contacts), std::move(messages));
        contactsView = view;
        return view;
    }
    QWidget* makeSettingsView() override
    {
        ++settingsViewCount;
        return new QWidget;
    }

    FakeAcceptanceRecord* acceptance = nullptr;
    // Identifiers put here make instantiateController() return null, which lets a test exercise
    // the failure path.
    std::set<QString> missing;
    std::map<QString, int> instantiated;
    QPointer<FakeMentorWindowController> mentor;
    QPointer<FakeVeyraWindowController> veyra;
    QPointer<FakeDisclaimerWindowController> disclaimer;
    QPointer<FakeDynamicIsland> island;
    QPointer<FakeIncomingCallController> call;
    // A raw pointer, unlike its neighbours: it does not turn null when the controller is
    // destroyed, so use it only while the owner still holds it.
    FakeIncomingCallWindowController* callWindow = nullptr;
    QPointer<FakeContactsView> contactsView;
    QString lastNibName;
    int islandCount = 0;
    int contactsViewCount = 0;
    int settingsViewCount = 0;
};

class FakeDisplayMonitor : public DisplayMonitorManager {
public:
    // Hands out the stored state by reference, so what a test writes is what the code under test
    // reads.
    State& state() override { return m_state; }
    void setDelegate(DisplayMonitorDelegate* delegate) override { this->delegate = delegate; }
    void registerReconfigurationCallback() override { registered = true; }
    void removeReconfigurationCallback() override { registered = false; }
    void logConnectedDisplays() override { ++logCount; }
    DisplayMonitorDelegate* delegate = nullptr;
    // A flag rather than a count: two registrations followed by one removal leave it false.
    bool registered = false;
    int logCount = 0;

private:
    State m_state;
};

class FakeVeyraDeviceManager : public VeyraDeviceManager {
public:
    State& state() override { return m_state; }

private:
    State m_state;
};

} // namespace kalvo::testing
