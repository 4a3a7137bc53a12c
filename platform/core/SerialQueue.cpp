#include "SerialQueue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

namespace platform {

namespace {
thread_local SerialQueue* t_currentQueue = nullptr;
}

thread_local std::shared_ptr<SerialQueue::State> SerialQueue::t_state;

struct SerialQueue::Task {
    std::function<void()> work;
    std::atomic<bool> claimed { false };
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    bool synchronous = false; // someone waits for it: never dropped
    std::shared_ptr<State> waiter; // the queue blocked on this task, woken when it is done
    // Where it stands in the fifo: the time it was posted or fell due; delayed work goes before
    // work posted at its very deadline.
    time_point postedAt {};
    bool fellDue = false;
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<TickClock> clock)
    : m_label(std::move(label))
    , m_state(std::make_shared<State>())
{
    m_state->clock = clock ? std::move(clock) : TickClock::system();
    m_thread = std::thread([state = m_state, this] { loop(state, this); });
    pthread_setname_np(m_thread.native_handle(), m_label.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_state->lock);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The loop holds the state itself; from here on its thread belongs to no queue object.
        t_currentQueue = nullptr;
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

bool SerialQueue::isCurrent() const
{
    // By thread id: a copy of this code linked into another library has its own thread_local.
    return std::this_thread::get_id() == m_state->threadId.load();
}

SerialQueue* SerialQueue::current()
{
    return t_currentQueue;
}

void SerialQueue::post(std::function<void()> work) const
{
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    enqueue(task);
}

void SerialQueue::postAt(time_point deadline, std::function<void()> work) const
{
    {
        std::lock_guard lock(m_state->lock);
        if (!m_state->discarding) {
            m_state->delayed.emplace(deadline, std::move(work));
            work = nullptr;
        }
    }
    m_state->wake.notify_all();
    // Dropped work (if any) is destroyed here, outside the lock.
}

void SerialQueue::postAfter(duration delay, std::function<void()> work) const
{
    postAt(m_state->clock->now() + delay, std::move(work));
}

bool SerialQueue::enqueue(const std::shared_ptr<Task>& task) const
{
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->finished || (m_state->discarding && !task->synchronous))
            return false;
        // Stamped under the lock, so the fifo stays ordered by time.
        task->postedAt = m_state->clock->now();
        m_state->fifo.push_back(task);
        if (task->synchronous)
            m_state->inbox.push_back(task);
    }
    m_state->wake.notify_all();
    return true;
}

void SerialQueue::stop()
{
    std::deque<std::shared_ptr<Task>> dropped;
    std::multimap<time_point, std::function<void()>> droppedDelayed;
    {
        std::lock_guard lock(m_state->lock);
        m_state->stopping = true;
        m_state->discarding = true;
        auto kept = std::stable_partition(
            m_state->fifo.begin(), m_state->fifo.end(), [](const auto& task) { return task->synchronous; });
        dropped.assign(std::make_move_iterator(kept), std::make_move_iterator(m_state->fifo.end()));
        m_state->fifo.erase(kept, m_state->fifo.end());
        droppedDelayed.swap(m_state->delayed);
    }
    m_state->wake.notify_all();
    // Dropped work lets go of what it holds at once, before the running task ends.
    dropped.clear();
    droppedDelayed.clear();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool SerialQueue::claimAndRun(const std::shared_ptr<Task>& task)
{
    if (task->claimed.exchange(true))
        return false;
    task->work();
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

void SerialQueue::runAndWait(const std::function<void()>& work) const
{
    auto task = std::make_shared<Task>();
    task->work = work;
    task->synchronous = true;
    task->waiter = t_state;
    if (!enqueue(task)) {
        // The queue has stopped: nothing else runs on it any more.
        work();
        return;
    }
    waitFor(task);
}

void SerialQueue::waitFor(const std::shared_ptr<Task>& task)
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

void SerialQueue::promoteDueWork(State& state)
{
    if (state.delayed.empty())
        return;
    const time_point now = state.clock->now();
    while (!state.delayed.empty() && state.delayed.begin()->first <= now) {
        auto task = std::make_shared<Task>();
        task->postedAt = state.delayed.begin()->first;
        task->fellDue = true;
        task->work = std::move(state.delayed.begin()->second);
        state.delayed.erase(state.delayed.begin());
        // After work that fell due at the same time, before work posted at that time.
        const std::pair key { task->postedAt, false };
        auto at = std::upper_bound(state.fifo.begin(), state.fifo.end(), key, [](const auto& k, const auto& queued) {
            return k < std::pair { queued->postedAt, !queued->fellDue };
        });
        state.fifo.insert(at, std::move(task));
    }
}

void SerialQueue::loop(const std::shared_ptr<State>& state, SerialQueue* owner)
{
    t_currentQueue = owner;
    t_state = state;
    state->threadId.store(std::this_thread::get_id());
    std::unique_lock lock(state->lock);
    for (;;) {
        promoteDueWork(*state);
        if (state->fifo.empty()) {
            if (state->stopping)
                break;
            if (!state->delayed.empty())
                state->clock->waitUntil(lock, state->wake, state->delayed.begin()->first);
            else
                state->wake.wait(lock);
            continue;
        }
        auto task = std::move(state->fifo.front());
        state->fifo.pop_front();
        std::erase_if(state->inbox, [](const auto& t) { return t->claimed.load(); });
        lock.unlock();
        claimAndRun(task);
        task.reset();
        lock.lock();
    }
    state->finished = true;
    std::multimap<time_point, std::function<void()>> dropped;
    dropped.swap(state->delayed);
    lock.unlock();
    dropped.clear();
    t_currentQueue = nullptr;
    t_state.reset();
}

SerialQueue::Inbox::Inbox()
    : m_state(std::make_shared<State>())
{
    m_state->clock = TickClock::system();
}

void SerialQueue::Inbox::adoptOnCurrentThread() const
{
    m_state->threadId.store(std::this_thread::get_id());
    t_state = m_state;
}

bool SerialQueue::Inbox::isAdoptedByCurrentThread() const
{
    return t_state == m_state;
}

void SerialQueue::Inbox::runHandedBack(
    const std::function<void()>& work, const std::function<void(std::function<void()>)>& post) const
{
    if (std::this_thread::get_id() == m_state->threadId.load()) {
        work();
        return;
    }
    auto task = std::make_shared<Task>();
    task->work = work;
    task->synchronous = true;
    task->waiter = t_state;
    {
        std::lock_guard lock(m_state->lock);
        // Work the event loop already ran leaves the inbox here, as nothing else drains it.
        std::erase_if(m_state->inbox, [](const auto& t) { return t->claimed.load(); });
        m_state->inbox.push_back(task);
    }
    m_state->wake.notify_all();
    post([task] { claimAndRun(task); });
    waitFor(task);
}

} // namespace platform
