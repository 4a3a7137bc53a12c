#pragma once

// A value handed to a coroutine on the main thread, from whichever thread produces it (through
// platform::postToMain).

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

namespace kalvo {

// Resolved once on the main thread; the awaiting coroutine resumes there.
template <class T> class MainCompletion {
public:
    void resolve(T value)
    {
        m_state->value = std::move(value);
        finish();
    }
    void fail(std::exception_ptr error)
    {
        m_state->error = error;
        finish();
    }
    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> handle) { m_state->waiter = handle; }
    T await_resume()
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return std::move(*m_state->value);
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool done = false;
    };
    void finish()
    {
        if (m_state->done)
            return;
        m_state->done = true;
        if (auto waiter = std::exchange(m_state->waiter, {}))
            waiter.resume();
    }
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace kalvo
