/*
 * Delivers timed callbacks in two ways: ticks at a display-like rate shared out to listeners, and
 * a repeating timer that runs one block. The tick thread sleeps until absolute deadlines on the
 * monotonic clock and passes a time stamp to its handler. The manager installs that handler and,
 * on each tick, calls the listeners whose own interval has passed; adding or removing a listener
 * also updates whether the tick source runs. The timer starts a thread of its own and steers it
 * through a small state block that both sides share.
 */
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

std::int64_t monotonicNow()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr double kHostClockFrequency = 1e9; // host time is in nanoseconds

} // namespace

// ---- tick thread

ZVKThreadDisplayLink::ZVKThreadDisplayLink(double refreshRate)
    : m_refreshRate(refreshRate > 0 ? refreshRate : 60.0)
{
    // Started in the body, once the members that loop reads have been initialised.
    m_thread = std::thread([this] { loop(); });
}

ZVKThreadDisplayLink::~ZVKThreadDisplayLink()
{
    {
        std::lock_guard lock(m_lock);
        // Set under the lock so that loop cannot miss it between testing its condition and going
        // to sleep. A timed sleep already under way is not cut short, so the thread may need up to
        // about a period to end.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void ZVKThreadDisplayLink::setHandler(std::function<void(const ZVKTimeStamp&)> handler)
{
    std::lock_guard lock(m_lock);
    m_handler = std::move(handler);
}

void ZVKThreadDisplayLink::setIsRunning(bool running)
{
    {
        std::lock_guard lock(m_lock);
        if (m_running == running)
            return;
        m_running = running;
    }
    m_wake.notify_all();
}

platform::MediaTime ZVKThreadDisplayLink::nominalRefreshPeriod() const
{
    return platform::MediaTime::fromSeconds(1.0 / m_refreshRate, 1'000'000);
}

// Body of the tick thread. It parks while not running, otherwise sleeps to the next deadline and
// calls the handler without holding the lock, so the handler may call setIsRunning or setHandler.
void ZVKThreadDisplayLink::loop()
{
    const auto period = std::int64_t(1e9 / m_refreshRate);
    std::int64_t deadline = 0;
    std::int64_t frame = 0;
    for (;;) {
        std::function<void(const ZVKTimeStamp&)> handler;
        {
            std::unique_lock lock(m_lock);
            if (!m_running) {
                m_wake.wait(lock, [&] { return m_running || m_stopping; });
                // Zero marks that there is no schedule. After a pause the first tick comes a full
                // period after the restart, and the old deadlines are dropped.
                deadline = 0;
            }
            if (m_stopping)
                return;
            // Copied before the sleep, so a handler replaced during the sleep can still receive
            // this one tick.
            handler = m_handler;
        }
        if (deadline == 0)
            deadline = monotonicNow() + period;
        timespec at { time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000) };
        // An interrupted sleep is taken up again. The deadline is absolute, so repeating the call
        // does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) { }
        {
            // The state may have changed during the sleep, so it is checked again: a link stopped
            // in the meantime does not deliver this tick.
            std::lock_guard lock(m_lock);
            if (m_stopping)
                return;
            if (!m_running)
                continue;
        }
        ZVKTimeStamp stamp;
        // The planned time, not the moment of waking, so stamps stay evenly spaced when the thread
        // wakes late.
        stamp.hostTime = deadline;
        stamp.videoTimeScale = 1'000'000;
        stamp.videoRefreshPeriod = std::int64_t(1e6 / m_refreshRate);
        // Counts delivered ticks in microseconds. At 60 Hz the period is cut to 16666, so the
        // third tick has 49998; skipped ticks do not move it forward.
        stamp.videoTime = ++frame * stamp.videoRefreshPeriod;
        if (handler)
            handler(stamp);
        // Ticks missed while a listener ran long are skipped, not bunched up.
        deadline += period;
        const std::int64_t now = monotonicNow();
        // Moves to the next point of the old grid after now. With a period of 10, a deadline of
        // 100 and now at 125, this gives 125 + 10 - 5 = 130.
        if (deadline < now)
            deadline = now + period - (now - deadline) % period;
    }
}

// ---- manager

std::shared_ptr<ZVKDisplayLinkManager> ZVKDisplayLinkManager::sharedManager()
{
    static std::shared_ptr<ZVKDisplayLinkManager> manager
        = create(std::make_unique<ZVKThreadDisplayLink>(), [] { return std::chrono::steady_clock::now(); });
    return manager;
}

std::shared_ptr<ZVKDisplayLinkManager> ZVKDisplayLinkManager::create(
    std::unique_ptr<ZVKDisplayLinkSource> source, Clock clock)
{
    std::shared_ptr<ZVKDisplayLinkManager> manager(new ZVKDisplayLinkManager(std::move(source), std::move(clock)));
    // The manager owns the link and the link owns this handler, so a strong reference here would
    // keep the manager alive forever. The lock inside the handler holds it for the length of one
    // tick.
    std::weak_ptr<ZVKDisplayLinkManager> weak = manager;
    manager->m_displayLink->setHandler([weak](const ZVKTimeStamp& time) {
        if (auto self = weak.lock())
            self->tick(time);
    });
    manager->setRunning(true);
    return manager;
}

ZVKDisplayLinkManager::ZVKDisplayLinkManager(std::unique_ptr<ZVKDisplayLinkSource> source, Clock clock)
    : m_displayLink(std::move(source))
    , m_clock(std::move(clock))
{
}

ZVKDisplayLinkManager::~ZVKDisplayLinkManager()
{
    m_displayLink->setIsRunning(false);
    m_displayLink->setHandler(nullptr);
}

// Null and listeners already registered are ignored, and a repeated call does not change the
// interval given first. The list holds the listener weakly, so registering does not keep it alive.
void ZVKDisplayLinkManager::addListener(
    const std::shared_ptr<ZVKDisplayLinkManagerDelegate>& listener, double maxRefreshRate)
{
    if (!listener)
        return;
    {
        std::lock_guard lock(m_storageLock);
        if (containsListener(listener))
            return;
        // The raw pointer serves for comparison only; calls go through the weak reference. The
        // minimum time point marks a listener that has not been called yet.
        m_storage.push_back(std::make_shared<ListenerInfo>(
            ListenerInfo { listener, listener.get(), maxRefreshRate, std::chrono::steady_clock::time_point::min() }));
    }
    updateDisplayLink();
}

void ZVKDisplayLinkManager::removeListener(const std::shared_ptr<ZVKDisplayLinkManagerDelegate>& listener)
{
    {
        std::lock_guard lock(m_storageLock);
        auto it = std::find_if(
            m_storage.begin(), m_storage.end(), [&](const auto& info) { return info->identity == listener.get(); });
        if (it != m_storage.end())
            m_storage.erase(it);
    }
    updateDisplayLink();
}

bool ZVKDisplayLinkManager::containsListener(const std::shared_ptr<ZVKDisplayLinkManagerDelegate>& listener) const
{
    std::lock_guard lock(m_storageLock);
    return std::any_of(
        m_storage.begin(), m_storage.end(), [&](const auto& info) { return info->identity == listener.get(); });
}

// The link runs only while the manager is running and at least one listener is registered. The
// decision is made under the lock, the call to the link after it.
void ZVKDisplayLinkManager::updateDisplayLink()
{
    bool run;
    {
        std::lock_guard lock(m_storageLock);
        run = m_running && !m_storage.empty();
    }
    m_displayLink->setIsRunning(run);
}

bool ZVKDisplayLinkManager::running() const
{
    std::lock_guard lock(m_storageLock);
    return m_running;
}

void ZVKDisplayLinkManager::setRunning(bool running)
{
    {
        std::lock_guard lock(m_storageLock);
        if (m_running == running)
            return;
        m_running = running;
    }
    m_displayLink->setIsRunning(running);
}

// Works on a copy of the list, so listeners can add or remove others from their callback. One
// removed during a tick may still be called in that tick.
void ZVKDisplayLinkManager::tick(const ZVKTimeStamp& time)
{
    std::vector<std::shared_ptr<ListenerInfo>> listeners;
    {
        std::lock_guard lock(m_storageLock);
        listeners = m_storage;
    }
    for (const auto& info : listeners) {
        const auto now = m_clock();
        // A rate of 0 means every tick, and a listener not called before is due at once. That mark
        // must be tested before the subtraction below, which would overflow with the minimum time
        // point.
        bool due = info->updateRate == 0 || info->lastUpdateDate == std::chrono::steady_clock::time_point::min();
        if (!due) {
            const double elapsed = std::chrono::duration<double>(now - info->lastUpdateDate).count();
            // updateRate is used as the seconds between calls. Both sides are rounded to
            // milliseconds so that a tick arriving slightly early still counts: with 0.0333, an
            // elapsed 0.0327 gives 33 >= 33 and is due.
            due = std::llround(elapsed * 1000) >= std::llround(info->updateRate * 1000);
        }
        if (!due)
            continue;
        if (auto listener = info->listener.lock())
            listener->displayLinkManagerFiredAtTime(this, &time);
        // Uses the time taken before the call, so a listener's own running time counts towards its
        // interval.
        info->lastUpdateDate = now;
    }
}

double ZVKDisplayLinkManager::timestampFromHostTime(std::int64_t hostTime)
{
    return double(hostTime) / kHostClockFrequency;
}

// Fractions of a nanosecond are cut towards zero: 1.5 seconds becomes 1500000000.
std::int64_t ZVKDisplayLinkManager::hostTimeFromTimestamp(double seconds)
{
    return std::int64_t(std::trunc(seconds * kHostClockFrequency));
}

// ---- dispatch timer

struct ZVKDispatchSourceTimer::Source {
    std::mutex lock;
    std::condition_variable wake;
    bool suspended = false;
    bool cancelled = false;
    std::thread thread;
};

// Only stores the settings; nothing fires before start. The queue is kept as a plain pointer and
// has to outlive the timer's use of it.
std::shared_ptr<ZVKDispatchSourceTimer> ZVKDispatchSourceTimer::newWithInterval(
    std::uint64_t intervalNs, std::uint64_t leewayNs, platform::Executor* queue, std::function<void()> block)
{
    std::shared_ptr<ZVKDispatchSourceTimer> timer(new ZVKDispatchSourceTimer());
    timer->m_interval = intervalNs;
    timer->m_leeway = leewayNs;
    timer->m_queue = queue;
    timer->m_block = std::move(block);
    return timer;
}

ZVKDispatchSourceTimer::~ZVKDispatchSourceTimer()
{
    // The source's thread must not outlive the timer that owns its handler.
    invalidate();
}

void ZVKDispatchSourceTimer::start()
{
    if (m_timer)
        return;
    auto source = std::make_shared<Source>();
    // An interval of 0 is raised to one nanosecond so that the next fire time always moves
    // forward.
    const auto interval = std::chrono::nanoseconds(std::max<std::uint64_t>(m_interval, 1));
    source->thread = std::thread([source, interval, queue = m_queue, block = m_block] {
        auto next = std::chrono::steady_clock::now(); // the first fire is at once
        std::unique_lock lock(source->lock);
        for (;;) {
            // Sleeps until the next fire time, but cancelling ends the wait early.
            source->wake.wait_until(lock, next, [&] { return source->cancelled; });
            if (source->cancelled)
                return;
            if (std::chrono::steady_clock::now() < next)
                continue;
            if (!source->suspended && block) {
                if (queue)
                    queue->post(block);
                else
                    block();
            }
            // Counted from the planned time, not from now, so small delays do not add up.
            next += interval;
            // While paused the thread parks here without a timeout, until resume or invalidate
            // wakes it.
            source->wake.wait(lock, [&] { return source->cancelled || !source->suspended; });
        }
    });
    m_timer = std::move(source);
    m_isSuspended = false;
}

// Needs no wake-up: the thread sees the flag when its next fire falls due, skips the block and
// parks. Before start, or when already paused, this does nothing.
void ZVKDispatchSourceTimer::pause()
{
    if (!isValid() || m_isSuspended)
        return;
    {
        std::lock_guard lock(m_timer->lock);
        m_timer->suspended = true;
    }
    m_isSuspended = true;
}

void ZVKDispatchSourceTimer::resume()
{
    if (!isValid() || !m_isSuspended)
        return;
    {
        std::lock_guard lock(m_timer->lock);
        m_timer->suspended = false;
    }
    m_timer->wake.notify_all();
    m_isSuspended = false;
}

// Can be called repeatedly. Once the thread is joined the timer posts nothing more, though blocks
// already handed to the queue may still run.
void ZVKDispatchSourceTimer::invalidate()
{
    if (m_timer) {
        {
            std::lock_guard lock(m_timer->lock);
            m_timer->cancelled = true;
        }
        m_timer->wake.notify_all();
        if (m_timer->thread.get_id() == std::this_thread::get_id())
            m_timer->thread.detach();
        else
            m_timer->thread.join();
        m_timer = nullptr;
        m_isSuspended = false;
    }
    m_isInvalidated = true;
}

bool ZVKDispatchSourceTimer::isValid() const
{
    return m_timer && !m_isInvalidated;
}
