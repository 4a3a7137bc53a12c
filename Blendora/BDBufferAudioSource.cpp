/*
 * Stores pushed audio in a fixed ring of samples and hands it out again on pulls. pushBuffer()
 * advances the write pointer and fillAudioBuffer() the read pointer, both wrapping at the
 * capacity; m_samplesAvailable tells a full ring from an empty one when the two meet. These three
 * values change together under m_lock, so pushing and pulling may happen on different threads.
 * Copies go plane by plane through copyIntoRing() and copyFromRing(), which expect a run that does
 * not cross the ring's end.
 */
#include "BDBufferAudioSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

const float kDefaultBackingBufferDurationSeconds = 0.5f;

// Without a backing buffer the capacity is 0, so pushBuffer() refuses everything and no copy
// touches the null buffer. The capacity is derived from backingBuffer, which must stay declared
// before it.
BDBufferAudioSource::BDBufferAudioSource(const AudioStreamBasicDescription& format, uint64_t numberOfSamplesToStore)
    : BDPullAudioSource(format)
    , backingBuffer(BDAudioBuffer::create(format, numberOfSamplesToStore))
    , m_capacity(backingBuffer ? numberOfSamplesToStore : 0)
{
    reset();
}

std::shared_ptr<BDBufferAudioSource> BDBufferAudioSource::create(const AudioStreamBasicDescription& format)
{
    // At 48000 Hz this is 24000 samples.
    return create(format, uint64_t(format.mSampleRate * double(kDefaultBackingBufferDurationSeconds)));
}

std::shared_ptr<BDBufferAudioSource> BDBufferAudioSource::create(
    const AudioStreamBasicDescription& format, uint64_t numberOfSamplesToStore)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    return std::make_shared<BDBufferAudioSource>(format, numberOfSamplesToStore);
}

int64_t BDBufferAudioSource::samplesAvailable() const
{
    std::lock_guard lock(m_lock);
    return m_samplesAvailable;
}

int64_t BDBufferAudioSource::readPointer() const
{
    std::lock_guard lock(m_lock);
    return m_readPointer;
}

int64_t BDBufferAudioSource::writePointer() const
{
    std::lock_guard lock(m_lock);
    return m_writePointer;
}

void BDBufferAudioSource::copyIntoRing(
    const BDAudioBuffer* source, uint64_t sourceOffset, uint64_t ringOffset, uint64_t count)
{
    // Offsets and counts are in samples; the bytes per frame turn them into positions within one
    // plane.
    const uint64_t bpf = m_audioFormat.mBytesPerFrame;
    for (uint64_t p = 0; p < backingBuffer->buffersCount(); ++p) {
        auto* ring = static_cast<uint8_t*>(backingBuffer->bufferAtIndex(p));
        const auto* from = static_cast<const uint8_t*>(source->bufferAtIndex(p));
        if (ring && from)
            std::memcpy(ring + ringOffset * bpf, from + sourceOffset * bpf, count * bpf);
    }
}

void BDBufferAudioSource::copyFromRing(
    BDAudioBuffer* destination, uint64_t destinationOffset, uint64_t ringOffset, uint64_t count)
{
    const uint64_t bpf = m_audioFormat.mBytesPerFrame;
    for (uint64_t p = 0; p < backingBuffer->buffersCount(); ++p) {
        const auto* ring = static_cast<const uint8_t*>(backingBuffer->bufferAtIndex(p));
        auto* to = static_cast<uint8_t*>(destination->bufferAtIndex(p));
        if (ring && to)
            std::memcpy(to + destinationOffset * bpf, ring + ringOffset * bpf, count * bpf);
    }
}

