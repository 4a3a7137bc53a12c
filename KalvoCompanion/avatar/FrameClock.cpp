#include "KalvoCompanion/avatar/FrameClock.h"

#include "platform/core/Logger.h"
#include "platform/core/ThreadPriority.h"

namespace kalvo {

namespace {

const platform::Logger& logger()
{
    static const platform::Logger instance("FrameClock");
    return instance;
}

} // namespace

FrameClock::FrameClock(std::string threadName, std::shared_ptr<platform::TickClock> clock)
    : m_queue(std::move(threadName), std::move(clock))
{
}

FrameClock::~FrameClock()
{
    stop();
}

void FrameClock::stop()
{
    m_queue.stop();
}

std::string FrameClock::startTicks(duration period, std::function<void(int64_t)> onTick)
{
    m_period = period;
    m_onTick = std::move(onTick);
    m_nextDeadline = clock().now() + period;
    scheduleTick();
    if (m_realtime)
        return {};
    std::string refused = platform::raiseToRealtime(realtimePriority);
    m_realtime = refused.empty();
    return refused;
}

void FrameClock::stopTicks()
{
    m_onTick = nullptr;
    ++m_generation;
    if (m_realtime)
        platform::returnToOrdinary();
    m_realtime = false;
}

void FrameClock::rephase(time_point instant)
{
    m_nextDeadline = instant + m_period;
    if (m_onTick)
        scheduleTick();
}

void FrameClock::scheduleTick()
{
    const uint64_t generation = ++m_generation;
    m_queue.postAt(m_nextDeadline, [this, generation] { tick(generation); });
}

void FrameClock::tick(uint64_t generation)
{
    if (generation != m_generation || !m_onTick)
        return;
    // Ran (or lent its priority to a lock's holder that ran) past the real-time CPU limit without
    // blocking, and dropped to ordinary scheduling for it rather than have the process killed
    // (ThreadPriority.h): ticks go on at that priority until they start again.
    if (m_realtime && !platform::isRealtime()) {
        m_realtime = false;
        logger().logError(QStringLiteral("The %1 thread ran past its real-time CPU limit without blocking: it now "
                                         "ticks at an ordinary priority")
                              .arg(QString::fromStdString(m_queue.label())));
    }
    const time_point now = clock().now();
    // More than a period late: the missed deadlines are skipped, not run back to back.
    int64_t missed = 0;
    if (now - m_nextDeadline >= m_period) {
        missed = (now - m_nextDeadline) / m_period;
        m_nextDeadline += missed * m_period;
        m_skipped.fetch_add(missed);
    }
    m_nextDeadline += m_period;
    auto onTick = m_onTick;
    onTick(missed);
    // The handler may have moved or ended the schedule itself.
    if (generation == m_generation && m_onTick)
        scheduleTick();
}

} // namespace kalvo
