#pragma once

#include "BDPullAudioSource.h"

#include <mutex>

BD_EXPORT extern const float kDefaultBackingBufferDurationSeconds;

// A ring that one thread pushes into and the mixer pulls from. A full ring overwrites its oldest
// samples; an empty one delivers silence.
class BD_EXPORT BDBufferAudioSource : public BDPullAudioSource {
public:
    BDBufferAudioSource(const AudioStreamBasicDescription& format, uint64_t numberOfSamplesToStore);
    // A ring of half a second.
    static std::shared_ptr<BDBufferAudioSource> create(const AudioStreamBasicDescription& format);
    static std::shared_ptr<BDBufferAudioSource> create(
        const AudioStreamBasicDescription& format, uint64_t numberOfSamplesToStore);

    // Buffers in another format are refused (false).
    bool pushBuffer(const BDAudioBuffer* buffer);
    int64_t samplesAvailable() const;
    uint64_t capacity() const { return m_capacity; }
    int64_t readPointer() const;
    int64_t writePointer() const;

    bool moreDataAvailableToPull() override { return samplesAvailable() > 0; }
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;
    void reset() override;
    void dropPrebufferedSamplesToDuration(float seconds) override;

private:
    void copyIntoRing(const BDAudioBuffer* source, uint64_t sourceOffset, uint64_t ringOffset, uint64_t count);
    void copyFromRing(BDAudioBuffer* destination, uint64_t destinationOffset, uint64_t ringOffset, uint64_t count);
    void resetLocked();

    mutable std::recursive_mutex m_lock;
    BDAudioBuffer::Ref backingBuffer;
    uint64_t m_capacity = 0;
    int64_t m_readPointer = 0;
    int64_t m_writePointer = 0;
    int64_t m_samplesAvailable = 0;
};
