/*
 * Keeps timers in a map sorted by due time and runs them only from advance(), which steps the
 * clock from one due time to the next. Each handle shares a pending flag with its map entry:
 * cancelling only clears the flag, and the entry is removed later, when advance() finds it at the
 * front.
 */
#include "ManualTimerScheduler.h"

namespace platform {

class ManualTimerScheduler::Timer final : public ScheduledTimer {
public:
    explicit Timer(std::shared_ptr<bool> pending)
        : m_pending(std::move(pending))
    {
    }
    // Dropping the handle cancels the action, so callers must keep it for as long as they want the
    // timer to fire.
    ~Timer() override { cancel(); }
    void cancel() override { *m_pending = false; }
    bool isPending() const override { return *m_pending; }

private:
    std::shared_ptr<bool> m_pending;
};

ManualTimerScheduler::ManualTimerScheduler(qint64 startMs)
    : m_nowMs(startMs)
{
}

ManualTimerScheduler::~ManualTimerScheduler() = default;

std::unique_ptr<ScheduledTimer> ManualTimerScheduler::schedule(
    std::chrono::milliseconds delay, std::function<void()> action)
{
    auto pending = std::make_shared<bool>(true);
    // A negative delay counts as 0. The sequence number keeps keys unique and makes timers due at
    // the same moment fire in the order they were scheduled.
    m_entries.emplace(std::make_pair(m_nowMs + std::max<qint64>(0, delay.count()), m_sequence++),
        Entry { std::move(action), pending });
    return std::make_unique<Timer>(pending);
}

void ManualTimerScheduler::advance(std::chrono::milliseconds duration)
{
    const qint64 target = m_nowMs + duration.count();
    // Starts from the front again each time, since an action may add timers that are due within
    // the same call. From 1000, a timer that re-arms itself every 30 ms fires at 1030, 1060 and
    // 1090 during advance(100ms).
    while (true) {
        auto it = m_entries.begin();
        while (it != m_entries.end() && !*it->second.pending)
            it = m_entries.erase(it);
        if (it == m_entries.end() || it->first.first > target)
            break;
        m_nowMs = it->first.first;
        // Taken out of the map and marked as no longer pending first, so the action can schedule
        // its successor.
        Entry entry = std::move(it->second);
        m_entries.erase(it);
        *entry.pending = false;
        // The action may schedule or cancel timers; the map is not touched while it runs.
        entry.action();
    }
    m_nowMs = target;
}

int ManualTimerScheduler::pendingCount() const
{
    int count = 0;
    // Cancelled entries may still be in the map, so its size would count too many.
    for (const auto& [due, entry] : m_entries)
        count += *entry.pending ? 1 : 0;
    return count;
}

std::optional<std::chrono::milliseconds> ManualTimerScheduler::nextDue() const
{
    for (const auto& [due, entry] : m_entries) {
        if (*entry.pending)
            return std::chrono::milliseconds(due.first - m_nowMs);
    }
    return std::nullopt;
}

} // namespace platform
