#pragma once

#include "platform/core/Logger.h"
#include "platform/core/SerialQueue.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <atomic>
#include <optional>

namespace kalvo {

// Keeps the display and the system awake while the user is in a conversation or a call: a
// logind "idle:sleep" inhibitor lock (held as its file descriptor) stands for the system
// assertion and an org.freedesktop.ScreenSaver inhibition for the display assertion. All
// assertion work runs, in call order, on the manager's own serial queue.
class SleepPreventionManager : public QObject {
    Q_OBJECT

public:
    static SleepPreventionManager& shared();

    // The buses are those of the machine unless tests point them at private ones.
    explicit SleepPreventionManager(QDBusConnection systemBus = QDBusConnection::systemBus(),
        QDBusConnection sessionBus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~SleepPreventionManager() override;

    // Both return at once; the work runs later on the queue. The reason names the assertions.
    void enable(const QString& reason);
    void disable();

    // Writing the flag from outside changes no assertion.
    bool isEnabled() const { return m_isEnabled.load(); }
    void setEnabled(bool enabled) { m_isEnabled = enabled; }

    const platform::SerialQueue& queue() const { return m_queue; }

    // Each logs its prefix and the event; termination also queues a disable.
    void handleWillTerminateNotification(const QString& description);
    void handleWillSleepNotification(const QString& description);
    void handleDidWakeNotification(const QString& description);
    void handleScreensDidSleepNotification(const QString& description);
    void handleScreensDidWakeNotification(const QString& description);

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);
    void onScreenSaverActiveChanged(bool active);

private:
    void enableOnQueue(const QString& reason);
    void disableOnQueue();
    void releaseAssertions();
    void registerObservers();

    QDBusConnection m_systemBus;
    QDBusConnection m_sessionBus;
    std::atomic<bool> m_isEnabled { false };
    // Queue only: the screen saver's cookie and the logind inhibitor lock.
    std::optional<uint32_t> displaySleepAssertionID;
    QDBusUnixFileDescriptor systemSleepAssertionID;
    platform::Logger m_logger { "SleepPreventionManager" };
    platform::SerialQueue m_queue { "com.orbisk.SleepPreventionQueue" };
};

} // namespace kalvo
