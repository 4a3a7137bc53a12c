#pragma once

#include "Blendora/BDAudioMixer.h"
#include "Blendora/BDOutput.h"
#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/filters/ZVKBlendoraPostprocessingFilter.h"
#include "OrbiskCorvex/core/filters/ZVKStreamDelayFilter.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInputComposer.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class ZVKBlendora;

// Receives the mixer's frames and recording audio; every operation is optional.
class ZVK_EXPORT ZVKBlendoraDataConsumer {
public:
    virtual ~ZVKBlendoraDataConsumer() = default;
    // Video-processing queue.
    virtual void blendoraDataConsumerIsAboutToStartFrameProcessing(ZVKBlendora*) { }
    virtual void blendoraDataConsumerProcessedVideoFrameAvailableWithTexture(ZVKBlendora*, const ZVKTextureRef&) { }
    virtual void blendoraDataConsumerFrameProcessingIsFinished(ZVKBlendora*, bool /*success*/) { }
    virtual void blendoraDataConsumerRenderingParametersChanged(ZVKBlendora*) { }
    // The mixer's audio queue, one call per mixed piece, in order.
    virtual void blendoraDataConsumerAudioBufferAvailable(ZVKBlendora*, BDAudioBuffer*) { }
};

// The media mixer. The master video input paces the video: each of its frames composes every
// active video input into one output frame (then the post-processing filter). The master audio
// input paces the audio: each of its buffers is mixed in pieces of at most 10 ms from the
// sources of the active audio inputs into a recording mix (to the consumer) and a playback mix
// (to the device output). Audio mixed while a frame is composed is handed over just before the
// frame is announced.
class ZVK_EXPORT ZVKBlendora : public platform::KeyValueObservable,
                               public ZVKBlendoraInputVideoListener,
                               public ZVKBlendoraInputAudioListener,
                               public ZVKVolumeController,
                               public std::enable_shared_from_this<ZVKBlendora> {
public:
    using InputList = std::vector<std::shared_ptr<ZVKBlendoraInput>>;

    // Null without a GL driver or with an audio format the audio mixer cannot mix. The device
    // output is optional: without a sound server the playback mix goes nowhere.
    static std::shared_ptr<ZVKBlendora> initWithOutputVideoSize(
        platform::Size outputVideoSize, const AudioStreamBasicDescription& outputAudioFormat);
    ~ZVKBlendora() override;
    ZVKBlendora(const ZVKBlendora&) = delete;
    ZVKBlendora& operator=(const ZVKBlendora&) = delete;

    bool start();
    void pause();
    bool started() const { return m_started.load(); }

    void lock();
    void unlockAndForceRefresh();
    bool locked() const { return m_locked.load(); }

    std::shared_ptr<ZVKBlendoraInput> masterVideoInput() const;
    void setMasterVideoInput(const std::shared_ptr<ZVKBlendoraInput>& input);
    std::shared_ptr<ZVKBlendoraInput> masterAudioInput() const;
    void setMasterAudioInput(const std::shared_ptr<ZVKBlendoraInput>& input);

    InputList activeVideoInputs() const;
    void setActiveVideoInputs(const InputList& inputs);
    InputList activeAudioStreamInputs() const;
    void setActiveAudioStreamInputs(const InputList& inputs);
    void addActiveInput(const std::shared_ptr<ZVKBlendoraInput>& input);
    void addAudioInput(const std::shared_ptr<ZVKBlendoraInput>& input);
    void removeAudioInput(const std::shared_ptr<ZVKBlendoraInput>& input);
    void removeActiveInput(const std::shared_ptr<ZVKBlendoraInput>& input);

    platform::Size outputVideoSize() const;
    void setOutputVideoSize(platform::Size size);
    std::shared_ptr<ZVKBlendoraPostprocessingFilter> postprocessingFilter() const;
    void setPostprocessingFilter(std::shared_ptr<ZVKBlendoraPostprocessingFilter> filter);
    std::shared_ptr<ZVKBlendoraDataConsumer> dataConsumer() const;
    void setDataConsumer(std::weak_ptr<ZVKBlendoraDataConsumer> consumer);

    ZVKTextureRef outputTexture() const;
    // Lent: valid until the next frame. Its bytes are there once the frame's GPU work has
    // completed (any later task on the video-processing queue sees them).
    platform::PixelBuffer* outputPixelBuffer() const;

    const std::shared_ptr<BDOutput>& audioOutput() const { return m_audioOutput; }
    BDAudioLevelMeter* audioLevelMeter() const override;
    BDAudioLevelMeter* playbackAudioLevelMeter() const;
    bool levelMeteredBeforeVolumeApplied() const override { return false; }
    float volume() const override { return m_volume.load(); }
    void setVolume(float volume) override { m_volume.store(volume); }
    ZVKOutputDestination outputDestination() const override { return m_outputDestination.load(); }
    void setOutputDestination(ZVKOutputDestination destination) override { m_outputDestination.store(destination); }
    void dropPrebufferedAudioSamplesToDuration(float seconds);
    bool applicationIsActive() const;

    // Frames not composed because every output buffer was still held downstream.
    std::uint64_t droppedFramesCount() const;
    // Compositions that drew the first layer by copy (fast path).
    const std::shared_ptr<_ZVKBlendoraVideoComposer>& videoComposer() const { return m_videoComposer; }
    std::int32_t maxAudioSamplesNumberToProcessAtOnce() const { return m_maxAudioSamplesNumberToProcessAtOnce; }

    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput* input, platform::PixelBuffer* buffer) override;
    void blendoraInputAudioBufferAvailable(ZVKBlendoraInput* input, BDAudioBuffer* buffer) override;

