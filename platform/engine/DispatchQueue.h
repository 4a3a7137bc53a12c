#pragma once

#include "platform/core/Executor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// A serial queue on its own named thread. runSync waits for work on another queue; while it
// waits, the calling queue keeps running work handed back to it by a runSync aimed at it, so
// a synchronous cycle (A waits on B, B's work waits on A) completes instead of deadlocking.
class DispatchQueue : public Executor {
public:
    explicit DispatchQueue(std::string label);
    // Runs what is already queued, then joins the thread. From the queue's own thread (its last
    // owner let go in one of its tasks) the thread runs what is queued afterwards on its own.
    ~DispatchQueue() override;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return m_label; }
    bool isCurrent() const;
    // The queue whose thread is calling, or null.
    static DispatchQueue* current();

    void post(std::function<void()> work) override;
    // Runs `work` on this queue and returns when it has run; inline when already on it.
    void runSync(const std::function<void()>& work);

private:
    struct Task;
    // What the thread works on, shared by the object and its thread so that either may go first.
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::shared_ptr<Task>> fifo;
        std::deque<std::shared_ptr<Task>> inbox; // synchronous work a blocked thread may run
        bool stopping = false;
        std::atomic<std::thread::id> threadId {};
    };
    static void loop(const std::shared_ptr<State>& state, DispatchQueue* owner);
    static bool claimAndRun(const std::shared_ptr<Task>& task);
    static void waitFor(const std::shared_ptr<Task>& task);
    // The state of the queue whose thread is calling.
    static thread_local std::shared_ptr<State> t_state;

    std::string m_label;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace platform
