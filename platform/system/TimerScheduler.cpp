/*
 * Implements the scheduler on QTimer and the system clock. Each scheduled action gets its own
 * single-shot timer, owned through the returned handle, and needs a running event loop to fire.
 */
#include "TimerScheduler.h"

#include "platform/core/Async.h"

#include <QDateTime>
#include <QTimer>

namespace platform {

namespace {

class QtScheduledTimer final : public ScheduledTimer {
public:
    QtScheduledTimer(std::chrono::milliseconds delay, std::function<void()> action)
        : m_timer(new QTimer(detail::threadContext()))
    {
        m_timer->setSingleShot(true);
        // Qt's default coarse timers may be off by about 5 percent, which is 1.5 s on a 30 s
        // delay.
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [action = std::move(action)] { action(); });
        m_timer->start(delay);
    }
    // Deferred, because the handle may be dropped from within the action, while the timer is still
    // emitting its signal.
    ~QtScheduledTimer() override { m_timer->deleteLater(); }

    void cancel() override { m_timer->stop(); }
    bool isPending() const override { return m_timer->isActive(); }

private:
    QTimer* m_timer;
};

class QtTimerScheduler final : public TimerScheduler {
public:
    std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds delay, std::function<void()> action) override
    {
        return std::make_unique<QtScheduledTimer>(delay, std::move(action));
    }
    // Wall-clock time can jump when the system time is changed.
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

} // namespace

TimerScheduler& TimerScheduler::system()
{
    // Created on first use and shared by all callers; it holds no state.
    static QtTimerScheduler scheduler;
    return scheduler;
}

} // namespace platform
