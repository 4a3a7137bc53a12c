#pragma once

#include "BDDecodedAudioCursor.h"
#include "BDPullAudioSource.h"
#include "platform/core/Executor.h"
#include "platform/core/PixelBuffer.h"

#include <memory>
#include <mutex>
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

private:
    bool initReader();
    bool playbackReader(bool announce);
    void cleanupReader(bool resetPosition);
    void loadNextVideoFrameIfRequired(bool announce);
    void setPosition(CMTime position);

    std::string m_url;
    std::string m_path;
    uint32_t m_videoFormat;
    CMTime m_duration;
    bool m_hasAudioTrack = false;
    int64_t m_videoOrientation = 4;

    mutable std::recursive_mutex audioProccessingLock;
    mutable std::recursive_mutex videoProccessingLock;
    std::unique_ptr<platform::VideoDecoder> assetReaderVideoOutput;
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
