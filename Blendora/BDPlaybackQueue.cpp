/*
 * Holds pushed audio buffers until a render call consumes them. Pushing appends at the back and
 * trims at the front, while rendering copies from the front and remembers how far into that buffer
 * it got. The offset and the deque change together under one lock, so the measured length counts
 * just the unplayed samples.
 */
#include "BDPlaybackQueue.h"

#include <algorithm>
#include <cstring>

void BDPlaybackQueue::push(const BDAudioBuffer::Ref& buffer, double maxQueuedSeconds)
{
    std::lock_guard lock(m_lock);
    playbackQueue.push_back(buffer);
    // Counted in samples: summing 10 ms steps in floating point would drop a buffer too early.
    const double maxSamples = maxQueuedSeconds * m_format.mSampleRate + 1e-6;
    // With 480-sample buffers at 48000 Hz and a 0.35 s limit, 16800 samples or 35 buffers fit; the
    // 36th makes 17280 and drops the front one.
    while (double(queuedSamplesLocked()) > maxSamples && playbackQueue.size() >= 2) {
        playbackQueue.pop_front();
        // The offset belongs to the dropped buffer; keeping it would skip the start of the next
        // one.
        samplesOffsetInFirstBuffer = 0;
    }
}

void BDPlaybackQueue::clear()
{
    std::lock_guard lock(m_lock);
    playbackQueue.clear();
    samplesOffsetInFirstBuffer = 0;
}

uint64_t BDPlaybackQueue::queuedSamplesLocked() const
{
    uint64_t samples = 0;
    for (const auto& buffer : playbackQueue)
        samples += buffer->currentSamplesCount();
    return samples - samplesOffsetInFirstBuffer;
}

double BDPlaybackQueue::queuedDuration() const
{
    std::lock_guard lock(m_lock);
    return double(queuedSamplesLocked()) / m_format.mSampleRate;
}

size_t BDPlaybackQueue::count() const
{
    std::lock_guard lock(m_lock);
    return playbackQueue.size();
}

uint64_t BDPlaybackQueue::offsetInFirstBuffer() const
{
    std::lock_guard lock(m_lock);
    return samplesOffsetInFirstBuffer;
}

void BDPlaybackQueue::render(AudioBufferList* list, uint32_t frames)
{
    if (!list)
        return;
    const uint64_t bpf = m_format.mBytesPerFrame;
    for (uint32_t p = 0; p < list->mNumberBuffers; ++p) {
        if (list->mBuffers[p].mData)
            std::memset(list->mBuffers[p].mData, 0, list->mBuffers[p].mDataByteSize);
    }
    std::lock_guard lock(m_lock);
    uint64_t delivered = 0;
    while (!playbackQueue.empty() && delivered < frames) {
        const BDAudioBuffer* first = playbackQueue.front().get();
        // A request for 1024 frames over 480-sample buffers copies 480, 480 and 64, leaving the
        // offset at 64 in the third.
        const uint64_t chunk
            = std::min<uint64_t>(frames - delivered, first->currentSamplesCount() - samplesOffsetInFirstBuffer);
        for (uint32_t p = 0; p < list->mNumberBuffers && p < first->buffersCount(); ++p) {
            auto* to = static_cast<uint8_t*>(list->mBuffers[p].mData);
            const auto* from = static_cast<const uint8_t*>(first->bufferAtIndex(p));
            if (to && from && (delivered + chunk) * bpf <= list->mBuffers[p].mDataByteSize)
                std::memcpy(to + delivered * bpf, from + samplesOffsetInFirstBuffer * bpf, chunk * bpf);
        }
        samplesOffsetInFirstBuffer += chunk;
        // An empty buffer gives a chunk of 0 and is removed here, so the loop still ends.
        if (samplesOffsetInFirstBuffer >= first->currentSamplesCount()) {
            playbackQueue.pop_front();
            samplesOffsetInFirstBuffer = 0;
        }
        delivered += chunk;
    }
}
