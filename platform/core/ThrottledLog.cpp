/*
 * Writes a kind's first line at once, then keeps only the count and newest text of those that come
 * within the interval. No timer flushes them: the next line let through carries the count, or the
 * destructor writes the newest. One lock guards the table of kinds.
 */
#include "ThrottledLog.h"

#include <cmath>

namespace platform {

ThrottledLog::ThrottledLog(const Logger& logger, TickClock::duration interval, std::shared_ptr<TickClock> clock)
    : m_logger(logger)
    , m_interval(interval)
    , m_clock(clock ? std::move(clock) : TickClock::system())
{
}

ThrottledLog::~ThrottledLog()
{
    const auto now = m_clock->now();
    std::lock_guard guard(m_lock);
    for (const auto& [name, kind] : m_kinds) {
        // The latest held-back line stands for itself; the count is of the others.
        if (kind.held > 0)
            m_logger.log(withHeldBack(kind.latest, kind.held - 1, now - kind.lastWritten), kind.level);
    }
}

QString ThrottledLog::withHeldBack(const QString& line, std::uint64_t held, TickClock::duration elapsed)
{
    if (held == 0)
        return line;
    const auto seconds = std::llround(std::chrono::duration<double>(elapsed).count());
    return QStringLiteral("%1 (and %2 more like it in the last %3 s)").arg(line).arg(held).arg(seconds);
}

void ThrottledLog::log(const std::string& kind, const QString& line, Logger::Level level) const
{
    // A line at a disabled level is not counted and starts no interval.
    if (!m_logger.isEnabled(level))
        return;
    const auto now = m_clock->now();
    std::lock_guard guard(m_lock);
    auto [found, first] = m_kinds.try_emplace(kind);
    Kind& entry = found->second;
    // With a 10 s interval and lines at 0, 3, 7 and 12 s, those at 3 and 7 are held and the last
    // ends "(and 2 more like it in the last 12 s)".
    if (!first && now - entry.lastWritten < m_interval) {
        ++entry.held;
        entry.latest = line;
        entry.level = level;
        return;
    }
    // Written under the lock, so that the lines of one kind keep their order.
    m_logger.log(withHeldBack(line, entry.held, now - entry.lastWritten), level);
    entry.lastWritten = now;
    entry.held = 0;
    entry.latest.clear();
}

} // namespace platform
