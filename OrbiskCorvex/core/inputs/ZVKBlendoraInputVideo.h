#pragma once

#include "Blendora/BDVideoFileSource.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"

#include <memory>
#include <string>

// "BDVideoFileSourceDidFinishReadingNotification": the movie of an input (the sender) ended.
ZVK_EXPORT extern const char ZVKBlendoraInputVideoDidFinishReadingNotification[];

// A movie as a mixer input: its source serves the audio the mixer pulls and announces the frames
// that follow it, which the input pushes to its video listeners (on the main queue).
class ZVK_EXPORT ZVKBlendoraInputVideo : public ZVKBlendoraInput, public BDVideoFileSourceDelegate {
public:
    // Null for a null source.
    static std::shared_ptr<ZVKBlendoraInputVideo> initWithVideoSource(std::shared_ptr<BDVideoFileSource> videoSource);
    // Null when the movie cannot be read.
    static std::shared_ptr<ZVKBlendoraInputVideo> initWithVideoURL(
        const std::string& videoURL, const AudioStreamBasicDescription& outputAudioFormat);
    // A movie whose frames a video composition makes (the documents' compositions implement one),
    // with the sound of the file at `assetURL`, silent when it is empty. Null when the movie cannot
    // be read.
    static std::shared_ptr<ZVKBlendoraInputVideo> initWithAsset(const std::string& assetURL,
        std::shared_ptr<BDVideoComposition> videoComposition, const AudioStreamBasicDescription& outputAudioFormat);
    ~ZVKBlendoraInputVideo() override;

    bool containsVideo() const override { return true; }
    bool containsAudio() const override { return true; }
    bool canPushVideo() const override { return true; }
    std::shared_ptr<BDPullAudioSource> audioSource() const override { return videoSource; }
    BDAudioLevelMeter* audioLevelMeter() const override { return videoSource->audioLevelMeter(); }
    std::uint32_t videoPixelFormat() const override { return platform::kPixelFormat32BGRA; }
    std::optional<std::string> name() const override { return "Video"; }
    PixelBufferRef retainedVideoFrame() override { return videoSource->retainedVideoFrame(); }
    platform::MediaTime videoFrameTime() const override { return videoSource->videoFrameTime(); }
    std::int64_t videoOrientation() const override { return videoSource->videoOrientation(); }

    bool paused() const { return videoSource->paused(); }
    void setPaused(bool paused);
    bool looped() const { return videoSource->looped(); }
    void setLooped(bool looped) { videoSource->setLooped(looped); }
    platform::MediaTime mediaDuration() const { return videoSource->mediaDuration(); }
    platform::MediaTime mediaPlaybackPosition() const { return videoSource->mediaPlaybackPosition(); }
    void setMediaPlaybackPosition(platform::MediaTime position) { videoSource->setMediaPlaybackPosition(position); }
    const std::shared_ptr<BDVideoFileSource>& source() const { return videoSource; }

    void videoFileSourceNewVideoFrameIsAvailable(BDVideoFileSource*, platform::PixelBuffer* frame) override;
    void videoFileSourceDidFinishedReading(BDVideoFileSource*) override;

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    explicit ZVKBlendoraInputVideo(std::shared_ptr<BDVideoFileSource> source);
    void initialize() override;

private:
    const std::shared_ptr<BDVideoFileSource> videoSource;
};
