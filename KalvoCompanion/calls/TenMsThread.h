#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace kalvo {

// A named thread running `step` every 10 ms until stopped; ticks missed by a slow step coalesce
// instead of queueing up. The call's audio paths move 10 ms blocks on such threads.
class TenMsThread {
public:
    TenMsThread() = default;
    TenMsThread(const TenMsThread&) = delete;
    TenMsThread& operator=(const TenMsThread&) = delete;
    ~TenMsThread() { stop(); }

    void start(const char* name, std::function<void()> step)
    {
        stop();
        m_stopping = false;
        m_thread = std::thread([this, name, step = std::move(step)] {
            pthread_setname_np(pthread_self(), name);
            auto next = std::chrono::steady_clock::now();
            std::unique_lock lock(m_mutex);
            while (!m_stopping) {
                next += std::chrono::milliseconds(10);
                if (m_wake.wait_until(lock, next, [this] { return m_stopping; }))
                    break;
                lock.unlock();
                step();
                lock.lock();
                const auto now = std::chrono::steady_clock::now();
                if (now - next > std::chrono::milliseconds(20))
                    next = now;
            }
        });
    }

    // Safe to call twice; a step that stops its own thread leaves the join to the owner.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

    bool running() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
};

} // namespace kalvo
