#pragma once

#include "Blendora/BDAudioBuffer.h"
#include "Blendora/BDAudioLevelMeter.h"
#include "Blendora/BDPullAudioSource.h"
#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/utilities/ZVKSynchWeakHashTable.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"
#include "platform/engine/KeyValueObservable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ZVKBlendoraInput;
class ZVKBlendoraInputComposer;

// Audio destinations of an input or of the mixer (flags).
using ZVKOutputDestination = std::uint64_t;
inline constexpr ZVKOutputDestination ZVKOutputDestinationSpeakers = 1;
inline constexpr ZVKOutputDestination ZVKOutputDestinationRecording = 2;

// Frames are lent for the duration of the call; a listener that keeps one takes a reference.
class ZVK_EXPORT ZVKBlendoraInputVideoListener {
public:
    virtual ~ZVKBlendoraInputVideoListener() = default;
    virtual void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput* input, platform::PixelBuffer* buffer) = 0;
};

class ZVK_EXPORT ZVKBlendoraInputAudioListener {
public:
    virtual ~ZVKBlendoraInputAudioListener() = default;
    virtual void blendoraInputAudioBufferAvailable(ZVKBlendoraInput* input, BDAudioBuffer* buffer) = 0;
};

// Works on an input's audio in place before it is mixed.
class ZVK_EXPORT ZVKBlendoraInputAudioFilter {
public:
    virtual ~ZVKBlendoraInputAudioFilter() = default;
    virtual void filterAudioBufferFromBlendoraInput(BDAudioBuffer* buffer, ZVKBlendoraInput* input) = 0;
};

class ZVK_EXPORT ZVKVolumeController {
public:
    virtual ~ZVKVolumeController() = default;
    virtual float volume() const = 0;
    virtual void setVolume(float volume) = 0;
    virtual bool levelMeteredBeforeVolumeApplied() const = 0;
    virtual BDAudioLevelMeter* audioLevelMeter() const = 0;
    virtual ZVKOutputDestination outputDestination() const = 0;
    virtual void setOutputDestination(ZVKOutputDestination destination) = 0;
};

