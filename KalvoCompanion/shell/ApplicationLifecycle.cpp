/*
 * Brings the ways the program can end into one sequence: ask the delegate, let it do its last
 * steps, quit. terminate() serves signals, the user's closing of the last window and outside
 * callers; it goes straight to finish(), drops the request, or holds it until
 * replyToApplicationShouldTerminate(). A quit that skips terminate() is caught through
 * aboutToQuit, and m_finished keeps the delegate's last steps from running twice.
 */
#include "ApplicationLifecycle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {

namespace {

// Written from the signal handler, read on the main thread.
int signalPipe[2] = { -1, -1 };

// Qt calls are not async-signal-safe but write() is, so the handler only sends a byte; the
// notifier set up in handleUnixSignals() acts on it from the event loop.
void onUnixSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

// An empty quit is replaced here, so finish() can call m_quit untested. The application object
// must already exist, or neither the aboutToQuit connection nor the event filter is set up.
ApplicationLifecycle::ApplicationLifecycle(std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_quit(quit ? std::move(quit) : std::function<void()>([] { QCoreApplication::quit(); }))
{
    // A quit that bypassed terminate() (another component calling quit()) still saves state.
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            // finish() sets this flag before it quits, so the aboutToQuit that follows does
            // nothing.
            if (m_finished)
                return;
            m_finished = true;
            if (m_delegate)
                m_delegate->applicationWillTerminate();
        });
    }
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Qt's own last-window signal cannot tell the user's close from the program's: watch
        // the close events instead.
        gui->installEventFilter(this);
    }
}

bool ApplicationLifecycle::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the application, the filter sees events for all its objects, so the widget test
    // must precede the cast. spontaneous() is true for a close from the window system and false
    // for one made by calling close().
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // Dialogs are answers, not the program's windows.
        if (widget->isWindow() && !qobject_cast<QDialog*>(widget) && event->spontaneous())
            userClosedWindow();
    }
    return QObject::eventFilter(watched, event);
}

void ApplicationLifecycle::userClosedWindow()
{
    // Decide on the next turn, once the close took effect (a window may refuse it).
    QTimer::singleShot(0, this, [this] {
        // One visible ordinary window is enough to keep the program running; hidden windows,
        // popups, tooltips, dialogs and the tray icon's helper window do not count.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            const auto type = widget->windowType();
            if (widget->isVisible() && type != Qt::Popup && type != Qt::ToolTip && !qobject_cast<QDialog*>(widget)
                && !widget->inherits("QSystemTrayIconSys"))
                return;
        }
        if (m_delegate && m_delegate->applicationShouldTerminateAfterLastWindowClosed())
            terminate();
    });
}

ApplicationLifecycle::~ApplicationLifecycle() = default;

void ApplicationLifecycle::setDelegate(ApplicationTerminationDelegate* delegate)
{
    // Not owned. With null, terminate() finishes without asking.
    m_delegate = delegate;
}

void ApplicationLifecycle::terminate()
{
    // A repeated request while an answer is pending, or after finishing, must not ask the delegate
    // again.
    if (isTerminating())
        return;
    if (!m_delegate) {
        finish();
        return;
    }
    switch (m_delegate->applicationShouldTerminate()) {
    case ApplicationTerminationDelegate::TerminateReply::terminateNow:
        finish();
        break;
    case ApplicationTerminationDelegate::TerminateReply::terminateLater:
        // Set only once the delegate has returned, so its deferred answer has to come after that;
        // replies without a pending request are ignored.
        m_awaitingReply = true;
        break;
    case ApplicationTerminationDelegate::TerminateReply::terminateCancel:
        break;
    }
}

void ApplicationLifecycle::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    if (!m_awaitingReply)
        return;
    // Cleared for a refusal too, so a later terminate() asks afresh.
    m_awaitingReply = false;
    if (shouldTerminate)
        finish();
}

namespace {
bool quitting = false; // main thread
} // namespace

bool ApplicationLifecycle::isQuitting()
{
    return quitting;
}

void ApplicationLifecycle::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_delegate)
        m_delegate->applicationWillTerminate();
    // Must be set before m_quit(), because windows closed during the quit consult isQuitting(). It
    // is still false while applicationWillTerminate() runs.
    quitting = true;
    m_quit();
}

void ApplicationLifecycle::handleUnixSignals()
{
    // The socket pair is process-wide, so a second call changes nothing.
    if (signalPipe[0] >= 0)
        return;
    // On failure no handlers are installed and the signals keep their previous action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
        terminate();
    });
    // Installed last, when the descriptor the handler writes to is valid. SA_RESTART lets
    // restartable system calls resume instead of failing with EINTR.
    struct sigaction action { };
    action.sa_handler = onUnixSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace kalvo
