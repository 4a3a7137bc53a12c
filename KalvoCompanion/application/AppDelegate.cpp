/*
 * Runs the program from launch to quit through hooks and service objects handed in at
 * construction. A successful login leads into a start-up coroutine that loads the user's data,
 * resumes downloads, swaps the login window for the main one and then delivers deep links held
 * until then; a failure there ends in an alert that terminates the program. Signing out closes the
 * windows and shows the login window again, so the same path can run more than once. Work that
 * outlives a call copies the services and holds the delegate through a QPointer, which is tested
 * before the delegate is used.
 */
#include "AppDelegate.h"

#include "KalvoCompanion/shell/AccountPage.h"
#include "platform/core/Async.h"
#include "platform/core/Logger.h"
#include "platform/core/MainThread.h"

#include <QApplication>
#include <QDialog>

#include <cstdio>

namespace kalvo {

namespace {

const platform::Logger& logger()
{
    // Built on first use, so it does not depend on the order in which statics are initialised.
    static const platform::Logger instance("AppDelegate");
    return instance;
}

AppDelegate* currentDelegate = nullptr;

} // namespace

AppDelegate* AppDelegate::current()
{
    return currentDelegate;
}

// The updater pointer is read from m_services, not from the parameter, which has been moved from
// by then. This relies on m_services being declared before updaterController in the class.
AppDelegate::AppDelegate(AppDelegateServices services, UserDefaultsHandler& userDefaultsHandler, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_userDefaultsHandler(userDefaultsHandler)
    , updaterController(m_services.updater)
{
    auto& hooks = m_services.application;
    // Fallbacks go in only where the caller left a hook empty. presentAlert and printLine are
    // later called without a check, so they must be set here; hooks such as terminate or openUrl
    // may stay empty and are tested at each use.
    if (!hooks.presentAlert)
        hooks.presentAlert = [](const Alert& alert, QWidget* window, bool force, std::function<void(int)> done) {
            alert.present(window, force, std::move(done));
        };
    if (!hooks.printLine)
        hooks.printLine = [](const QString& line) {
            std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
            // Flushed per line, because stdout is buffered when it goes to a pipe or a file and
            // the line would otherwise show up late.
            std::fflush(stdout);
        };
    if (updaterController)
        updaterController->startUpdater();
    currentDelegate = this;
}

AppDelegate::~AppDelegate()
{
    // Cleared only if it still points here: a delegate constructed later has already taken the
    // place and must keep it.
    if (currentDelegate == this)
        currentDelegate = nullptr;
}

void AppDelegate::applicationWillFinishLaunching()
{
    if (m_services.application.applyDarkAppearance)
        m_services.application.applyDarkAppearance();
    if (m_services.menu) {
        m_services.menu->configureStatusItem();
        m_services.menu->buildMenu();
    }
    // The menu item must have been set before this runs, since the connection is made only here.
    // With this as the context object, Qt drops the connection when the delegate is destroyed.
    if (checkForUpdatesMenuItem && updaterController) {
        auto* updater = updaterController;
        connect(checkForUpdatesMenuItem, &QAction::triggered, this, [updater] { updater->checkForUpdates(); });
    }
}

void AppDelegate::applicationDidFinishLaunching()
{
    m_services.windowManager->closeLoginWindowController();
    showLoginWindow();
}

void AppDelegate::showLoginWindow()
{
    QPointer<AppDelegate> self(this);
    m_services.loginController->showLoginWindow(true, [self](bool success) {
        if (self)
            self->loginDidComplete(success);
    });
}

void AppDelegate::loginDidComplete(bool success)
{
    if (!success) {
        m_services.windowManager->closeVeyraWindowController();
        return;
    }
    // Runs on its own; it holds the delegate weakly.
    finishStartUp();
}

// The local copy of the services keeps the calls after each co_await valid even if the delegate
// has been destroyed meanwhile; only members of the delegate itself need the check on self.
QCoro::Task<> AppDelegate::finishStartUp()
{
    QPointer<AppDelegate> self(this);
    const AppDelegateServices services = m_services;
    try {
        co_await services.mentorAPIManager->start();
        if (self)
            co_await services.mentorAPIManager->fetchCurrentUser();
    } catch (...) {
        // Alerts run their own loop: show them from the main loop, not inside this coroutine.
        auto error = std::current_exception();
        platform::postToMain([self, error] {
            if (self)
                self->handleStartUpFailure(error);
        });
        co_return;
    }

    // A download already under way is left alone, which matters when a second login in the same
    // run comes through here again.
    if (services.downloadManager->state() == MentorDownloadManagerInterface::State::idle)
        services.downloadManager->startNextDownload();
    services.windowManager->closeLoginWindowController();
    services.windowManager->showMentorWindow();
    services.windowManager->suggestDigitalTwinIfNeeded();

    if (!self || !self->delayedDeepLinks)
        co_return;
    // Moved out and reset before the co_await, so links that arrive during the wait are not wiped
    // afterwards and these are delivered only once.
    auto links = std::move(*self->delayedDeepLinks);
    self->delayedDeepLinks.reset();
    try {
        co_await services.mentorAPIManager->handleDeepLinks(std::move(links));
    } catch (...) {
        // Held links that fail are dropped without a word.
    }
}

void AppDelegate::handleStartUpFailure(std::exception_ptr error)
{
    Alert alert;
    alert.buttons = { QStringLiteral("OK") };
    // Rethrowing is the way to get at the type inside an exception_ptr. The handlers go from the
    // most specific to the catch-all, so some text is set whatever was thrown.
    try {
        std::rethrow_exception(error);
    } catch (const platform::ErrorException& failure) {
        const auto& value = failure.error();
        if (value.domain == QLatin1String(kCloudKitManagerFailureDomain)
            && value.code == kCloudKitManagerFailureSecretValues) {
            alert.messageText = QStringLiteral(
                "Failed to retrieve data, please check your internet connection and restart the application");
        } else {
            alert.messageText = value.message.isEmpty() ? value.description() : value.message;
        }
    } catch (const std::exception& failure) {
        alert.messageText = QString::fromUtf8(failure.what());
    } catch (...) {
        alert.messageText = QStringLiteral("An unknown error occurred.");
    }
    logger().logError(QStringLiteral("Start-up failed: ") + alert.messageText);
    // Copied out so that the alert's callback needs no delegate. The response is ignored: however
    // the alert is answered, the program ends.
    auto terminate = m_services.application.terminate;
    presentAlert(alert, nullptr, [terminate](int) {
        if (terminate)
            terminate();
    });
}

// All or nothing: if the second of three links is refused, the first is discarded, the third is
// not parsed and the result is empty.
std::vector<DeeplinkParser> AppDelegate::parseBatch(const QStringList& urls)
{
    std::vector<DeeplinkParser> links;
    for (const auto& url : urls) {
        auto parsed = DeeplinkParser::parse(url);
        if (!parsed) {
            logger().logError(QStringLiteral("Refused deep link: ") + toString(parsed.error()));
            return {};
        }
        links.push_back(std::move(parsed.value()));
    }
    return links;
}

void AppDelegate::openURLs(const QStringList& urls)
{
    auto links = parseBatch(urls);
    if (m_services.loginController->isSignedIn()) {
        handleLiveDeepLinks(m_services, std::move(links));
        return;
    }
    logger().logInfo(QStringLiteral("Deep links held until sign-in: %1").arg(links.size()));
    delayedDeepLinks = std::move(links);
}

// Static, with its arguments taken by value, so the coroutine frame owns all it uses and may
// outlive both the caller and the delegate.
QCoro::Task<> AppDelegate::handleLiveDeepLinks(AppDelegateServices services, std::vector<DeeplinkParser> links)
{
    try {
        co_await services.mentorAPIManager->handleDeepLinks(std::move(links));
    } catch (...) {
        services.application.printLine(QStringLiteral("Failed to add mentor"));
    }
}

// The answer is given in two steps: terminateLater now, and the real reply from the coroutine. Its
// short sleep lets this function return first, so the reply does not arrive before the caller
// knows to wait for it.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    replyAfterPause(m_services.application.replyToApplicationShouldTerminate, m_services.application.endCallBeforeQuit);
    return TerminateReply::terminateLater;
}

QCoro::Task<> AppDelegate::replyAfterPause(
    std::function<void(bool)> reply, std::function<QCoro::Task<>()> endCallBeforeQuit)
{
    co_await platform::sleepFor(std::chrono::milliseconds(1));
    // A call still running is ended before the reply, because the reply lets the termination go
    // ahead.
    if (endCallBeforeQuit) {
        auto ending = endCallBeforeQuit();
        co_await std::move(ending);
    }
    if (reply)
        reply(true);
}

void AppDelegate::applicationWillTerminate()
{
    if (auto failure = m_services.mentorAPIManager->saveCachedMentors())
        logger().logError(QStringLiteral("Saving the companions failed: ") + failure->description());
    // Stopped before the queue is read, so that what is saved is the state after the stop.
    m_services.downloadManager->stopCurrentDownload();
    try {
        const auto queue = platform::json::dumpBytes(m_services.downloadManager->queue());
        m_userDefaultsHandler.mentorsDownloadQueue.setWrappedValue(queue);
    } catch (const std::exception& error) {
        // Caught here so that a queue that cannot be serialised costs only the queue and does not
        // break off the termination.
        logger().logError(QStringLiteral("The download queue was not saved: ") + QString::fromUtf8(error.what()));
    }
}

void AppDelegate::signOut()
{
    // The confirmation takes the place of a dialog still open (the upload's file chooser): two
    // modal dialogs over her would stack as the window manager pleases, and the one cancelled
    // first could take the other with it.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        // Hidden dialogs and non-modal ones stay as they are. reject() closes a dialog as a cancel
        // would, so its owner sees an ordinary cancellation.
        if (dialog && dialog->isVisible() && dialog->windowModality() != Qt::NonModal)
            dialog->reject();
    }
    Alert alert;
    alert.messageText = QStringLiteral("Are you sure you want to Sign Out?");
    // The order counts: Sign Out is the second button, and the callback below acts only on
    // alertSecondButtonReturn.
    alert.buttons = { QStringLiteral("Cancel"), QStringLiteral("Sign Out") };
    alert.hasDestructiveAction = true;

