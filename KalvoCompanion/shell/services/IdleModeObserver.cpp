/*
 * Counts down the configured idle time with a one-shot timer and publishes idle mode when it runs
 * out. start() registers the two hover observers and arms the timer; hovering cancels it and
 * leaves idle mode, and the end of hovering arms it again. Changes in the settings re-arm, start
 * or stop the countdown. Writes to the published value are queued, so they land after the calling
 * code has returned, and callbacks reach the observer through a QPointer that turns null when it
 * is destroyed.
 */
#include "IdleModeObserver.h"

#include <QPointer>

#include <cmath>

namespace kalvo {

namespace {

IdleSettings* g_sharedSettings = nullptr;

// Used when the program never handed its settings over: the first-run values.
class DefaultIdleSettings final : public IdleSettings {
public:
    double idleTime() const override { return 60; }
    bool idleTimerEnabled() const override { return true; }
    platform::Subscription subscribeIdleTime(std::function<void(double)>) override { return {}; }
    platform::Subscription subscribeIdleTimerEnabled(std::function<void(bool)>) override { return {}; }
};

std::chrono::milliseconds intervalFor(double seconds)
{
    // Zero, negative, NaN and infinite times give 0 ms. A time of 1.5 s gives 1500 ms, and the cap
    // of 1e9 s keeps the product at 1e12, well inside what llround can return.
    if (!std::isfinite(seconds) || seconds <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::llround(std::min(seconds, 1e9) * 1000));
}

} // namespace

void IdleModeObserver::setSharedSettings(IdleSettings* settings)
{
    g_sharedSettings = settings;
}

IdleModeObserver& IdleModeObserver::shared()
{
    // The settings are chosen on the first call and kept for the life of the instance, so a later
    // setSharedSettings() does not reach it.
    static IdleModeObserver* instance = [] {
        if (!g_sharedSettings) {
            static DefaultIdleSettings defaults;
            platform::Logger("IdleModeObserver").logFault(QStringLiteral("no settings given: using the defaults"));
            return new IdleModeObserver(defaults);
        }
        return new IdleModeObserver(*g_sharedSettings);
    }();
    return *instance;
}

IdleModeObserver::IdleModeObserver(IdleSettings& settings, platform::TimerScheduler& scheduler,
    platform::NotificationCenter& notificationCenter, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_scheduler(scheduler)
    , m_notificationCenter(notificationCenter)
{
    // The value current at subscription time arrives first; only later changes act.
    QPointer<IdleModeObserver> self(this);
    auto skipFirstTime = std::make_shared<bool>(true);
    m_observableSubscribers.push_back(m_settings.subscribeIdleTime([self, skipFirstTime](double) {
        // exchange clears the flag as it reads it: the first delivery is swallowed and later ones
        // pass.
        if (std::exchange(*skipFirstTime, false) || !self)
            return;
        // Read before invalidating, which drops the timer. A new idle time restarts the countdown
        // only where a timer was held, so a stopped observer stays stopped.
        const bool heldTimer = self->m_idleTimer != nullptr;
        self->invalidateIdleTimer();
        if (heldTimer)
            self->restartIdleTimer();
    }));
    auto skipFirstEnabled = std::make_shared<bool>(true);
    m_observableSubscribers.push_back(m_settings.subscribeIdleTimerEnabled([self, skipFirstEnabled](bool enabled) {
        if (std::exchange(*skipFirstEnabled, false) || !self)
            return;
        if (enabled)
            self->start();
        else
            self->stop();
    }));
}

IdleModeObserver::~IdleModeObserver() = default;

void IdleModeObserver::start()
{
    if (!m_settings.idleTimerEnabled())
        return;
    // Clearing first keeps the list at two entries when start() is called again, the number
    // isObservingHover() tests for.
    removeHoverRegistrations();
    QPointer<IdleModeObserver> self(this);
    m_hoverRegistrations.push_back(m_notificationCenter.addObserver(
        dynamicIslandDidStartHovering, [self](const platform::Notification& notification) {
            if (self)
                self->onDynamicIslandHovering(notification);
        }));
    m_hoverRegistrations.push_back(m_notificationCenter.addObserver(
        dynamicIslandDidEndHovering, [self](const platform::Notification& notification) {
            if (self)
                self->onDynamicIslandEndHovering(notification);
        }));
    restartIdleTimer();
}

void IdleModeObserver::stop()
{
    removeHoverRegistrations();
    invalidateIdleTimer();
}

void IdleModeObserver::restartIdleTimer()
{
    // Activity reported while the pointer is over the panel does not arm the timer;
    // onDynamicIslandEndHovering() clears the flag and then does so.
    if (!m_settings.idleTimerEnabled() || m_isDynamicIslandHovering)
        return;
    if (m_idleTimer)
        m_idleTimer->cancel();
    QPointer<IdleModeObserver> self(this);
    m_idleTimer = m_scheduler.schedule(intervalFor(m_settings.idleTime()), [self] {
        if (self)
            self->onIdleTimerFired();
    });
}

void IdleModeObserver::onIdleTimerFired()
{
    QPointer<IdleModeObserver> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            // The setting is read again when this queued call runs, so idle mode switched off
            // since the timer fired is not entered. setIdleModeActive() queues once more, so the
            // value changes two queued calls after the firing.
            if (self && self->m_settings.idleTimerEnabled())
                self->setIdleModeActive(true);
        },
        Qt::QueuedConnection);
    m_logger.logDebug(QStringLiteral("idle mode ON"));
}

void IdleModeObserver::stopIdleTimer(bool deactivatingIdleMode)
{
    invalidateIdleTimer();
    if (deactivatingIdleMode) {
        setIdleModeActive(false);
        m_logger.logDebug(QStringLiteral("idle mode OFF"));
    }
}

void IdleModeObserver::setIdleModeActive(bool active)
{
    QPointer<IdleModeObserver> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, active] {
            // Compared when the queued call runs, not when it was requested: two pending requests
            // for true publish once.
            if (self && self->isIdleModeActive.value() != active)
                self->isIdleModeActive.set(active);
        },
        Qt::QueuedConnection);
}

void IdleModeObserver::onDynamicIslandHovering(const platform::Notification&)
{
    m_isDynamicIslandHovering = true;
    invalidateIdleTimer();
    setIdleModeActive(false);
    m_logger.logDebug(QStringLiteral("idle mode OFF"));
}

void IdleModeObserver::onDynamicIslandEndHovering(const platform::Notification&)
{
    m_isDynamicIslandHovering = false;
    restartIdleTimer();
}

void IdleModeObserver::invalidateIdleTimer()
{
    if (m_idleTimer)
        m_idleTimer->cancel();
    m_idleTimer.reset();
}

void IdleModeObserver::removeHoverRegistrations()
{
    m_hoverRegistrations.clear();
}

} // namespace kalvo
