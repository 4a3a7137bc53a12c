/*
 * Delays camera frames by keeping copies in a window of presentation times and answering the
 * oldest. Frames and timestamps sit in two deques that must grow, shrink and empty together, all
 * under one process-wide lock.
 */
#include "OrbiskCorvex/core/filters/ZVKVideoBuffersDelayFilter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {
// Every video-buffer delay filter of the process serialises on this one lock.
std::mutex& processSyncObject()
{
    static std::mutex lock;
    return lock;
}
} // namespace

ZVKVideoBuffersDelayFilter::ZVKVideoBuffersDelayFilter(float delay)
    : m_delay(delay)
{
    m_pixelBufferAttributes.ioSurfaceProperties = true;
    m_pixelBufferAttributes.pixelFormat = platform::kPixelFormat32BGRA;
    m_pixelBufferAttributes.metalCompatibility = true;
}

float ZVKVideoBuffersDelayFilter::delay() const
{
    std::lock_guard lock(processSyncObject());
    return m_delay;
}

void ZVKVideoBuffersDelayFilter::setDelay(float delay)
{
    // Compared under the lock: a comparison outside it races with a concurrent change.
    std::lock_guard lock(processSyncObject());
    if (delay == m_delay)
        return;
    // Frames gathered under the old delay would span the wrong time, so both deques restart empty.
    m_pixelBuffers.clear();
    m_timestamps.clear();
    m_delay = delay;
}

std::size_t ZVKVideoBuffersDelayFilter::heldFramesCount() const
{
    std::lock_guard lock(processSyncObject());
    return m_pixelBuffers.size();
}

PixelBufferRef ZVKVideoBuffersDelayFilter::copyOf(const platform::PixelBuffer& source)
{
    // Other formats yield null; the caller then adds nothing and answers the oldest held frame
    // again.
    if (source.pixelFormat() != platform::kPixelFormat32BGRA)
        return nullptr;
    auto attributes = m_pixelBufferAttributes;
    attributes.setPixelBufferWidth(std::uint64_t(source.width()), std::uint64_t(source.height()));
    auto copy = m_pixelBufferPoolManager.createPixelBufferWithAttributes(attributes);
    if (!copy)
        return nullptr;
    const std::size_t sourceSize = source.bytesPerRow() * std::size_t(source.height());
    const std::size_t destinationSize = copy->bytesPerRow() * std::size_t(copy->height());
    std::memcpy(copy->baseAddress(), source.baseAddress(), std::min(sourceSize, destinationSize));
    return copy;
}

PixelBufferRef ZVKVideoBuffersDelayFilter::processVideoBuffer(const platform::SampleBuffer* sample)
{
    std::lock_guard lock(processSyncObject());
    // Frames travel as image buffers; a sample without one carries no frame.
    if (!sample || !sample->imageBuffer())
        return nullptr;
    // No delay hands back the camera's own buffer, with no copy made.
    if (m_delay <= 0)
        return sample->imageBuffer();
    auto copy = copyOf(*sample->imageBuffer());
    const platform::MediaTime time = sample->presentationTimeStamp();
    if (copy && time.isValid()) {
        m_pixelBuffers.push_back(std::move(copy));
        m_timestamps.push_back(time);
    }
    // With a delay of 0.1 and frames at 0, 0.04, 0.08 and 0.12, the span 0.12 is too long, so
    // frame 0 goes and 0.04 is answered. Until the span exceeds the delay, the first frame
    // repeats. One frame spans 0, so the loop never empties the window.
    while (!m_timestamps.empty() && m_delay < (m_timestamps.back() - m_timestamps.front()).seconds()) {
        m_pixelBuffers.pop_front();
        m_timestamps.pop_front();
    }
    return m_pixelBuffers.empty() ? nullptr : m_pixelBuffers.front();
}