    // The alert's parent is the first mentor window, else the first window listed, else null when
    // there are none.
    QWidget* window = nullptr;
    const auto windows = m_services.application.windows ? m_services.application.windows() : QList<QWidget*> {};
    for (auto* candidate : windows) {
        if (m_services.application.isMentorWindow && m_services.application.isMentorWindow(candidate)) {
            window = candidate;
            break;
        }
    }
    if (!window && !windows.isEmpty())
        window = windows.first();

    QPointer<AppDelegate> self(this);
    presentAlert(alert, window, [self](int response) {
        if (response == alertSecondButtonReturn && self)
            self->performSignOut();
    });
}

void AppDelegate::presentAlert(const Alert& alert, QWidget* window, std::function<void(int)> completion) const
{
    m_services.application.presentAlert(alert, window, true, std::move(completion));
}

void AppDelegate::performSignOut()
{
    QPointer<AppDelegate> self(this);
    const AppDelegateServices services = m_services;
    // Three steps follow one another: the identity signs out, the login controller completes it
    // with the resulting error, and the windows change only if it reports signedOut. A failure is
    // printed in either case.
    services.identity->signOut([self, services](std::optional<platform::Error> error) {
        services.loginController->completeSignOut(
            std::move(error), [self, services](bool signedOut, std::optional<platform::Error> failure) {
                if (failure)
                    services.application.printLine(failure->description());
                if (!signedOut)
                    return;
                // Posted, so the windows are closed from the main loop and not from within the
                // login controller's callback.
                platform::postToMain([self, services] {
                    services.windowManager->closeAllWindows();
                    if (!self)
                        return;
                    services.windowManager->closeLoginWindowController();
                    self->showLoginWindow();
                });
            });
    });
}

