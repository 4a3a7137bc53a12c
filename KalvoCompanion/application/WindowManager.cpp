/*
 * Shows, closes and releases the companion window, contacts, settings and the incoming call panel,
 * and holds the login controller. Controllers come from the factory in the dependencies and end up
 * in members whose deleter defers deletion to the event loop, while contacts and settings are
 * plain widgets tracked by QPointer. Showing the companion raises the ready flag in m_state, which
 * the 3D display methods of the same class check before they move the companion. Will-close
 * notices arrive through the notification center in windowWillClose, which then closes what
 * depends on the window that is going.
 */
#include "WindowManager.h"

#include "KalvoCompanion/shell/kit/WindowCloseWatcher.h"
#include "KalvoCompanion/shell/kit/WindowPlacement.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QGridLayout>
#include <QScreen>

namespace kalvo {

namespace {

std::unique_ptr<WindowManager::Dependencies>& sharedDependencies()
{
    static std::unique_ptr<WindowManager::Dependencies> dependencies;
    return dependencies;
}

bool& sharedCreated()
{
    static bool created = false;
    return created;
}

} // namespace

WindowManager& WindowManager::shared()
{
    static WindowManager* instance = [] {
        // Set before the constructor runs, so a configureShared call made during construction is
        // refused as well.
        sharedCreated() = true;
        // Without an earlier configureShared the pointer is null and the manager starts with
        // default dependencies: no factory, no device managers and empty hooks.
        auto& dependencies = sharedDependencies();
        // Kept while the program runs.
        return new WindowManager(dependencies ? std::move(*dependencies) : Dependencies {});
    }();
    return *instance;
}

void WindowManager::configureShared(Dependencies dependencies)
{
    if (sharedCreated()) {
        platform::Logger("WindowManager").logFault("The shared window manager exists already; configuration ignored");
        return;
    }
    // A second call before the first shared() replaces the stored set, so the last configuration
    // wins.
    sharedDependencies() = std::make_unique<Dependencies>(std::move(dependencies));
}

WindowManager::WindowManager(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
{
    if (auto* monitor = m_dependencies.displayManager) {
        // The delegate is in place before the callback is registered, so a display change reported
        // straight after registration has a receiver. The destructor undoes the two in reverse
        // order.
        monitor->setDelegate(this);
        monitor->registerReconfigurationCallback();
        monitor->logConnectedDisplays();
    }
    subscribers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        WindowCloseWatcher::windowWillCloseNotification, [this](const platform::Notification& notification) {
            windowWillClose(WindowCloseWatcher::windowOf(notification.userInfo));
        }));
    observeVeyraDevices();
}

WindowManager::~WindowManager()
{
    // Cleared before the windows are deleted, because the close observer holds a plain this and
    // must not be called while the manager is being torn down.
    subscribers.clear();
    if (auto* monitor = m_dependencies.displayManager) {
        monitor->removeReconfigurationCallback();
        monitor->setDelegate(nullptr);
    }
    // Both windows were made without a parent, so the manager has to delete them. The QPointer
    // reads null when a window is already gone, and deleting null does nothing.
    delete m_contactsWindow.data();
    delete m_settingsWindow.data();
}

void WindowManager::setLoginWindowControllerStorage(std::unique_ptr<RBWindowController> controller)
{
    // The former controller goes to deleteLater, so it stays alive until control returns to the
    // event loop. Passing null just drops it.
    m_loginWindowControllerStorage = own(std::move(controller));
}

MentorViewController* WindowManager::mentorViewController() const
{
    return m_mentorWindowController ? m_mentorWindowController->mentorViewController() : nullptr;
}

void WindowManager::setUserProperty(const QString& name, const QVariant& value) const
{
    if (m_dependencies.services.setUserProperty)
        m_dependencies.services.setUserProperty(name, value);
}

