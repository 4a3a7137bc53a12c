#include "_ZVKWorkerPool.h"

#include "platform/core/SerialQueue.h"

#include <atomic>
#include <memory>

namespace {

struct Pool {
    platform::SerialQueue first { "ZVKWorker1" };
    platform::SerialQueue second { "ZVKWorker2" };
    std::atomic<unsigned> next { 0 };
};

Pool& pool()
{
    static Pool shared;
    return shared;
}

} // namespace

void _ZVKWorkerPool::post(std::function<void()> work)
{
    Pool& p = pool();
    // Alternating keeps one long archive from holding back every other job.
    if (p.next.fetch_add(1, std::memory_order_relaxed) % 2 == 0)
        p.first.post(std::move(work));
    else
        p.second.post(std::move(work));
}
