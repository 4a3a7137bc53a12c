#pragma once

#include "BDAudioLevelMeter.h"
#include "BDExport.h"
#include "BDPullAudioSource.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class BDMultichannelMixerUnit;

// One pulled source with its own volume in each of the two streams.
class BD_EXPORT BDAudioMixerInput {
public:
    explicit BDAudioMixerInput(std::shared_ptr<BDPullAudioSource> source);
    // Null without a source.
    static std::shared_ptr<BDAudioMixerInput> create(std::shared_ptr<BDPullAudioSource> source);

    // Volumes are linear gains from 0 to 1, the mixing unit's range: others are clamped into
    // it, and one that is not a number is 0.
    float volumeInRecordingStream() const { return m_volumeInRecordingStream.load(); }
    void setVolumeInRecordingStream(float volume);
    float volumeInPlaybackStream() const { return m_volumeInPlaybackStream.load(); }
    void setVolumeInPlaybackStream(float volume);
    const std::shared_ptr<BDPullAudioSource>& audioSource() const { return m_audioSource; }
    const BDAudioBuffer::Ref& buffer() const { return m_buffer; }

private:
    std::atomic<float> m_volumeInRecordingStream { 1.0f };
    std::atomic<float> m_volumeInPlaybackStream { 1.0f };
    std::shared_ptr<BDPullAudioSource> m_audioSource;
    BDAudioBuffer::Ref m_buffer;
};

// Mixes pull sources into a recording stream and a playback stream, one step at a time, on the
// caller's thread. Sources and outputs must be in the mixer's format.
class BD_EXPORT BDAudioMixer {
public:
    using PreMixingCallback = std::function<void(int64_t inputIndex, BDAudioBuffer* buffer)>;
    static constexpr uint32_t maxFramesNumbersProcessedAtOnce = 4096;

    explicit BDAudioMixer(const AudioStreamBasicDescription& format);
    ~BDAudioMixer();
    // Null for an unsupported format or one the mixing unit cannot mix (32-bit float and 16-bit
    // integer linear PCM).
    static std::shared_ptr<BDAudioMixer> create(const AudioStreamBasicDescription& format);

    // False (and nothing added) for a missing source or one in another format.
    bool addPullAudioSource(const std::shared_ptr<BDPullAudioSource>& source);
    // Waits for a step in progress: once it returns the source is no longer pulled.
    void removePullAudioSource(const BDPullAudioSource* source);
    std::vector<std::shared_ptr<BDPullAudioSource>> pullAudioSources() const;
    void setVolumeInRecordingStream(float volume, int64_t index);
    void setVolumeInPlaybackStream(float volume, int64_t index);

    // One step: pulls every source for n samples and writes both mixes into the given buffers,
    // which hold n current samples in the mixer's format (any other output is left as it is).
    void mixSamplesNumber(uint64_t n, BDAudioBuffer* writeBuffer, BDAudioBuffer* playbackBuffer,
        const PreMixingCallback& preMixingCallback = nullptr);
    void dropPrebufferedAudioSamplesToDuration(float seconds);

    BDAudioLevelMeter* playbackLevelMeter() const { return m_playbackLevelMeter.get(); }
    BDAudioLevelMeter* recordingLevelMeter() const { return m_recordingLevelMeter.get(); }
    const AudioStreamBasicDescription& audioFormat() const { return m_audioFormat; }
    uint32_t inputBusCount() const;
    bool isValid() const { return m_valid; }

private:
    using InputList = std::vector<std::shared_ptr<BDAudioMixerInput>>;
    bool initMixer();
    bool setupInputsCount(uint32_t count);
    void mixBuffers(
        const std::vector<BDAudioBuffer*>& buffers, const std::vector<float>& volumes, BDAudioBuffer* output);
    void fillAudioBufferForMixing(AudioBufferList* list, uint32_t frames, uint32_t bus, uint32_t* flags);
    static void readBufferStaticCallback(void* context, uint32_t* actionFlags, double sampleTime, uint32_t bus,
        uint32_t frames, AudioBufferList* ioData);
    std::shared_ptr<const InputList> inputsSnapshot() const;
    // Publishes a new list (under the input list's monitor) and hands back the one it replaces.
    std::shared_ptr<const InputList> replaceInputs(std::shared_ptr<const InputList> list);

    AudioStreamBasicDescription m_audioFormat;
    mutable std::mutex m_lock; // the input list's monitor, held for a whole step
    // Copy on write. The pointer has a lock of its own, held only to copy or swap it: the
    // volume setters and listing never wait for a step. (libstdc++ 12's atomic shared_ptr
    // releases its load without ordering against the next store.)
    mutable std::mutex m_snapshotLock;
    std::shared_ptr<const InputList> pullInputSources;
    const std::vector<BDAudioBuffer*>* currentlyRenderredBuffers = nullptr;
    std::unique_ptr<BDMultichannelMixerUnit> mixerNodeInstance;
    double mixerTime = 0;
    int32_t currentMixingOffsetInSamples = 0;
    std::unique_ptr<BDAudioLevelMeter> m_playbackLevelMeter;
    std::unique_ptr<BDAudioLevelMeter> m_recordingLevelMeter;
    bool m_valid = false;
    // Reused by every step so that mixing allocates nothing.
    std::vector<BDAudioBuffer*> m_streamBuffers;
    std::vector<float> m_streamVolumes;
    AudioBufferList* m_outputList = nullptr;
    std::vector<uint8_t> m_outputListStorage;
};
