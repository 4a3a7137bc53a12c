#pragma once

#include "BDAudioLevel.h"
#include "BDExport.h"
#include "BDTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class BDMemoryBlock;

BD_EXPORT bool AudioStreamBasicDescriptionsEqual(
    const AudioStreamBasicDescription* a, const AudioStreamBasicDescription* b);

// Linear PCM over one plane per channel (non-interleaved) or one interleaved plane. Memory is
// borrowed pool blocks, owned heap memory, or a view over a parent buffer, a sample buffer or a
// buffer list. Counts are in frames ("samples"). Used by one thread at a time; only the time
// stamp may be read and written concurrently.
class BD_EXPORT BDAudioBuffer : public platform::RefCounted<BDAudioBuffer> {
public:
    using Ref = platform::Ref<BDAudioBuffer>;

    // One pool block per plane (capacity 0 without a shared pool).
    static Ref create(const AudioStreamBasicDescription& format);
    // Owned zeroed planes of `numberOfSamples` frames, all current.
    static Ref create(const AudioStreamBasicDescription& format, uint64_t numberOfSamples);
    // A view over the sample buffer's audio, which is kept alive.
    static Ref createWithSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    static Ref createWithCopyingSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    // A view over the list's memory; nothing is kept alive.
    static Ref createWithAudioBuffersList(const AudioBufferList* list, const AudioStreamBasicDescription& format);
    // A view of `samplesCount` frames from `startSample`; keeps the parent alive.
    static Ref createWithParentAudioBuffer(const Ref& parent, uint64_t startSample, uint64_t samplesCount);

    // The bounds of a supported format: a sample rate of 1 Hz up to this, 1 up to 64 channels,
    // values of 1 up to 64 bits.
    static constexpr double kMaximumSampleRate = 768000;
    static constexpr uint32_t kMaximumChannels = 64;
    static constexpr uint32_t kMaximumBitsPerChannel = 64;

    // Present, rate and channels within the bounds, bytes per packet equal to bytes per frame,
    // and a frame large enough for its values (one per channel interleaved, one per plane
    // otherwise) but no more than 8 bytes a value.
    static bool isFormatSupported(const AudioStreamBasicDescription* format);
    static uint32_t audioBuffersListBufferChannelsCountForFormat(const AudioStreamBasicDescription& format);

    const AudioStreamBasicDescription& format() const { return audioFormat; }
    uint64_t buffersCount() const { return m_buffersCount; }
    uint32_t channelsCount() const { return audioFormat.mChannelsPerFrame; }
    CMTime duration() const;
    void* bufferAtIndex(uint64_t index) const;
    uint64_t bufferByteSizeAtIndex(uint64_t index) const;
    uint64_t currentSamplesCount() const { return m_currentSamplesCount; }
    uint64_t maximalSamplesCount() const { return m_maximalSamplesCount; }
    bool reusable() const { return m_reusable; }
    CMTime presentationTimestamp() const;
    void setPresentationTimestamp(CMTime timestamp);

    bool extendBySamplesNumber(uint64_t n);
    bool reduceBySampleNumbers(uint64_t n);
    void mute();
    // Zeroes `count` samples from `start` in every plane (within the capacity).
    void muteSamples(uint64_t start, uint64_t count);
    void reset();
    bool setContentsFromBuffer(const BDAudioBuffer* source, uint64_t startingFromSample);
    Ref childBufferStartingWithSample(uint64_t start, uint64_t samplesCount);
    // A new list (free() it) pointing at the planes' current samples.
    AudioBufferList* audioBuffersList() const;
    bool fillAudioBuffersListWithContent(AudioBufferList* list) const;
    // A sample buffer over the planes without copying; keeps this buffer alive; stamped zero.
    CMSampleBufferRef generateRetainedSampleBufferNoCopy();
    // Process-wide phase counter, loaded from and stored to `phase` when given.
    void fillWithSineOfFrequency(float frequency, int32_t* phase);
    BDAudioLevel levelForChannelAtIndex(uint32_t channelIndex) const;
    void amplifyBy(const BDAudioLevel& level);

private:
    friend class platform::RefCounted<BDAudioBuffer>;
    BDAudioBuffer() = default;
    ~BDAudioBuffer();

    static Ref initAudioBufferFromSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool copying);
    void initBuffersListToStoreFormat(const AudioStreamBasicDescription& format);
    uint64_t bufferIndexForChannelIndex(uint32_t channel) const;
    bool isInterleaved() const { return !platform::isNonInterleaved(audioFormat); }

    struct Items {
        std::vector<std::shared_ptr<BDMemoryBlock>> blocks;
        Ref parent;
        CMSampleBufferRef sampleBuffer;
    };

    AudioStreamBasicDescription audioFormat {};
    std::vector<uint8_t*> buffers;
    std::vector<uint64_t> bufferByteSizes;
    uint64_t m_buffersCount = 0;
    uint64_t m_currentSamplesCount = 0;
    uint64_t m_maximalSamplesCount = 0;
    Items itemsToBeDestroyedOnDealloc;
    bool shouldFreeBuffersMemoryOnDealloc = false;
    bool m_reusable = false;
    mutable std::atomic_flag m_timestampLock = ATOMIC_FLAG_INIT;
    CMTime m_presentationTimestamp;
};
