#pragma once

#include "platform/core/Logger.h"
#include "platform/core/TickClock.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// Lines that someone else can make us write at will, one per message they send (a refused
// message, an undecodable frame). The first line of each kind is written; after it, at most one
// line of that kind per interval, carrying how many more were held back since the last one
// written. What is still held back is written when the log goes away.
//
// A kind is one of a fixed set of texts of our own: never made from what a sender chose, or the
// kinds themselves would grow without bound.
class ThrottledLog {
public:
    static constexpr std::chrono::seconds kDefaultInterval { 5 };

    // Writes through `logger`, which must outlive this object. The clock is the steady clock
    // unless one is given.
    explicit ThrottledLog(const Logger& logger, TickClock::duration interval = kDefaultInterval,
        std::shared_ptr<TickClock> clock = nullptr);
    ~ThrottledLog();
    ThrottledLog(const ThrottledLog&) = delete;
    ThrottledLog& operator=(const ThrottledLog&) = delete;

    // Writes `line` at `level` when it is the first of `kind` or the interval since the last
    // written line of `kind` has passed (with the count of those held back in between); holds it
    // back otherwise. Safe from any thread.
    void log(const std::string& kind, const QString& line, Logger::Level level) const;

    // The text a line carries when `held` lines of its kind were held back over `elapsed`.
    static QString withHeldBack(const QString& line, std::uint64_t held, TickClock::duration elapsed);

private:
    struct Kind {
        TickClock::time_point lastWritten;
        std::uint64_t held = 0;
        QString latest;
        Logger::Level level = Logger::Level::error;
    };

    const Logger& m_logger;
    const TickClock::duration m_interval;
    const std::shared_ptr<TickClock> m_clock;
    mutable std::mutex m_lock;
    mutable std::map<std::string, Kind> m_kinds;
};

} // namespace platform
