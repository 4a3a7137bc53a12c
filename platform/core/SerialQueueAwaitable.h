#pragma once

#include "Async.h"
#include "SerialQueue.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace platform {

// Awaitable: runs `work` on a serial queue and resumes the awaiting coroutine on its own thread
// (through its Qt event loop) with the result, or the exception `work` threw.
template <class Work> class SerialQueueAwaitable {
    using R = std::invoke_result_t<Work&>;
    struct Box {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value {};
        std::exception_ptr error;
    };

public:
    SerialQueueAwaitable(const SerialQueue& queue, Work work)
        : m_queue(&queue)
        , m_work(std::move(work))
        , m_box(std::make_shared<Box>())
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto slot = std::make_shared<detail::ResumeSlot>(handle);
        m_queue->post([work = std::move(m_work), box = m_box, slot]() mutable {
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

// co_await runOn(queue, work): the work runs on the queue, the coroutine goes on where it was.
template <class Work> SerialQueueAwaitable<std::decay_t<Work>> runOn(const SerialQueue& queue, Work&& work)
{
    return SerialQueueAwaitable<std::decay_t<Work>>(queue, std::forward<Work>(work));
}

} // namespace platform