void WindowManager::showMentorWindow()
{
    auto* factory = m_dependencies.factory.get();
    std::unique_ptr<RBWindowController> made;
    if (factory)
        made = factory->instantiateController(WindowFactory::mentorWindowControllerIdentifier);
    // The cast only looks at the object while made still owns it, so a missing or wrongly typed
    // controller is freed by the return. Ownership passes to the member after the cast has
    // succeeded.
    auto* controller = dynamic_cast<MentorWindowController*>(made.get());
    if (!controller) {
        logger.logError("No companion window controller to show");
        return;
    }
    made.release();
    m_mentorWindowController.reset(controller);

    // The controller is deleted through deleteLater and can outlive the manager, so its callback
    // holds a QPointer to the manager.
    QPointer<WindowManager> weakSelf = this;
    controller->onShouldClose = [weakSelf](RBWindowController&) {
        if (weakSelf && weakSelf->m_veyraWindowController) {
            weakSelf->m_veyraWindowController->close();
            weakSelf->m_veyraWindowController.reset();
        }
        return true;
    };
    // Must come before the two calls below: both return at once while this flag is false. The
    // desktop comes first, so the companion is already visible there while consent for the 3D
    // display is pending.
    m_state.isMentorReadyToDisplay = true;
    showCompanionOnDesktop();
    if (m_state.isVeyraScreenConnected())
        activateVeyraModeIfReady();
}

void WindowManager::closeMentorWindow()
{
    // Cleared first, even when there is no controller, so that whatever the close sets off finds
    // the companion not ready and does not show or move it again.
    m_state.isMentorReadyToDisplay = false;
    if (!m_mentorWindowController)
        return;
    m_mentorWindowController->companionState().destination = std::nullopt;
    m_mentorWindowController->close();
    m_mentorWindowController.reset();
}

void WindowManager::closeAllWindows()
{
    closeIncomingCallWindow(IncomingCallController::Result::decline);
    closeDynamicIsland();
    closeContactsWindow();
    if (m_dependencies.services.closeDigitalTwinWindow)
        m_dependencies.services.closeDigitalTwinWindow();
    // The companion's view may be sitting in the 3D display window, which stays open here. It is
    // taken out before closeMentorWindow lets go of the controller that supplies it.
    if (m_veyraWindowController) {
        if (auto* veyra = m_veyraWindowController->veyraViewController())
            veyra->removeMentorViewController();
    }
    closeMentorWindow();
    closeVeyraDisclaimerWindow();
}

void WindowManager::closeContactsWindow()
{
    // The will-close notice releases it.
    if (QWidget* window = m_contactsWindow)
        window->close();
}

void WindowManager::windowWillClose(QWidget* window)
{
    QWidget* companionWindow = m_mentorWindowController ? m_mentorWindowController->window() : nullptr;
    if (window == companionWindow) {
        if (m_veyraWindowController) {
            if (auto* veyra = m_veyraWindowController->veyraViewController())
                veyra->removeMentorViewController();
        }
        closeVeyraDisclaimerWindow();
        closeContactsWindow();
    } else if (window && window == m_contactsWindow) {
        // The notice concerns a window that is still closing, so deletion waits for the event
        // loop. Clearing the pointer at once makes the next showContactsWindow build a new window
        // instead of raising this one.
        m_contactsWindow->deleteLater();
        m_contactsWindow = nullptr;
    }
}

// The layout makes the content a child of the window, so both are deleted together; null content
// gives an empty window. The result is returned hidden and has no parent, so the caller has to
// keep track of it.
QWidget* WindowManager::makeUtilityWindow(const QSize& contentSize, const QString& title, QWidget* content)
{
    auto* window = new QWidget(nullptr,
        Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint
            | Qt::WindowMaximizeButtonHint);
    window->setWindowTitle(title);
    window->resize(contentSize);
    auto* layout = new QGridLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content)
        layout->addWidget(content, 0, 0);
    if (QScreen* screen = mainScreen())
        window->move(centeredOrigin(screen->availableGeometry(), window->frameGeometry().size()));
    WindowCloseWatcher::install(window);
    return window;
}

