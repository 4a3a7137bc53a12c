/*
 * Keeps the machine awake by holding two things over D-Bus: a screen saver inhibition on the
 * session bus, known by a cookie, and a logind inhibitor lock on the system bus, known by a file
 * descriptor. enable() and disable() post to one queue, where the blocking calls run and the held
 * assertions and the enabled flag change in order. Quitting posts a release and waits for it.
 * Sleep, wake and screen saver signals are only logged.
 */
#include "SleepPreventionManager.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusReply>

namespace kalvo {

namespace {

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString screenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");
// Bounded so that a hung peer cannot stall the queue (or quitting) for long.
constexpr int callTimeoutMs = 5000;

QString applicationName()
{
    // Both services are told who is inhibiting; the bundle identifier stands in when the
    // application has no name.
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? platform::bundleIdentifier() : name;
}

// 0 for success, else the D-Bus error type (never 0 for a failure).
int resultCode(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return 0;
    const int type = int(QDBusError(reply).type());
    // An error whose type converts to 0 would read as success to the callers, hence -1.
    return type == 0 ? -1 : type;
}

} // namespace

SleepPreventionManager& SleepPreventionManager::shared()
{
    // Lives for the whole run, like the queue its work is on.
    static SleepPreventionManager* manager = new SleepPreventionManager();
    return *manager;
}

SleepPreventionManager::SleepPreventionManager(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : QObject(parent)
    , m_systemBus(std::move(systemBus))
    , m_sessionBus(std::move(sessionBus))
{
    registerObservers();
}

SleepPreventionManager::~SleepPreventionManager()
{
    // Observers go with this object; held assertions are not released here.
    m_systemBus.disconnect(logindService, logindPath, logindManager, QStringLiteral("PrepareForSleep"), this,
        SLOT(onPrepareForSleep(bool)));
    // Both calls repeat the arguments given to connect() in registerObservers(), by which Qt finds
    // the connection to drop.
    m_sessionBus.disconnect(screenSaverService, screenSaverPath, screenSaverInterface, QStringLiteral("ActiveChanged"),
        this, SLOT(onScreenSaverActiveChanged(bool)));
}

void SleepPreventionManager::registerObservers()
{
    // Without an application object at this point the release at quit is not hooked up, so the
    // manager has to be created after the application.
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this,
            [this] { handleWillTerminateNotification(QStringLiteral("aboutToQuit")); });
    }
    // SLOT() connections are matched by signature at run time: renaming the slot or changing its
    // bool parameter still compiles, but the signal no longer arrives.
    m_systemBus.connect(logindService, logindPath, logindManager, QStringLiteral("PrepareForSleep"), this,
        SLOT(onPrepareForSleep(bool)));
    m_sessionBus.connect(screenSaverService, screenSaverPath, screenSaverInterface, QStringLiteral("ActiveChanged"),
        this, SLOT(onScreenSaverActiveChanged(bool)));
}

void SleepPreventionManager::enable(const QString& reason)
{
    // The reason is captured by value because the caller's string may be gone when the task runs.
    // On return the work may still be pending.
    m_queue.post([this, reason] { enableOnQueue(reason); });
}

void SleepPreventionManager::disable()
{
    m_queue.post([this] { disableOnQueue(); });
}

