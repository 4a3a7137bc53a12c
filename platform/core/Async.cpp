/*
 * Brings a suspended coroutine back to its own thread exactly once, whoever wakes it first. A
 * sleep puts its handle in a slot shared by a timer and a cancel registration; the first to call
 * resume settles the outcome and posts the continuation to the suspending thread, which therefore
 * has to run a Qt event loop. await_resume then turns the outcome into a return or a
 * CancellationError.
 */
#include "Async.h"

#include <QThread>

namespace platform {

namespace detail {

QObject* threadContext()
{
    // One per thread, created on first use and destroyed with the thread's storage.
    thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
    return context.get();
}

ResumeSlot::ResumeSlot(std::coroutine_handle<> handle)
    : m_handle(handle)
    , m_context(threadContext())
{
}

bool ResumeSlot::resume(Outcome outcome)
{
    std::coroutine_handle<> handle;
    QPointer<QObject> context;
    {
        std::lock_guard lock(m_mutex);
        if (m_outcome != Outcome::none)
            return false;
        m_outcome = outcome;
        handle = m_handle;
        context = m_context;
    }
    if (!context)
        return false;
    // Queued even on the same thread, so the coroutine never continues inside the caller's stack.
    QMetaObject::invokeMethod(
        context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    return true;
}

ResumeSlot::Outcome ResumeSlot::outcome() const
{
    std::lock_guard lock(m_mutex);
    return m_outcome;
}

} // namespace detail

SleepAwaitable::SleepAwaitable(std::chrono::milliseconds duration, CancelToken token)
    : m_duration(duration)
    , m_token(std::move(token))
{
}

void SleepAwaitable::await_suspend(std::coroutine_handle<> handle)
{
    m_slot = std::make_shared<detail::ResumeSlot>(handle);
    m_timer = std::make_shared<QTimer>();
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<detail::ResumeSlot> weak = m_slot;
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [weak] {
        if (auto slot = weak.lock())
            slot->resume(detail::ResumeSlot::Outcome::fired);
    });
    m_timer->start(m_duration);
    m_registration = m_token.onCancel([slot = m_slot] { slot->resume(detail::ResumeSlot::Outcome::cancelled); });
}

void SleepAwaitable::await_resume()
{
    m_registration.reset();
    if (m_timer)
        m_timer->stop();
    m_timer.reset();
    // A cancel that arrives after the timer has won leaves the outcome at fired, so the sleep
    // returns normally.
    if (m_slot && m_slot->outcome() == detail::ResumeSlot::Outcome::fired)
        return;
    throw CancellationError();
}

QCoro::Task<> TaskHandle::drive(QCoro::Task<> task, std::shared_ptr<std::atomic<bool>> running)
{
    static const Logger logger("TaskHandle");
    try {
        co_await std::move(task);
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        logger.logError(QStringLiteral("Task ended with an unhandled error: %1").arg(QString::fromUtf8(error.what())));
    }
    // Reached after a cancellation or a std::exception too. The flag is shared because the handle
    // may be gone or restarted by now.
    running->store(false);
}

} // namespace platform
