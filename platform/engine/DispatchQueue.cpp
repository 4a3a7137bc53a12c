/*
 * Runs closures one after another on a dedicated thread and lets other threads wait for one of
 * them to finish. Posted work goes into the state's fifo; a synchronous call puts one task into
 * both the fifo and the inbox, from which the target thread can take it even while it is itself
 * blocked in waitFor. The queue object and its thread share the state, and one condition variable
 * there announces new work, stopping and finished tasks.
 */
#include "DispatchQueue.h"

#include <atomic>

#include <pthread.h>

namespace platform {

namespace {
thread_local DispatchQueue* t_currentQueue = nullptr;
}

thread_local std::shared_ptr<DispatchQueue::State> DispatchQueue::t_state;

struct DispatchQueue::Task {
    std::function<void()> work;
    // Decides which of the two lists gets to run the task; whoever comes second finds it set and
    // leaves the work alone.
    std::atomic<bool> claimed { false };
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    std::shared_ptr<State> waiter; // the queue blocked on this task, woken when it is done
};

DispatchQueue::DispatchQueue(std::string label)
    : m_label(std::move(label))
    , m_state(std::make_shared<State>())
{
    m_thread = std::thread([state = m_state, this] { loop(state, this); });
    // Linux refuses thread names longer than 15 characters, so the label is cut.
    pthread_setname_np(m_thread.native_handle(), m_label.substr(0, 15).c_str());
}

DispatchQueue::~DispatchQueue()
{
    {
        // Set under the lock, or the loop could read false and go to sleep just after the notice.
        std::lock_guard lock(m_state->lock);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The loop holds the state itself; from here on its thread belongs to no queue object.
        t_currentQueue = nullptr;
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

bool DispatchQueue::isCurrent() const
{
    // By thread id: a copy of this code linked into another library has its own thread_local.
    return std::this_thread::get_id() == m_state->threadId.load();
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
        std::lock_guard lock(m_state->lock);
        m_state->fifo.push_back(std::move(task));
    }
    m_state->wake.notify_all();
}

bool DispatchQueue::claimAndRun(const std::shared_ptr<Task>& task)
{
    if (task->claimed.exchange(true))
        return false;
    task->work();
    // The waiter is copied out and doneLock released before the waiter's lock is taken, because
    // waitFor takes the two in the opposite order.
    std::shared_ptr<State> waiter;
    {
        std::lock_guard lock(task->doneLock);
        task->done = true;
        waiter = task->waiter;
    }
    task->doneSignal.notify_all();
    if (waiter) {
        // Take the waiter's lock so the notice cannot slip between its check and its wait.
        std::lock_guard lock(waiter->lock);
        waiter->wake.notify_all();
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
    // Null when the caller is not a queue thread; waitFor then sleeps on the task's own signal.
    task->waiter = t_state;
    {
        std::lock_guard lock(m_state->lock);
        m_state->fifo.push_back(task);
        m_state->inbox.push_back(task);
    }
    m_state->wake.notify_all();
    waitFor(task);
}

void DispatchQueue::waitFor(const std::shared_ptr<Task>& task)
{
    const std::shared_ptr<State> self = t_state;
    if (!self) {
        std::unique_lock lock(task->doneLock);
        task->doneSignal.wait(lock, [&] { return task->done; });
        return;
    }
    // A queue thread: keep serving work handed back to it while it waits.
    std::unique_lock lock(self->lock);
    for (;;) {
        {
            std::lock_guard doneLock(task->doneLock);
            if (task->done)
                return;
        }
        if (!self->inbox.empty()) {
            auto handedBack = std::move(self->inbox.front());
            self->inbox.pop_front();
            lock.unlock();
            claimAndRun(handedBack);
            lock.lock();
            continue;
        }
        self->wake.wait(lock);
    }
}

void DispatchQueue::loop(const std::shared_ptr<State>& state, DispatchQueue* owner)
{
    t_currentQueue = owner;
    t_state = state;
    state->threadId.store(std::this_thread::get_id());
    std::unique_lock lock(state->lock);
    for (;;) {
        if (state->fifo.empty()) {
            // Checked only with the fifo empty, so work queued before the stop still runs.
            if (state->stopping)
                break;
            state->wake.wait(lock);
            continue;
        }
        auto task = std::move(state->fifo.front());
        state->fifo.pop_front();
        // Tasks already run from the fifo would otherwise pile up in the inbox of a queue that
        // seldom waits.
        std::erase_if(state->inbox, [](const auto& t) { return t->claimed.load(); });
        lock.unlock();
        claimAndRun(task);
        // Lets go of the work's captures outside the lock; one of them may own the queue, whose
        // destructor takes the same lock.
        task.reset();
        lock.lock();
    }
    lock.unlock();
    t_currentQueue = nullptr;
    t_state.reset();
}

} // namespace platform