void WindowManager::showContactsWindow()
{
    if (QWidget* window = m_contactsWindow) {
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    auto* factory = m_dependencies.factory.get();
    if (!factory)
        return;
    // The delegate is set before the model is moved into the view. It is null when no companion
    // window is open.
    auto contacts = factory->makeContactsViewModel();
    if (contacts)
        contacts->actionDelegate = mentorViewController();
    auto messages = factory->makeMessagesViewModel(10);
    QWidget* view = factory->makeContactsView(std::move(contacts), std::move(messages));
    QWidget* window = makeUtilityWindow({ 600, 600 }, QStringLiteral("Contacts"), view);
    window->show();
    window->raise();
    window->activateWindow();
    m_contactsWindow = window;
}

void WindowManager::showSettingsWindow()
{
    // windowWillClose has no branch for this window, so a settings window that was closed but
    // still exists is shown again as it was.
    if (QWidget* window = m_settingsWindow) {
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    auto* factory = m_dependencies.factory.get();
    QWidget* view = factory ? factory->makeSettingsView() : nullptr;
    QWidget* window = makeUtilityWindow({ 520, 440 }, QStringLiteral("Settings"), view);
    window->setObjectName(QStringLiteral("AppSettings"));
    window->show();
    window->raise();
    window->activateWindow();
    m_settingsWindow = window;
}

void WindowManager::showIncomingCall(
    const WebRTCSocketClient::User& from, IncomingCallController::ResolveCallHandler resolveCallHandler)
{
    if (m_incomingCall.controller) {
        IncomingCallPanel previous = std::move(m_incomingCall);
        m_incomingCall = {};
        if (previous.windowController && previous.windowController->window())
            previous.windowController->window()->close();
    }
    auto* factory = m_dependencies.factory.get();
    if (!factory)
        return;
    auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    auto windowController = factory->makeIncomingCallWindowController(window);
    // The bare window has no parent, so it is deleted by hand when no controller was made for it.
    if (!windowController) {
        delete window;
        return;
    }
    windowController->configureWindow();
    auto controller = factory->loadIncomingCallController(WindowFactory::incomingCallControllerNibName);
    if (!controller) {
        logger.logError("No incoming call panel to show");
        return;
    }
    controller->userInfo = from;
    controller->updateCallerViews();
    windowController->setContentViewController(controller.get());
    windowController->showWindow(this);
    controller->slideInWindow();
    controller->resolveCallHandler = std::move(resolveCallHandler);
    m_incomingCall.controller = own(std::move(controller));
    m_incomingCall.windowController = own(std::move(windowController));
}

void WindowManager::closeIncomingCallWindow(std::optional<IncomingCallController::Result> result)
{
    if (!m_incomingCall.controller)
        return;
    // Taken out first: a handler that closes the panel again must not resolve the call twice.
    IncomingCallPanel panel = std::move(m_incomingCall);
    m_incomingCall = {};
    // The local panel keeps the controller alive until this method ends and then only schedules
    // its deletion, so the handler may be started from the panel's own buttons.
    if (auto handler = panel.controller->resolveCallHandler)
        handler(result.value_or(IncomingCallController::Result::declinedByRemote));
    if (panel.windowController && panel.windowController->window())
        panel.windowController->window()->close();
}

void WindowManager::suggestDigitalTwinIfNeeded()
{
    const auto& services = m_dependencies.services;
    if (!services.currentUser)
        return;
    const auto user = services.currentUser();
    // A missing id and an empty one count alike: with no value or "" the suggestion goes ahead,
    // with "m1" it stops here.
    if (!user || (user->mentorId && !user->mentorId->isEmpty()))
        return;
    auto& defaults = m_dependencies.userDefaults ? *m_dependencies.userDefaults : platform::UserDefaults::standard();
    // A key that was not stored yet reads as false, so the first run passes.
    if (defaults.boolValue(hasSuggestedCreatingDigitalTwinKey).value_or(false))
        return;
    // Only a suggestion the user really saw counts as made.
    if (!services.showDigitalTwinWindow || !services.showDigitalTwinWindow())
        return;
    defaults.set(hasSuggestedCreatingDigitalTwinKey, true);
}

} // namespace kalvo
