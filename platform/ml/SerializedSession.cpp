/*
 * Forwards calls to the wrapped session under one mutex, so runs, shape queries, sibling creation
 * and per-thread tasks take turns on it.
 */
#include "platform/ml/SerializedSession.h"

namespace platform::ml {

SerializedSession::SerializedSession(std::shared_ptr<InferenceSession> inner)
    : m_inner(std::move(inner))
{
}

Result<void> SerializedSession::run(std::span<const Tensor> in, std::span<Tensor> out)
{
    std::lock_guard lock(m_mutex);
    return m_inner->run(in, out);
}

Result<std::vector<std::vector<int64_t>>> SerializedSession::outputShapes(
    const std::vector<std::vector<int64_t>>& inputShapes)
{
    std::lock_guard lock(m_mutex);
    return m_inner->outputShapes(inputShapes);
}

Result<std::unique_ptr<InferenceSession>> SerializedSession::sibling(const SessionOptions& options)
{
    std::lock_guard lock(m_mutex);
    return m_inner->sibling(options);
}

void SerializedSession::onEachThread(const std::function<void(size_t index)>& task)
{
    std::lock_guard lock(m_mutex);
    // The task runs with the lock held and the mutex is not recursive, so it must not call this
    // session's run().
    m_inner->onEachThread(task);
}

} // namespace platform::ml
