#pragma once

#include "Executor.h"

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
    // Runs what is already queued, then joins the thread.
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
    void loop();
    bool claimAndRun(const std::shared_ptr<Task>& task);
    void waitFor(const std::shared_ptr<Task>& task);

    std::string m_label;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Task>> m_fifo;
    std::deque<std::shared_ptr<Task>> m_inbox; // synchronous work a blocked thread may run
    bool m_stopping = false;
    std::atomic<std::thread::id> m_threadId {};
    std::thread m_thread;
};

} // namespace platform
