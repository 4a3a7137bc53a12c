#pragma once

#include "Async.h"
#include "CancelToken.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// An unbounded asynchronous stream. Any number of producers on any thread call send() and
// finish(); one consumer awaits next() and is resumed on its own thread. Items sent before
// finish() are delivered first; then next() gives the error (once, if any) and std::nullopt
// from then on. Copies share one stream.
template <class T> class Channel {
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        bool finished = false;
        std::exception_ptr error;
        std::shared_ptr<detail::ResumeSlot> waiter;
        std::function<void()> onTermination;
    };

public:
    class NextAwaitable {
    public:
        NextAwaitable(std::shared_ptr<State> state, CancelToken token)
            : m_state(std::move(state))
            , m_token(std::move(token))
        {
        }
        bool await_ready() const
        {
            if (m_token.isCancelled())
                return true;
            std::lock_guard lock(m_state->mutex);
            return !m_state->items.empty() || m_state->finished;
        }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->items.empty() || m_state->finished)
                    return false;
                m_slot = std::make_shared<detail::ResumeSlot>(handle);
                m_state->waiter = m_slot;
            }
            m_registration
                = m_token.onCancel([slot = m_slot] { slot->resume(detail::ResumeSlot::Outcome::cancelled); });
            return true;
        }
        std::optional<T> await_resume()
        {
            m_registration.reset();
            std::lock_guard lock(m_state->mutex);
            if (m_slot && m_state->waiter == m_slot)
                m_state->waiter.reset();
            if (m_token.isCancelled())
                return std::nullopt;
            if (!m_state->items.empty()) {
                T item = std::move(m_state->items.front());
                m_state->items.pop_front();
                return item;
            }
            if (m_state->error)
                std::rethrow_exception(std::exchange(m_state->error, nullptr));
            return std::nullopt;
        }

    private:
        std::shared_ptr<State> m_state;
        CancelToken m_token;
        std::shared_ptr<detail::ResumeSlot> m_slot;
        CancelToken::Registration m_registration;
    };

    Channel()
        : m_state(std::make_shared<State>())
    {
    }

    // Returns false (and drops the item) once the stream has finished.
    bool send(T item) const
    {
        std::shared_ptr<detail::ResumeSlot> waiter;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->finished)
                return false;
            m_state->items.push_back(std::move(item));
            waiter = std::move(m_state->waiter);
        }
        if (waiter)
            waiter->resume(detail::ResumeSlot::Outcome::fired);
        return true;
    }

    void finish() const { finishWith(nullptr); }
    void finish(std::exception_ptr error) const { finishWith(std::move(error)); }
    template <class E> void finishWithError(E error) const { finishWith(std::make_exception_ptr(std::move(error))); }

    bool isFinished() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->finished;
    }

    // Called once, on the finishing thread, when the stream finishes.
    void setOnTermination(std::function<void()> callback) const
    {
        std::lock_guard lock(m_state->mutex);
        m_state->onTermination = std::move(callback);
    }

    // The next item; std::nullopt at the end or when `token` is cancelled; throws the error
    // the stream finished with.
    NextAwaitable next(CancelToken token = {}) const { return NextAwaitable(m_state, std::move(token)); }

    // The next item without waiting, if one is buffered.
    std::optional<T> tryNext() const
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->items.empty())
            return std::nullopt;
        T item = std::move(m_state->items.front());
        m_state->items.pop_front();
        return item;
    }

private:
    void finishWith(std::exception_ptr error) const
    {
        std::shared_ptr<detail::ResumeSlot> waiter;
        std::function<void()> onTermination;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->finished)
                return;
            m_state->finished = true;
            m_state->error = std::move(error);
            waiter = std::move(m_state->waiter);
            onTermination = std::move(m_state->onTermination);
        }
        if (waiter)
            waiter->resume(detail::ResumeSlot::Outcome::fired);
        if (onTermination)
            onTermination();
    }

    std::shared_ptr<State> m_state;
};

} // namespace platform