void SleepPreventionManager::enableOnQueue(const QString& reason)
{
    // Enabling again while enabled changes nothing, so the reason given first stays in force.
    if (m_isEnabled)
        return;
    // What a partly failed attempt left behind is given back before trying again.
    releaseAssertions();

    auto inhibitScreen = QDBusMessage::createMethodCall(
        screenSaverService, screenSaverPath, screenSaverInterface, QStringLiteral("Inhibit"));
    inhibitScreen << applicationName() << reason;
    const QDBusMessage displayReply = m_sessionBus.call(inhibitScreen, QDBus::Block, callTimeoutMs);
    int displayResult = resultCode(displayReply);
    if (displayResult == 0) {
        // A reply that is not an error can still carry the wrong type. isValid() catches that, and
        // it counts as a failure because there is no cookie to give back later.
        QDBusReply<uint> cookie(displayReply);
        if (cookie.isValid())
            displaySleepAssertionID = cookie.value();
        else
            displayResult = int(QDBusError::InvalidSignature);
    }

    auto inhibitSystem
        = QDBusMessage::createMethodCall(logindService, logindPath, logindManager, QStringLiteral("Inhibit"));
    // One lock covers both idle handling and sleep. The "block" mode holds them off until the lock
    // is released, where "delay" would only postpone sleep for a short while.
    inhibitSystem << QStringLiteral("idle:sleep") << applicationName() << reason << QStringLiteral("block");
    const QDBusMessage systemReply = m_systemBus.call(inhibitSystem, QDBus::Block, callTimeoutMs);
    int systemResult = resultCode(systemReply);
    if (systemResult == 0) {
        QDBusReply<QDBusUnixFileDescriptor> lock(systemReply);
        // The stored copy keeps the descriptor open after the reply goes out of scope, and the
        // lock lasts as long as it is open.
        if (lock.isValid() && lock.value().isValid())
            systemSleepAssertionID = lock.value();
        else
            systemResult = int(QDBusError::InvalidSignature);
    }

    // Both halves have to succeed. If one fails, the other stays held while m_isEnabled is false,
    // until the next enable or disable releases it.
    if (displayResult != 0 || systemResult != 0) {
        m_logger.logDebug(QStringLiteral("⚠️ Failed to enable sleep prevention. Display: %1, System: %2")
                              .arg(displayResult)
                              .arg(systemResult));
        return;
    }
    m_isEnabled = true;
    m_logger.logDebug(QStringLiteral("✅ ☕️ Sleep prevention enabled."));
}

void SleepPreventionManager::disableOnQueue()
{
    // Done whatever the flag says, because a partly failed enable can hold one assertion with
    // m_isEnabled still false.
    releaseAssertions();
    if (m_isEnabled) {
        m_logger.logDebug(QStringLiteral("✅ 🛏️ Sleep prevention disabled."));
        m_isEnabled = false;
    }
}

void SleepPreventionManager::releaseAssertions()
{
    if (displaySleepAssertionID) {
        auto uninhibit = QDBusMessage::createMethodCall(
            screenSaverService, screenSaverPath, screenSaverInterface, QStringLiteral("UnInhibit"));
        uninhibit << *displaySleepAssertionID;
        m_sessionBus.call(uninhibit, QDBus::Block, callTimeoutMs);
        // The cookie is forgotten whatever the reply was, so it is not sent a second time.
        displaySleepAssertionID.reset();
    }
    // Closing the last copy of the descriptor ends the inhibitor lock.
    systemSleepAssertionID = QDBusUnixFileDescriptor();
}

void SleepPreventionManager::handleWillTerminateNotification(const QString& description)
{
    m_logger.logDebug(QStringLiteral("*** handleWillTerminateNotification: ") + description);
    // This only posts. The empty task below is queued behind it, so waiting for that task also
    // waits for the release and for work queued earlier; an enable still in progress adds its own
    // calls, each bounded by callTimeoutMs.
    disable();
    // The process may end as soon as this returns: let the release happen first.
    m_queue.runSync([] {});
}

void SleepPreventionManager::handleWillSleepNotification(const QString& description)
{
    m_logger.logDebug(QStringLiteral("*** handleWillSleepNotification: ") + description);
}

void SleepPreventionManager::handleDidWakeNotification(const QString& description)
{
    m_logger.logDebug(QStringLiteral("*** handleDidWakeNotification: ") + description);
}

void SleepPreventionManager::handleScreensDidSleepNotification(const QString& description)
{
    m_logger.logDebug(QStringLiteral("*** handleScreensDidSleepNotification: ") + description);
}

void SleepPreventionManager::handleScreensDidWakeNotification(const QString& description)
{
    m_logger.logDebug(QStringLiteral("*** handleScreensDidWakeNotification: ") + description);
}

void SleepPreventionManager::onPrepareForSleep(bool sleeping)
{
    const QString description = QStringLiteral("PrepareForSleep(%1)").arg(sleeping ? "true" : "false");
    // logind sends this signal with true before the machine goes to sleep and with false after it
    // has woken.
    if (sleeping)
        handleWillSleepNotification(description);
    else
        handleDidWakeNotification(description);
}

void SleepPreventionManager::onScreenSaverActiveChanged(bool active)
{
    const QString description = QStringLiteral("ActiveChanged(%1)").arg(active ? "true" : "false");
    // The screen saver starting is treated as the screens going to sleep, and its end as their
    // waking.
    if (active)
        handleScreensDidSleepNotification(description);
    else
        handleScreensDidWakeNotification(description);
}

} // namespace kalvo