bool BDBufferAudioSource::pushBuffer(const BDAudioBuffer* buffer)
{
    // A zero capacity has to be refused here: the loop below would take chunks of 0 and not end.
    if (!buffer || m_capacity == 0 || !AudioStreamBasicDescriptionsEqual(&buffer->format(), &m_audioFormat))
        return false;
    {
        std::lock_guard lock(m_lock);
        const uint64_t total = buffer->currentSamplesCount();
        uint64_t delivered = 0;
        while (delivered < total) {
            // Stops at the ring's end, so a push may need several rounds. With capacity 10, 8
            // samples held from 0 and 5 pushed, 2 go to position 8 and 3 to position 0; the count
            // reaches 13, is cut to 10, and reading resumes at 3.
            const uint64_t chunk = std::min(total - delivered, m_capacity - uint64_t(m_writePointer));
            copyIntoRing(buffer, delivered, uint64_t(m_writePointer), chunk);
            m_writePointer += int64_t(chunk);
            if (uint64_t(m_writePointer) == m_capacity)
                m_writePointer = 0;
            m_samplesAvailable += int64_t(chunk);
            if (uint64_t(m_samplesAvailable) > m_capacity) {
                // The oldest samples were overwritten: read on from the oldest one still held.
                m_samplesAvailable = int64_t(m_capacity);
                m_readPointer = m_writePointer;
            }
            delivered += chunk;
        }
    }
    m_audioLevelMeter->updateLevelWithAudioBuffer(buffer);
    return true;
}

void BDBufferAudioSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    if (!buffer)
        return;
    // Only the samples handed over matter: zeroing the whole pooled block costs more than the copy.
    if (numberOfSamples == 0)
        buffer->mute();
    else
        buffer->muteSamples(0, numberOfSamples);
    std::lock_guard lock(m_lock);
    // The samples were muted above, so a shortage or a different format leaves silence.
    if (numberOfSamples > 0 && AudioStreamBasicDescriptionsEqual(&buffer->format(), &m_audioFormat)) {
        numberOfSamples = std::min(numberOfSamples, buffer->maximalSamplesCount());
        uint64_t delivered = 0;
        while (m_samplesAvailable > 0 && delivered < numberOfSamples) {
            // With capacity 10, the read pointer at 8 and 5 samples held, a request for 4 takes 2
            // from position 8, then 2 from position 0, and leaves 3.
            const uint64_t chunk = std::min(
                { m_capacity - uint64_t(m_readPointer), numberOfSamples - delivered, uint64_t(m_samplesAvailable) });
            copyFromRing(buffer, delivered, uint64_t(m_readPointer), chunk);
            m_samplesAvailable -= int64_t(chunk);
            m_readPointer += int64_t(chunk);
            if (uint64_t(m_readPointer) == m_capacity)
                m_readPointer = 0;
            delivered += chunk;
        }
    }
    // Inside the lock: a push landing between the emptiness test and the reset would be lost.
    if (m_samplesAvailable == 0)
        resetLocked();
}

// The caller holds m_lock.
void BDBufferAudioSource::resetLocked()
{
    m_samplesAvailable = 0;
    m_readPointer = 0;
    m_writePointer = 0;
}

void BDBufferAudioSource::reset()
{
    std::lock_guard lock(m_lock);
    resetLocked();
}

void BDBufferAudioSource::dropPrebufferedSamplesToDuration(float seconds)
{
    std::lock_guard lock(m_lock);
    if (seconds == 0) {
        resetLocked();
        return;
    }
    // A duration that is not a number keeps everything, as does one longer than what is held.
    const double keepSamples = m_audioFormat.mSampleRate * double(seconds);
    if (std::isnan(keepSamples) || keepSamples >= double(m_samplesAvailable))
        return;
    // A negative duration keeps nothing.
    const int64_t keep = keepSamples < 0 ? 0 : int64_t(keepSamples);
    const int64_t excess = std::min(m_samplesAvailable - keep, m_samplesAvailable);
    // An empty ring leaves here at the latest, so a capacity of 0 does not reach the modulo.
    if (excess <= 0)
        return;
    // At 48000 Hz, keeping 0.1 s of 10000 samples drops 5200; a read pointer at 20000 in a ring of
    // 24000 moves to 25200 % 24000 = 1200. The write pointer stays.
    m_readPointer = int64_t((uint64_t(m_readPointer) + uint64_t(excess)) % m_capacity);
    m_samplesAvailable -= excess;
}
