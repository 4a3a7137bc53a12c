#include "DispatchQueue.h"

#include <atomic>

#include <pthread.h>

namespace platform {

namespace {
thread_local DispatchQueue* t_currentQueue = nullptr;
}

struct DispatchQueue::Task {
    std::function<void()> work;
    std::atomic<bool> claimed { false };
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    DispatchQueue* waiter = nullptr; // the queue blocked on this task, woken when it is done
};

DispatchQueue::DispatchQueue(std::string label)
    : m_label(std::move(label))
{
    m_thread = std::thread([this] { loop(); });
    pthread_setname_np(m_thread.native_handle(), m_label.substr(0, 15).c_str());
}

DispatchQueue::~DispatchQueue()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

bool DispatchQueue::isCurrent() const
{
    // By thread id: a copy of this code linked into another library has its own thread_local.
    return std::this_thread::get_id() == m_threadId.load();
}

DispatchQueue* DispatchQueue::current()
{
    return t_currentQueue;
}

void DispatchQueue::post(std::function<void()> work)
{
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    {
        std::lock_guard lock(m_lock);
        m_fifo.push_back(std::move(task));
    }
    m_wake.notify_all();
}

bool DispatchQueue::claimAndRun(const std::shared_ptr<Task>& task)
{
    if (task->claimed.exchange(true))
        return false;
    task->work();
    DispatchQueue* waiter;
    {
        std::lock_guard lock(task->doneLock);
        task->done = true;
        waiter = task->waiter;
    }
    task->doneSignal.notify_all();
    if (waiter) {
        // Take the waiter's lock so the notice cannot slip between its check and its wait.
        std::lock_guard lock(waiter->m_lock);
        waiter->m_wake.notify_all();
    }
    return true;
}

void DispatchQueue::runSync(const std::function<void()>& work)
{
    if (isCurrent()) {
        work();
        return;
    }
    auto task = std::make_shared<Task>();
    task->work = work;
    task->waiter = t_currentQueue;
    {
        std::lock_guard lock(m_lock);
        m_fifo.push_back(task);
        m_inbox.push_back(task);
    }
    m_wake.notify_all();
    waitFor(task);
}

void DispatchQueue::waitFor(const std::shared_ptr<Task>& task)
{
    DispatchQueue* self = t_currentQueue;
    if (!self) {
        std::unique_lock lock(task->doneLock);
        task->doneSignal.wait(lock, [&] { return task->done; });
        return;
    }
    // A queue thread: keep serving work handed back to it while it waits.
    std::unique_lock lock(self->m_lock);
    for (;;) {
        {
            std::lock_guard doneLock(task->doneLock);
            if (task->done)
                return;
        }
        if (!self->m_inbox.empty()) {
            auto handedBack = std::move(self->m_inbox.front());
            self->m_inbox.pop_front();
            lock.unlock();
            claimAndRun(handedBack);
            lock.lock();
            continue;
        }
        self->m_wake.wait(lock);
    }
}

void DispatchQueue::loop()
{
    t_currentQueue = this;
    m_threadId.store(std::this_thread::get_id());
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_fifo.empty()) {
            if (m_stopping)
                break;
            m_wake.wait(lock);
            continue;
        }
        auto task = std::move(m_fifo.front());
        m_fifo.pop_front();
        std::erase_if(m_inbox, [](const auto& t) { return t->claimed.load(); });
        lock.unlock();
        claimAndRun(task);
        task.reset();
        lock.lock();
    }
    t_currentQueue = nullptr;
}

} // namespace platform