// Base of every live source the media mixer composes or mixes. Kinds override the capability
// answers and the start/stop hooks and call pushPixelBuffer/pushAudioBuffer; production runs
// while anybody listens. Inputs are made through create()/makeInput() (the composer holds the
// input weakly, so it is made once the input is owned).
class ZVK_EXPORT ZVKBlendoraInput : public platform::KeyValueObservable,
                                    public ZVKVolumeController,
                                    public std::enable_shared_from_this<ZVKBlendoraInput> {
public:
    using ColorCompletion = std::function<void(bool success, float red, float green, float blue)>;

    static std::shared_ptr<ZVKBlendoraInput> create() { return makeInput<ZVKBlendoraInput>(); }
    ~ZVKBlendoraInput() override;
    ZVKBlendoraInput(const ZVKBlendoraInput&) = delete;
    ZVKBlendoraInput& operator=(const ZVKBlendoraInput&) = delete;

    // Capabilities (base: nothing).
    virtual bool containsAudio() const { return false; }
    virtual bool containsVideo() const { return false; }
    virtual bool canPushAudio() const { return false; }
    virtual bool canPushVideo() const { return false; }
    virtual std::shared_ptr<BDPullAudioSource> audioSource() const { return nullptr; }
    BDAudioLevelMeter* audioLevelMeter() const override { return nullptr; }
    bool levelMeteredBeforeVolumeApplied() const override { return true; }
    // The latest frame with one reference for the caller.
    virtual PixelBufferRef retainedVideoFrame() { return nullptr; }
    virtual platform::MediaTime videoFrameTime() const { return platform::MediaTime::zero(); }
    virtual std::int64_t videoOrientation() const { return 4; }
    virtual bool videoIsMirrored() const { return false; }
    virtual std::uint32_t videoPixelFormat() const { return platform::kPixelFormat32BGRA; }
    virtual std::optional<std::string> name() const { return std::nullopt; }

    // Listeners (held weakly); every change re-evaluates whether media is pushed.
    void addVideoListener(const std::shared_ptr<ZVKBlendoraInputVideoListener>& listener);
    void removeVideoListener(const std::shared_ptr<ZVKBlendoraInputVideoListener>& listener);
    void addAudioListener(const std::shared_ptr<ZVKBlendoraInputAudioListener>& listener);
    void removeAudioListener(const std::shared_ptr<ZVKBlendoraInputAudioListener>& listener);
    bool mediaPushingStarted() const { return m_mediaPushingStarted; }

    // Called by kinds: delivers to every current listener, synchronously on the caller's thread.
    void pushPixelBuffer(platform::PixelBuffer* buffer);
    void pushAudioBuffer(BDAudioBuffer* buffer);

    virtual void prepareForDeletion() { }
    void restart();

    std::uint64_t state() const { return m_state.load(); }
    void dispatchStateChange(std::uint64_t state);

    std::shared_ptr<ZVKBlendoraInputAudioFilter> audioFilter() const;
    void setAudioFilter(std::shared_ptr<ZVKBlendoraInputAudioFilter> filter);
    float volume() const override { return m_volume.load(); }
    void setVolume(float volume) override { m_volume.store(volume); }
    ZVKOutputDestination outputDestination() const override { return m_outputDestination.load(); }
    void setOutputDestination(ZVKOutputDestination destination) override { m_outputDestination.store(destination); }
    double estimatedPlaybackLatency() const { return m_estimatedPlaybackLatency.load(); }
    void setEstimatedPlaybackLatency(double seconds);

    std::shared_ptr<ZVKBlendoraInputComposer> composer() const;
    void setComposer(std::shared_ptr<ZVKBlendoraInputComposer> composer);

    // Averages up to 3 x 3 pixels around a point given in normalised view coordinates; the
    // completion runs before this returns.
    void requestColorOfPixelAtPosition(platform::Point position, const ColorCompletion& completion);
    // {"red", "green", "blue"} in [0, 1]; null for a missing buffer or an empty window.
    static std::optional<std::map<std::string, float>> processColorRequestWithSampleBuffer(
        platform::PixelBuffer* buffer, platform::Point position);
    static platform::Point transformPointAccordingToOrientation(
        platform::Point point, std::int64_t orientation, double width, double height);

protected:
    ZVKBlendoraInput() = default;
    // Makes a kind and its composer.
    template <class T, class... Args> static std::shared_ptr<T> makeInput(Args&&... args)
    {
        std::shared_ptr<T> input(new T(std::forward<Args>(args)...));
        input->initialize();
        return input;
    }
    // Runs once the input is owned; kinds that override call the base first.
    virtual void initialize();

    virtual bool shouldProceedWithMediaProcessing() const { return true; }
    virtual void inputShouldStartPushingMedia() { }
    // Kinds that produce media also stop in their own destructor: the base destructor can no
    // longer reach their override.
    virtual void inputShouldStopPushingMedia() { }

private:
    void updatePushingState();

    std::atomic<std::uint64_t> m_state { 0 };
    std::atomic<float> m_volume { 1.0f };
    std::atomic<ZVKOutputDestination> m_outputDestination { ZVKOutputDestinationRecording };
    std::atomic<double> m_estimatedPlaybackLatency { 0 };
    mutable std::mutex m_lock; // filter and composer
    std::shared_ptr<ZVKBlendoraInputAudioFilter> m_audioFilter;
    std::shared_ptr<ZVKBlendoraInputComposer> m_composer;
    ZVKSynchWeakHashTable<ZVKBlendoraInputAudioListener> m_audioListenersHashTable;
    ZVKSynchWeakHashTable<ZVKBlendoraInputVideoListener> m_videoListenersHashTable;
    std::recursive_mutex m_pushingLock; // listener changes come from several owners; hooks may re-enter
    bool m_mediaPushingStarted = false;
};

// Reads a buffer's parameters under its lock and reports nothing (kept for callers).
ZVK_EXPORT void CVPixelBufferPrintParametersToLog(platform::PixelBuffer* buffer);
