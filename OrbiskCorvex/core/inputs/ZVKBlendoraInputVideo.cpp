/*
 * Wraps a movie source as a mixer input. The factory functions build a source and hand it to one
 * common path, which refuses a null one. Once the input is shared-owned, it registers as the
 * source's delegate; from then on new frames go straight to the video listeners, and the end of
 * reading becomes a notification with the input as sender.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputVideo.h"

#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"

const char ZVKBlendoraInputVideoDidFinishReadingNotification[] = "BDVideoFileSourceDidFinishReadingNotification";

std::shared_ptr<ZVKBlendoraInputVideo> ZVKBlendoraInputVideo::initWithVideoSource(
    std::shared_ptr<BDVideoFileSource> videoSource)
{
    if (!videoSource)
        return nullptr;
    return makeInput<ZVKBlendoraInputVideo>(std::move(videoSource));
}

std::shared_ptr<ZVKBlendoraInputVideo> ZVKBlendoraInputVideo::initWithVideoURL(
    const std::string& videoURL, const AudioStreamBasicDescription& outputAudioFormat)
{
    // A source that could not be created arrives as null and is turned away by the shared path.
    return initWithVideoSource(BDVideoFileSource::create(videoURL, platform::kPixelFormat32BGRA, outputAudioFormat));
}

std::shared_ptr<ZVKBlendoraInputVideo> ZVKBlendoraInputVideo::initWithAsset(const std::string& assetURL,
    std::shared_ptr<BDVideoComposition> videoComposition, const AudioStreamBasicDescription& outputAudioFormat)
{
    return initWithVideoSource(BDVideoFileSource::initWithAsset(
        assetURL, std::move(videoComposition), platform::kPixelFormat32BGRA, outputAudioFormat));
}

ZVKBlendoraInputVideo::ZVKBlendoraInputVideo(std::shared_ptr<BDVideoFileSource> source)
    : videoSource(std::move(source))
{
}

void ZVKBlendoraInputVideo::initialize()
{
    // The delegate needs shared_from_this, which does not work in a constructor, hence this
    // separate step.
    ZVKBlendoraInput::initialize();
    // The source holds its delegate weakly: hand it this input's own ownership.
    std::shared_ptr<BDVideoFileSourceDelegate> delegate(
        shared_from_this(), static_cast<BDVideoFileSourceDelegate*>(this));
    videoSource->setDelegate(delegate, nullptr);
    dispatchStateChange(2);
}

ZVKBlendoraInputVideo::~ZVKBlendoraInputVideo()
{
    // The source can outlive the input, as source() shares it out.
    videoSource->setDelegate(nullptr, nullptr);
}

void ZVKBlendoraInputVideo::setPaused(bool paused)
{
    // Passes on real changes only, so repeating the current state does not reach the source.
    if (videoSource->paused() != paused)
        videoSource->setPaused(paused);
}

void ZVKBlendoraInputVideo::videoFileSourceNewVideoFrameIsAvailable(BDVideoFileSource*, platform::PixelBuffer* frame)
{
    pushPixelBuffer(frame);
}

void ZVKBlendoraInputVideo::videoFileSourceDidFinishedReading(BDVideoFileSource*)
{
    ZVKNotificationCenter::defaultCenter().post(ZVKBlendoraInputVideoDidFinishReadingNotification, this);
}