void AppDelegate::viewAccount()
{
    if (!m_services.application.openUrl || !m_services.application.webPageURL)
        return;
    // Only web pages go to the browser, never a local file or another program's scheme.
    openAccountPage(m_services.application.webPageURL(QStringLiteral("myProfile")), m_services.application.openUrl);
}

void AppDelegate::openSettings()
{
    m_services.windowManager->showSettingsWindow();
}

void AppDelegate::menuNeedsUpdate(QMenu* menu)
{
    if (menu && menu->objectName() == QLatin1String("AccountMenu"))
        m_services.loginController->updateAccountMenuItems(menu);
}

bool AppDelegate::validateMenuItem(QAction* item) const
{
    if (!signOutMenuItem || item != signOutMenuItem)
        return true;
    // Asks the provider for its activity at the moment of the call, while bind() keeps the item's
    // enabled state current through the subscription.
    return !dataProvider || dataProvider->activity() == MentorViewController::Activity::idle;
}

bool AppDelegate::validateUserInterfaceItem(QAction* item) const
{
    // An item the login controller gives no answer for counts as valid.
    return m_services.loginController->validateAccountMenuItem(item).value_or(true);
}

void AppDelegate::bind(std::shared_ptr<CompanionMenuDataProvider> provider)
{
    // Each companion window made brings its own provider: only the newest one drives the menu.
    cancellables.clear();
    // Disabled until the new provider reports idle, so the state left by the previous one does not
    // linger. With a null provider it stays disabled.
    if (signOutMenuItem)
        signOutMenuItem->setEnabled(false);
    dataProvider = std::move(provider);
    if (!dataProvider)
        return;
    QPointer<AppDelegate> self(this);
    cancellables.push_back(dataProvider->subscribeActivity([self](MentorViewController::Activity activity) {
        if (self && self->signOutMenuItem)
            self->signOutMenuItem->setEnabled(activity == MentorViewController::Activity::idle);
    }));
}

} // namespace kalvo
