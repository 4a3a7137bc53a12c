/*
 * Hands out one shared executor behind a mutex, creating a serial queue on request if none is set.
 */
#include "BDMainQueue.h"

#include "platform/core/SerialQueue.h"

#include <mutex>

namespace {

struct MainQueueState {
    std::mutex lock;
    std::shared_ptr<platform::Executor> executor;
};

MainQueueState& state()
{
    static MainQueueState s;
    return s;
}

} // namespace

std::shared_ptr<platform::Executor> BDMainQueue()
{
    auto& s = state();
    std::lock_guard lock(s.lock);
    if (!s.executor)
        s.executor = std::make_shared<platform::SerialQueue>("BD main");
    return s.executor;
}

// Passing null makes the next BDMainQueue() call create a fresh serial queue.
void BDSetMainQueue(std::shared_ptr<platform::Executor> executor)
{
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.executor = std::move(executor);
}
