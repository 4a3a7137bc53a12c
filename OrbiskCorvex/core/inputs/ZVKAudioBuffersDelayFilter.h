#pragma once

#include "Blendora/BDAudioBuffer.h"
#include "OrbiskCorvex/core/ZVKExport.h"

#include <atomic>
#include <deque>
#include <mutex>

// Holds a microphone's audio back by a number of seconds, in step with the frame delay of the same
// input, and hands each sample buffer on as a BDAudioBuffer. Called on the capture input's audio
// queue; the delay may change from any thread.
class ZVK_EXPORT ZVKAudioBuffersDelayFilter {
public:
    ZVKAudioBuffersDelayFilter()
        : ZVKAudioBuffersDelayFilter(0)
    {
    }
    explicit ZVKAudioBuffersDelayFilter(float delay);

    float delay() const { return m_delay.load(); }
    // Another value empties the queue; the same one keeps it.
    void setDelay(float delay);

    // The buffer to use now, or null. Without a delay, a view over the sample's audio. With one, a
    // copy is queued and the oldest buffer handed out once the newest is a delay later; so the
    // answers are null for the first delay, then every buffer once, in order. A buffer is never
    // handed out twice: repeated audio is audible.
    BDAudioBuffer::Ref processAudioBuffer(const CMSampleBufferRef& sampleBuffer);
    std::size_t queuedBuffersCount() const;

private:
    std::atomic<float> m_delay;
    // The processing monitor: processing and delay changes.
    mutable std::mutex m_processSyncObj;
    std::deque<BDAudioBuffer::Ref> m_audioBuffers;
};
