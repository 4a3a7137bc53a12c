/*
 * Delays audio through a queue under m_processSyncObj: a call copies the new buffer in and takes
 * the oldest one out once the time stamps span the delay.
 */
#include "OrbiskCorvex/core/inputs/ZVKAudioBuffersDelayFilter.h"

namespace {

// Seconds from the oldest queued buffer to `newest`.
double span(const BDAudioBuffer::Ref& oldest, const BDAudioBuffer::Ref& newest)
{
    return (newest->presentationTimestamp() - oldest->presentationTimestamp()).seconds();
}

} // namespace

ZVKAudioBuffersDelayFilter::ZVKAudioBuffersDelayFilter(float delay)
    : m_delay(delay)
{
}

void ZVKAudioBuffersDelayFilter::setDelay(float delay)
{
    std::lock_guard lock(m_processSyncObj);
    if (delay == m_delay.load())
        return;
    // Buffers queued under the old delay go, so the new one starts with a full wait.
    m_audioBuffers.clear();
    m_delay = delay;
}

std::size_t ZVKAudioBuffersDelayFilter::queuedBuffersCount() const
{
    std::lock_guard lock(m_processSyncObj);
    return m_audioBuffers.size();
}

BDAudioBuffer::Ref ZVKAudioBuffersDelayFilter::processAudioBuffer(const CMSampleBufferRef& sampleBuffer)
{
    if (!sampleBuffer)
        return nullptr;
    const float delay = m_delay.load();
    std::lock_guard lock(m_processSyncObj);
    // Written this way round so that NaN counts as no delay, as zero and negative values do.
    if (!(delay > 0))
        return BDAudioBuffer::createWithSampleBuffer(sampleBuffer);
    // The queue outlives this call, hence a copy; without a numeric time stamp no span could be
    // computed.
    if (auto copy = BDAudioBuffer::createWithCopyingSampleBuffer(sampleBuffer);
        copy && copy->presentationTimestamp().isNumeric())
        m_audioBuffers.push_back(std::move(copy));
    if (m_audioBuffers.empty())
        return nullptr;
    const auto& newest = m_audioBuffers.back();
    // Buffers more than a delay behind the next one came in a burst: they would only add latency.
    while (m_audioBuffers.size() > 1 && span(m_audioBuffers[1], newest) >= delay)
        m_audioBuffers.pop_front();
    // With a delay of 0.5 s and buffers at 0, 0.25, 0.5 and 0.75 s, the loop drops 0, and 0.25
    // goes out because 0.75 - 0.25 reaches 0.5.
    if (span(m_audioBuffers.front(), newest) < delay)
        return nullptr;
    auto oldest = std::move(m_audioBuffers.front());
    m_audioBuffers.pop_front();
    return oldest;
}
