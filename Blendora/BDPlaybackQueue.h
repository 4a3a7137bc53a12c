#pragma once

#include "BDAudioBuffer.h"

#include <deque>
#include <mutex>

// The output's queue of buffers waiting to play, with its trimming rule and the render step that
// drains it. Internal to the library; all access holds the queue lock.
class BDPlaybackQueue {
public:
    explicit BDPlaybackQueue(const AudioStreamBasicDescription& format)
        : m_format(format)
    {
    }

    // Appends, then drops the oldest buffers while the queue holds more than `maxQueuedSeconds`
    // and at least two buffers: the newest one is never dropped.
    void push(const BDAudioBuffer::Ref& buffer, double maxQueuedSeconds);
    void clear();
    double queuedDuration() const;
    size_t count() const;
    uint64_t offsetInFirstBuffer() const;
    // Fills `list` (the output's format) with up to `frames` queued frames; silence after them.
    void render(AudioBufferList* list, uint32_t frames);

private:
    uint64_t queuedSamplesLocked() const;

    AudioStreamBasicDescription m_format;
    mutable std::mutex m_lock;
    std::deque<BDAudioBuffer::Ref> playbackQueue;
    uint64_t samplesOffsetInFirstBuffer = 0;
};
