#pragma once

#include "CancelToken.h"
#include "Logger.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <mutex>

namespace platform {

// Lets a started task run on by itself; nobody awaits it, so it handles its own errors.
inline void detach(QCoro::Task<> task)
{
    [[maybe_unused]] auto detached = std::move(task);
}

namespace detail {

// A QObject living on the calling thread, used to post work back to that thread.
QObject* threadContext();

// One suspended coroutine that several parties (a signal, a timer, a cancellation) race to
// resume. The first to call resume() wins; the coroutine continues on the thread it suspended on.
class ResumeSlot : public std::enable_shared_from_this<ResumeSlot> {
public:
    enum class Outcome { none, fired, cancelled, gone };

    explicit ResumeSlot(std::coroutine_handle<> handle);

    bool resume(Outcome outcome);
    Outcome outcome() const;

private:
    mutable std::mutex m_mutex;
    Outcome m_outcome = Outcome::none;
    std::coroutine_handle<> m_handle;
    QPointer<QObject> m_context;
};

} // namespace detail

// Awaitable pause that ends early, by throwing CancellationError, when `token` is cancelled.
class SleepAwaitable {
public:
    SleepAwaitable(std::chrono::milliseconds duration, CancelToken token);
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume();

private:
    std::chrono::milliseconds m_duration;
    CancelToken m_token;
    std::shared_ptr<detail::ResumeSlot> m_slot;
    std::shared_ptr<QTimer> m_timer;
    CancelToken::Registration m_registration;
};

inline SleepAwaitable sleepFor(std::chrono::milliseconds duration, CancelToken token = {})
{
    return SleepAwaitable(duration, std::move(token));
}

// Awaits one emission of `signal` from `sender`. Cancellation throws CancellationError; a
// sender destroyed first also ends the wait with CancellationError. The signal's arguments are
// not passed on: read the sender's state after the await.
template <class Sender, class Signal> class SignalAwaitable {
public:
    SignalAwaitable(Sender* sender, Signal signal, CancelToken token)
        : m_sender(sender)
        , m_signal(signal)
        , m_token(std::move(token))
    {
    }
    bool await_ready() const noexcept { return m_sender.isNull() || m_token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_slot = std::make_shared<detail::ResumeSlot>(handle);
        std::weak_ptr<detail::ResumeSlot> weak = m_slot;
        m_fired = QObject::connect(
            m_sender.data(), m_signal, detail::threadContext(),
            [weak](auto&&...) {
                if (auto slot = weak.lock())
                    slot->resume(detail::ResumeSlot::Outcome::fired);
            },
            Qt::SingleShotConnection);
        m_gone = QObject::connect(m_sender.data(), &QObject::destroyed, detail::threadContext(), [weak] {
            if (auto slot = weak.lock())
                slot->resume(detail::ResumeSlot::Outcome::gone);
        });
        m_registration = m_token.onCancel([slot = m_slot] { slot->resume(detail::ResumeSlot::Outcome::cancelled); });
    }
    void await_resume()
    {
        m_registration.reset();
        QObject::disconnect(m_fired);
        QObject::disconnect(m_gone);
        if (!m_slot) {
            m_token.checkCancelled();
            if (m_sender.isNull())
                throw CancellationError();
            return;
        }
        if (m_slot->outcome() != detail::ResumeSlot::Outcome::fired)
            throw CancellationError();
    }

private:
    QPointer<Sender> m_sender;
    Signal m_signal;
    CancelToken m_token;
    std::shared_ptr<detail::ResumeSlot> m_slot;
    QMetaObject::Connection m_fired;
    QMetaObject::Connection m_gone;
    CancelToken::Registration m_registration;
};

template <class Sender, class Signal>
SignalAwaitable<Sender, Signal> waitForSignal(Sender* sender, Signal signal, CancelToken token = {})
{
    return SignalAwaitable<Sender, Signal>(sender, signal, std::move(token));
}

// Owns one running task and its cancellation. Starting again cancels the previous task;
// destroying the handle cancels, so an owner's members are never touched by a task that
// re-checks its token after each await. Used on one thread.
class TaskHandle {
public:
    TaskHandle() = default;
    ~TaskHandle() { cancel(); }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    // `function(token, args...)` must return QCoro::Task<void>; it starts at once.
    template <class Function, class... Args> void start(Function&& function, Args&&... args)
    {
        cancel();
        m_token = CancelToken();
        m_running = std::make_shared<std::atomic<bool>>(true);
        drive(std::invoke(std::forward<Function>(function), m_token, std::forward<Args>(args)...), m_running);
    }

    void cancel()
    {
        if (m_running)
            m_token.cancel();
    }
    bool isRunning() const { return m_running && m_running->load(); }
    const CancelToken& token() const { return m_token; }

private:
    static QCoro::Task<> drive(QCoro::Task<> task, std::shared_ptr<std::atomic<bool>> running);

    CancelToken m_token;
    std::shared_ptr<std::atomic<bool>> m_running;
};

} // namespace platform
