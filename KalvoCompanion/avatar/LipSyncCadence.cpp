#include "KalvoCompanion/avatar/LipSyncCadence.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kalvo {

namespace {

// The share of the lanes' rate planned for below every tick: their figure is the slowest but one
// of their last frames already, this keeps a frame now and then for a longer stall.
constexpr double margin = 0.95;
// At least a frame a second: the mouth never stands still for a run.
constexpr double lowest = 1;

} // namespace

double LipSyncCadence::rateFor(double capacity)
{
    if (!(capacity > 0) || capacity >= ticksPerSecond)
        return ticksPerSecond;
    // Lanes that can make a frame in three ticks are asked for that many at least: every tick then
    // shows lips within a tick of the voice.
    const double withinATick = ticksPerSecond / 3;
    if (capacity >= withinATick)
        return std::max(capacity * margin, withinATick);
    return std::clamp(capacity * margin, lowest, ticksPerSecond);
}

void LipSyncCadence::restart(int64_t position, int firstGap)
{
    m_centers = { position };
    m_decidedUpTo = position + int64_t(std::max(firstGap, 1) - 1) * m_step;
    // The tick after those left out gets the next frame, as soon as the rate allows.
    m_credit = firstGap > 1 ? std::max(1 - m_rate / ticksPerSecond, 0.0) : 0;
}

void LipSyncCadence::clear()
{
    m_centers.clear();
    m_credit = 0;
}

void LipSyncCadence::setRate(double framesPerSecond)
{
    m_rate = std::clamp(framesPerSecond, lowest, ticksPerSecond);
}

bool LipSyncCadence::isCenter(int64_t position)
{
    if (m_centers.empty() || position < *m_centers.begin())
        return false;
    while (m_decidedUpTo < position) {
        m_decidedUpTo += m_step;
        m_credit += m_rate / ticksPerSecond;
        // Every tick at the full rate, whatever the rounding.
        if (m_credit >= 1 - 1e-9) {
            m_credit = std::max(m_credit - 1, 0.0);
            m_centers.insert(m_decidedUpTo);
        }
    }
    return m_centers.contains(position);
}

int LipSyncCadence::earlyTicks(int64_t center) const
{
    const auto it = m_centers.find(center);
    if (it == m_centers.end() || it == m_centers.begin())
        return 0;
    const int64_t gap = (center - *std::prev(it)) / m_step;
    return int((gap - 1) / 2);
}

int LipSyncCadence::lateTicks(int64_t center)
{
    if (!isCenter(center))
        return 0;
    for (int64_t gap = 1; gap <= int64_t(ticksPerSecond / lowest); ++gap) {
        if (isCenter(center + gap * m_step))
            return int(gap / 2);
    }
    return 0;
}

std::optional<int64_t> LipSyncCadence::shownAt(int64_t position) const
{
    auto after = m_centers.upper_bound(position);
    if (after == m_centers.begin())
        return std::nullopt;
    const int64_t before = *std::prev(after);
    if (before == position || after == m_centers.end())
        return before;
    const int64_t gap = (*after - before) / m_step;
    const int64_t since = (position - before) / m_step;
    return since <= gap / 2 ? before : *after;
}

void LipSyncCadence::forgetBefore(int64_t position)
{
    // The last frame before `position` may still show on the ticks after it.
    auto keep = m_centers.upper_bound(position);
    if (keep != m_centers.begin())
        --keep;
    m_centers.erase(m_centers.begin(), keep);
}

} // namespace kalvo
