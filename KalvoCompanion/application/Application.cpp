#include "Application.h"

#include "AppDelegate.h"
#include "KalvoCompanion/shell/ApplicationLifecycle.h"
#include "KalvoCompanion/shell/BuildInfo.h"
#include "KalvoCompanion/shell/DarkAppearance.h"
#include "KalvoCompanion/shell/DesktopEntryInstaller.h"
#include "KalvoCompanion/shell/InstanceChannel.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "MainMenu.h"
#include "platform/core/Logger.h"
#include "platform/ondemand/OnDemandLibraries.h"
#include "platform/ui/WindowStacking.h"

#include <QApplication>
#include <QDesktopServices>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstdlib>

namespace kalvo {

QStringList linkArguments(int argc, char** argv)
{
    QStringList links;
    for (int i = 1; i < argc; ++i) {
        const auto argument = QString::fromLocal8Bit(argv[i]);
        // Qt's platform option takes the next argument as its value (the program adds it itself).
        if (argument == QLatin1String("-platform")) {
            ++i;
            continue;
        }
        if (!argument.isEmpty() && !argument.startsWith(QLatin1Char('-')))
            links.append(argument);
    }
    return links;
}

namespace {

// How long after the start the desktop is told that links come here (see runEventLoop).
constexpr std::chrono::seconds desktopRegistrationDelay { 3 };

// How long after the start the libraries loaded on demand are loaded, ahead of their first use.
constexpr std::chrono::seconds onDemandLibrariesDelay { 1 };

// The program's collaborators live from here until the event loop has ended; the application
// object outlives them.
int runEventLoop(const QStringList& links, ProgramCompositionMaker makeComposition)
{
    InstanceChannel channel;
    channel.listen();

    ApplicationLifecycle lifecycle;
    lifecycle.handleUnixSignals();
    AppDelegateServices services;
    services.application.terminate = [&lifecycle] { lifecycle.terminate(); };
    services.application.replyToApplicationShouldTerminate
        = [&lifecycle](bool reply) { lifecycle.replyToApplicationShouldTerminate(reply); };
    services.application.windows = [] {
        QList<QWidget*> windows;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->isWindow())
                windows.append(widget);
        }
        return windows;
    };
    services.application.isMentorWindow = [](QWidget* window) { return window->inherits("kalvo::MentorWindow"); };
    services.application.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    services.application.applyDarkAppearance = applyDarkAppearance;

    std::unique_ptr<ProgramComposition> composition = makeComposition ? makeComposition() : nullptr;
    if (!composition) {
        platform::Logger("Application").logFault(QStringLiteral("The program has no collaborators to run with"));
        return EXIT_FAILURE;
    }
    composition->compose(services);

    LoginControllerInterface* login = services.loginController;
    AppDelegate delegate(std::move(services), UserDefaultsHandler::shared());
    lifecycle.setDelegate(&delegate);
    MainMenu mainMenu(
        delegate, [login] { return login && login->isSignedIn(); }, [&lifecycle] { lifecycle.terminate(); });
    mainMenu.installInWindows();
    QObject::connect(&channel, &InstanceChannel::urlsReceived, &delegate, &AppDelegate::openURLs);

    delegate.applicationWillFinishLaunching();
    if (QMenu* tray = delegate.statusMenu(); tray && !tray->actions().isEmpty())
        mainMenu.addTo(tray, tray->actions().last());
    QTimer::singleShot(0, &delegate, [&delegate, links] {
        delegate.applicationDidFinishLaunching();
        if (!links.isEmpty())
            delegate.openURLs(links);
    });
    // The desktop learns that links come here once the program is up: writing the entry and
    // starting xdg-mime (a shell script that starts a dozen processes more) need not hold back the
    // tray icon and the sign-in window, nor take the cores they start on.
    QTimer::singleShot(desktopRegistrationDelay, &channel, [] {
        if (DesktopEntryInstaller::install(QCoreApplication::applicationFilePath()))
            DesktopEntryInstaller::registerDefaultHandler();
    });
    // The media, inference, camera, call, document and TLS libraries are no part of the start (see
    // OnDemandLibraries.h). Loaded on a worker once the first window is up, they are ready before
    // the user has signed in and anything plays.
    QTimer::singleShot(onDemandLibrariesDelay, &channel, [] {
        QThreadPool::globalInstance()->start([] {
            platform::loadFFmpegLibraries();
            platform::loadInferenceLibraries();
            platform::loadDocumentLibraries();
            platform::loadCameraLibraries();
            platform::loadCallLibraries();
            platform::loadTlsLibraries();
        });
    });
    return QApplication::exec();
}

// What the teardown left posted to the main thread (the releases of GL resources among it) runs
// while the application still exists: once it is being destroyed, other threads' queued calls
// are no longer delivered, and a release that waits on its GL thread would wait forever.
void runWorkLeftForTheMainThread()
{
    // A pass for what is posted now, and one each for what that work posts in turn.
    for (int pass = 0; pass < 3; ++pass) {
        // Background work that hands its result to the main thread finishes first.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace

int runApplication(int argc, char** argv, ProgramCompositionMaker makeComposition)
{
    platform::setBundleIdentifier(QString::fromLatin1(kBundleIdentifier));

    // A later start only hands its links over.
    const QStringList links = linkArguments(argc, argv);
    if (InstanceChannel::forwardToRunningInstance(links))
        return 0;

    // No OpenGL here: the web engine's shared context is made when a web window first loads
    // (bringing up Mesa would hold back the tray icon).
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvo Companion"));
    // The version and build the settings show, written at build time.
    QApplication::setApplicationVersion(BuildInfo::version());
    application.setProperty("buildVersion", BuildInfo::build());
    QApplication::setOrganizationDomain(QStringLiteral("orbisk.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.orbisk.KalvoCompanion"));
    // The delegate decides what closing the last window means.
    QApplication::setQuitOnLastWindowClosed(false);
    // What opens while the companion floats opens over her, not underneath.
    platform::WindowStacking::install();

    const int result = runEventLoop(links, std::move(makeComposition));
    runWorkLeftForTheMainThread();
    return result;
}

} // namespace kalvo
