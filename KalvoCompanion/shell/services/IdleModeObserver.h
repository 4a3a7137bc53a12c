#pragma once

#include "IdleSettings.h"
#include "platform/core/Logger.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Published.h"
#include "platform/system/TimerScheduler.h"

#include <QObject>

#include <memory>
#include <vector>

namespace kalvo {

// Decides when the application is idle: a one-shot timer of the settings' idle time, restarted
// by activity, turns `isIdleModeActive` on when it runs out. The pointer over the notch panel
// suspends the countdown and leaves idle mode. Main thread.
class IdleModeObserver : public QObject {
    Q_OBJECT

public:
    static inline const QString dynamicIslandDidStartHovering = QStringLiteral("DynamicIslandDidStartHovering");
    static inline const QString dynamicIslandDidEndHovering = QStringLiteral("DynamicIslandDidEndHovering");

    // The settings the shared instance follows; set once at start, before the first shared().
    static void setSharedSettings(IdleSettings* settings);
    static IdleModeObserver& shared();

    explicit IdleModeObserver(IdleSettings& settings,
        platform::TimerScheduler& scheduler = platform::TimerScheduler::system(),
        platform::NotificationCenter& notificationCenter = platform::NotificationCenter::defaultCenter(),
        QObject* parent = nullptr);
    ~IdleModeObserver() override;

    void start();
    void stop();
    void restartIdleTimer();
    void stopIdleTimer(bool deactivatingIdleMode);
    // Takes effect later on the main thread, and only when the value differs.
    void setIdleModeActive(bool active);

    platform::Published<bool> isIdleModeActive { false };

    void onDynamicIslandHovering(const platform::Notification& notification);
    void onDynamicIslandEndHovering(const platform::Notification& notification);

    bool isDynamicIslandHovering() const { return m_isDynamicIslandHovering; }
    bool hasIdleTimer() const { return m_idleTimer != nullptr; }
    bool isIdleTimerPending() const { return m_idleTimer && m_idleTimer->isPending(); }
    bool isObservingHover() const { return m_hoverRegistrations.size() == 2; }

private:
    void invalidateIdleTimer();
    void onIdleTimerFired();
    void removeHoverRegistrations();

    platform::Logger m_logger { "IdleModeObserver" };
    IdleSettings& m_settings;
    platform::TimerScheduler& m_scheduler;
    platform::NotificationCenter& m_notificationCenter;
    // Kept after it fires: a fired timer still counts as held when the idle time changes.
    std::unique_ptr<platform::ScheduledTimer> m_idleTimer;
    bool m_isDynamicIslandHovering = false;
    std::vector<platform::Subscription> m_hoverRegistrations;
    std::vector<platform::Subscription> m_observableSubscribers;
};

} // namespace kalvo
