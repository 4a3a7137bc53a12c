#pragma once

#include "Async.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace platform {

// One thread with its own event loop running submitted work in FIFO order. QObjects may live
// on it (timers, D-Bus calls). The label names the thread ("com.orbisk.SleepPreventionQueue").
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return m_label; }
    bool isCurrent() const;
    QObject* context() const { return m_context; }

    void runAsync(std::function<void()> work) const;

    // Runs `work` and waits for it; inline when already on this queue.
    template <class Work>
    auto runSync(Work&& work) const -> std::invoke_result_t<Work>
    {
        using R = std::invoke_result_t<Work>;
        if (isCurrent())
            return work();
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(m_context, std::forward<Work>(work), Qt::BlockingQueuedConnection);
        } else {
            std::optional<R> result;
            QMetaObject::invokeMethod(
                m_context, [&] { result.emplace(work()); }, Qt::BlockingQueuedConnection);
            return std::move(*result);
        }
    }

    // Awaitable: runs `work` on the queue and resumes the awaiting coroutine on its own thread
    // with the result (or the exception `work` threw).
    template <class Work>
    class RunAwaitable {
        using R = std::invoke_result_t<Work>;
        struct Box {
            std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value {};
            std::exception_ptr error;
        };

    public:
        RunAwaitable(const SerialQueue* queue, Work work)
            : m_queue(queue)
            , m_work(std::move(work))
            , m_box(std::make_shared<Box>())
        {
        }
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            auto slot = std::make_shared<detail::ResumeSlot>(handle);
            m_queue->runAsync([work = std::move(m_work), box = m_box, slot]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        box->value = true;
                    } else {
                        box->value.emplace(work());
                    }
                } catch (...) {
                    box->error = std::current_exception();
                }
                slot->resume(detail::ResumeSlot::Outcome::fired);
            });
        }
        R await_resume()
        {
            if (m_box->error)
                std::rethrow_exception(m_box->error);
            if constexpr (!std::is_void_v<R>)
                return std::move(*m_box->value);
        }

    private:
        const SerialQueue* m_queue;
        Work m_work;
        std::shared_ptr<Box> m_box;
    };

    template <class Work>
    RunAwaitable<std::decay_t<Work>> run(Work&& work) const
    {
        return RunAwaitable<std::decay_t<Work>>(this, std::forward<Work>(work));
    }

private:
    QString m_label;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};

} // namespace platform
