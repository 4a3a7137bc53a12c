#pragma once

#include "BDDecodedAudioCursor.h"
#include "BDPullAudioSource.h"
#include "BDVideoComposition.h"
#include "platform/core/Executor.h"
#include "platform/core/PixelBuffer.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class VideoDecoder;
}

class BDVideoFileSource;

// Both operations are optional (the defaults do nothing).
class BD_EXPORT BDVideoFileSourceDelegate {
public:
    virtual ~BDVideoFileSourceDelegate() = default;
    // On the delegate's queue; the pixel buffer is lent for the call.
    virtual void videoFileSourceNewVideoFrameIsAvailable(BDVideoFileSource*, platform::PixelBuffer*) { }
    // On the pulling thread.
    virtual void videoFileSourceDidFinishedReading(BDVideoFileSource*) { }
};

// A movie as a pull source whose video follows its audio: after each pull the current frame is
// the first one due at or after the audio delivered so far, and each new frame is announced.
class BD_EXPORT BDVideoFileSource : public BDPullAudioSource, public std::enable_shared_from_this<BDVideoFileSource> {
public:
    BDVideoFileSource(const std::string& url, uint32_t videoFormat, const AudioStreamBasicDescription& audioFormat);
    ~BDVideoFileSource() override;
    // Null without a video track or when the movie cannot be read.
    static std::shared_ptr<BDVideoFileSource> create(
        const std::string& url, uint32_t videoFormat, const AudioStreamBasicDescription& audioFormat);
    // A movie whose frames a video composition makes. Its sound is that of the file at `assetURL`;
    // with an empty URL the composition is the whole movie, sound included.
    // Without a composition the same as `create`. Null when a given file cannot be read or the
    // composition's first frame cannot be made. Waits for that frame: never on the thread that
    // composes.
    static std::shared_ptr<BDVideoFileSource> initWithAsset(const std::string& assetURL,
        std::shared_ptr<BDVideoComposition> videoComposition, uint32_t videoFormat,
        const AudioStreamBasicDescription& audioFormat);

    // Frame notices go to `callbackQueue` (the main queue when null); the delegate is held weakly.
    void setDelegate(const std::shared_ptr<BDVideoFileSourceDelegate>& delegate, platform::Executor* callbackQueue);
    std::shared_ptr<BDVideoFileSourceDelegate> delegate() const;

    bool moreDataAvailableToPull() override;
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples) override;
    void reset() override;
    CMTime mediaDuration() const override { return m_duration; }
    CMTime mediaPlaybackPosition() const override;
    void setMediaPlaybackPosition(CMTime position) override;

    // The current frame, retained for the caller, or null.
    platform::Ref<platform::PixelBuffer> retainedVideoFrame() const;
    // Its time stamp, zero without one.
    CMTime videoFrameTime() const;
    int64_t videoOrientation() const { return m_videoOrientation; }
    uint32_t videoFormat() const { return m_videoFormat; }
    const std::string& url() const { return m_url; }
    const std::shared_ptr<BDVideoComposition>& videoComposition() const { return m_videoComposition; }

private:
    bool initReader();
    bool playbackReader(bool announce);
    void cleanupReader(bool resetPosition);
    void loadNextVideoFrameIfRequired(bool announce);
    void setPosition(CMTime position);
    // Composition frames are asked for ahead and never waited for while pulling: the current
    // frame stays until the one due has been composed.
    platform::Ref<platform::SampleBuffer> takeComposedFrameDueAt(CMTime clock);
    void requestComposedFrame(CMTime time);
    void restartComposition(CMTime from);
    bool waitForFirstComposedFrame();
    CMTime compositionGridTimeAtOrAfter(CMTime time) const;
    bool playsCompositionSound() const { return m_videoComposition && m_url.empty(); }
    void readCompositionSound(BDAudioBuffer* buffer, uint64_t numberOfSamples);

    std::string m_url;
    std::string m_path;
    uint32_t m_videoFormat;
    CMTime m_duration;
    bool m_hasAudioTrack = false;
    int64_t m_videoOrientation = 4;

    mutable std::recursive_mutex audioProccessingLock;
    mutable std::recursive_mutex videoProccessingLock;
    std::unique_ptr<platform::VideoDecoder> assetReaderVideoOutput;
    std::shared_ptr<BDVideoComposition> m_videoComposition;
    CMTime m_compositionStart = CMTime::zero(); // where the reader starts: zero, or a seek's time
    bool m_currentFrameIsStale = false; // shown after a restart until the first new frame comes
    // The composition's sound: its stretches, the one being read and the samples read so far.
    std::vector<BDVideoComposition::AudioStretch> m_audioStretches;
    size_t m_audioStretchIndex = 0;
    bool m_audioStretchOpen = false;
    uint64_t m_audioSamplePosition = 0;
    // A leaf lock: the composition's answers arrive under it on the composing thread.
    mutable std::mutex m_composedLock;
    std::condition_variable m_composedCondition;
    uint64_t m_compositionGeneration = 0; // answers to an earlier start are dropped
    bool m_compositionReading = false;
    bool m_compositionFailed = false;
    std::optional<CMTime> m_composingTime;
    platform::Ref<platform::SampleBuffer> m_composedSample;
    BDDecodedAudioCursor assetReaderAudioOutput;
    std::atomic<bool> moreVideoDataIsAvailable { false };
    std::atomic<bool> moreAudioDataIsAvailable { false };
    mutable std::mutex m_positionLock;
    CMTime currentAudioBasedTime = CMTime::zero();
    platform::Ref<platform::SampleBuffer> currentVideoBuffer;

    mutable std::mutex m_delegateLock;
    std::weak_ptr<BDVideoFileSourceDelegate> m_delegate;
    platform::Executor* delegateCallbackQueue = nullptr;
};
