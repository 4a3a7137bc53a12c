#include "KalvoCompanion/avatar/FrameClock.h"

#include <future>

#include <pthread.h>

namespace kalvo {

namespace {

class SystemTickClock : public TickClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline) override
    {
        wake.wait_until(lock, deadline);
    }
};

} // namespace

std::shared_ptr<TickClock> TickClock::system()
{
    static const auto clock = std::make_shared<SystemTickClock>();
    return clock;
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline)
{
    if (now() < deadline)
        wake.wait_for(lock, std::chrono::milliseconds(1));
}

FrameClock::FrameClock(std::string threadName, std::shared_ptr<TickClock> clock)
    : m_clock(clock ? std::move(clock) : TickClock::system())
    , m_name(std::move(threadName))
{
    m_thread = std::thread([this] { run(); });
}

FrameClock::~FrameClock()
{
    stop();
}

void FrameClock::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void FrameClock::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void FrameClock::runAndWait(std::function<void()> task)
{
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

void FrameClock::startTicks(duration period, std::function<void(int64_t)> onTick)
{
    m_period = period;
    m_onTick = std::move(onTick);
    m_nextDeadline = m_clock->now() + period;
}

void FrameClock::stopTicks()
{
    m_onTick = nullptr;
}

void FrameClock::run()
{
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    std::unique_lock lock(m_mutex);
    std::deque<std::function<void()>> batch;
    while (!m_stopping) {
        bool ticked = false;
        if (m_onTick) {
            const time_point now = m_clock->now();
            if (now >= m_nextDeadline) {
                // More than a period late: the missed deadlines are skipped, not run back to back.
                int64_t missed = 0;
                if (now - m_nextDeadline >= m_period) {
                    missed = (now - m_nextDeadline) / m_period;
                    m_nextDeadline += missed * m_period;
                    m_skipped.fetch_add(missed);
                }
                m_nextDeadline += m_period;
                lock.unlock();
                auto onTick = m_onTick;
                onTick(missed);
                lock.lock();
                ticked = true;
            }
        }
        // The tasks queued so far run before the next tick, however late the ticks run.
        if (!m_tasks.empty()) {
            batch.swap(m_tasks);
            lock.unlock();
            for (auto& task : batch) {
                task();
                task = nullptr;
            }
            batch.clear();
            lock.lock();
            continue;
        }
        if (ticked || m_stopping)
            continue;
        if (m_onTick)
            m_clock->waitUntil(lock, m_wake, m_nextDeadline);
        else
            m_wake.wait(lock);
    }
}

} // namespace kalvo