private:
    ZVKBlendora(platform::Size size, const AudioStreamBasicDescription& format);
    bool initialize();
    void rebuildPixelBufferAttributes();
    void composeVideoFrameIfRequired();
    void setDelayingAudioBuffers(bool delaying);
    void processMasterAudioBuffer(BDAudioBuffer* buffer);
    void runAudioMixingStepWithPrimaryBuffer(BDAudioBuffer* primary);
    void addListenerToMasterVideoInputIfNeeded();
    void addListenerToMasterAudioInputIfNeeded();
    void removeListenerFromMasterVideoInput();
    void removeListenerFromMasterAudioInput();
    void setOutputs(ZVKTextureRef texture, platform::PixelBuffer* buffer);
    void notifyRenderingParametersChanged();

    AudioStreamBasicDescription m_audioFormat;
    std::atomic<bool> m_started { false };
    std::atomic<bool> m_locked { false };
    mutable std::recursive_mutex m_applicationStateLock;
    bool m_applicationIsActive = true;

    ZVKMetalDriver* m_driver = nullptr;
    std::unique_ptr<platform::SerialQueue> m_audioStreamProcessingQueue;

    // Guards the input lists, the masters, the audio mixer's sources and reconfiguration.
    mutable std::recursive_mutex m_audioProcessingLock;
    platform::Size m_outputVideoSize;
    ZVKPixelBufferAttributes m_pixelBufferAttributes;
    std::shared_ptr<ZVKBlendoraInput> m_masterVideoInput;
    std::shared_ptr<ZVKBlendoraInput> m_masterAudioInput;
    std::atomic<bool> m_listeningMasterVideoInput { false };
    std::atomic<bool> m_listeningMasterAudioInput { false };
    InputList m_activeVideoInputs;
    InputList m_activeAudioStreamInputs;
    // The inputs behind the audio mixer's sources, index for index: volumes and filters pair
    // with the source they belong to, even when an active input has no source.
    InputList m_mixedAudioInputs;
    std::int32_t m_maxAudioSamplesNumberToProcessAtOnce = 0;

    ZVKMetalTextureCacheRef m_coreVideoTexturesCache;
    std::shared_ptr<ZVKStreamDelayFilter<BDAudioBuffer::Ref>> m_playbackAudioBuffersStreamDelayFilter;
    std::shared_ptr<ZVKStreamDelayFilter<BDAudioBuffer::Ref>> m_writeAudioBuffersStreamDelayFilter;
    std::shared_ptr<ZVKBlendoraPostprocessingFilter> m_postprocessingFilter;
    mutable std::mutex m_consumerLock;
    std::weak_ptr<ZVKBlendoraDataConsumer> m_dataConsumer;
    std::shared_ptr<_ZVKBlendoraVideoComposer> m_videoComposer;
    std::shared_ptr<BDAudioMixer> m_audioMixer;
    std::shared_ptr<BDOutput> m_audioOutput;
    std::atomic<float> m_volume { 1.0f };
    std::atomic<ZVKOutputDestination> m_outputDestination { ZVKOutputDestinationRecording };

    mutable std::mutex m_outputLock;
    ZVKTextureRef m_outputTexture;
    PixelBufferRef m_outputPixelBuffer;
};
