/*
 * Lets one thread signal cancellation to others through a mutex-guarded state that token copies
 * share. Callbacks wait in a map under increasing ids until cancel takes them out and runs them. A
 * registration holds the state weakly, so it neither keeps it alive nor needs it to exist when
 * dropped.
 */
#include "CancelToken.h"

#include <vector>

namespace platform {

CancelToken::Registration::Registration(std::shared_ptr<State> state, uint64_t id)
    : m_state(std::move(state))
    , m_id(id)
{
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0))
{
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancelToken::Registration::~Registration()
{
    reset();
}

void CancelToken::Registration::reset()
{
    if (auto state = m_state.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}

CancelToken::CancelToken()
    : m_state(std::make_shared<Registration::State>())
{
}

bool CancelToken::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancelToken::cancel() const
{
    std::map<uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        // Set under the same lock as the swap, so a concurrent onCancel either gets into the taken
        // map or sees the flag and runs its callback itself.
        m_state->cancelled = true;
        callbacks.swap(m_state->callbacks);
    }
    // Run unlocked, because a callback may query the token or reset a registration, which locks
    // this mutex again.
    for (auto& [id, callback] : callbacks)
        callback();
}

void CancelToken::checkCancelled() const
{
    if (isCancelled())
        throw CancellationError();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            const auto id = m_state->nextId++;
            m_state->callbacks.emplace(id, std::move(callback));
            return Registration(m_state, id);
        }
    }
    callback();
    return Registration();
}

} // namespace platform
