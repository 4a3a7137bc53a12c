#include "BDVideoFileSource.h"

#include "BDAudioFileSource.h"
#include "BDMainQueue.h"
#include "platform/engine/MediaDecoder.h"

BDVideoFileSource::BDVideoFileSource(
    const std::string& url, uint32_t videoFormat, const AudioStreamBasicDescription& audioFormat)
    : BDPullAudioSource(audioFormat)
    , m_url(url)
    , m_path(BDLocalPathForURL(url))
    , m_videoFormat(videoFormat)
{
}

BDVideoFileSource::~BDVideoFileSource()
{
    std::lock_guard audio(audioProccessingLock);
    std::lock_guard video(videoProccessingLock);
    assetReaderVideoOutput.reset();
    assetReaderAudioOutput.close();
    currentVideoBuffer = nullptr;
}

std::shared_ptr<BDVideoFileSource> BDVideoFileSource::create(
    const std::string& url, uint32_t videoFormat, const AudioStreamBasicDescription& audioFormat)
{
    if (!BDAudioBuffer::isFormatSupported(&audioFormat))
        return nullptr;
    auto source = std::make_shared<BDVideoFileSource>(url, videoFormat, audioFormat);
    if (source->m_path.empty() || videoFormat != platform::kPixelFormat32BGRA)
        return nullptr;
    auto probe = platform::probeMedia(source->m_path);
    if (!probe || !probe->hasVideo)
        return nullptr;
    source->m_duration = probe->duration;
    source->m_hasAudioTrack = probe->hasAudio;
    source->m_videoOrientation = probe->videoOrientation;
    std::lock_guard audio(source->audioProccessingLock);
    std::lock_guard video(source->videoProccessingLock);
    if (!source->initReader() || !source->playbackReader(false))
        return nullptr;
    return source;
}

void BDVideoFileSource::setDelegate(
    const std::shared_ptr<BDVideoFileSourceDelegate>& delegate, platform::Executor* callbackQueue)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = delegate;
    delegateCallbackQueue = callbackQueue;
}

std::shared_ptr<BDVideoFileSourceDelegate> BDVideoFileSource::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

bool BDVideoFileSource::initReader()
{
    assetReaderVideoOutput = platform::VideoDecoder::open(m_path);
    if (!assetReaderVideoOutput) {
        moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
        return false;
    }
    moreVideoDataIsAvailable = true;
    if (!m_hasAudioTrack)
        return true;
    if (!assetReaderAudioOutput.open(m_path, m_audioFormat)) {
        moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
        return false;
    }
    moreAudioDataIsAvailable = true;
    return true;
}

bool BDVideoFileSource::playbackReader(bool)
{
    if (m_hasAudioTrack)
        moreAudioDataIsAvailable = assetReaderAudioOutput.decodeNextAudioBuffer();
    std::lock_guard video(videoProccessingLock);
    auto first = assetReaderVideoOutput ? assetReaderVideoOutput->nextFrame() : nullptr;
    if (!first)
        return false;
    currentVideoBuffer = first;
    return true;
}

void BDVideoFileSource::cleanupReader(bool resetPosition)
{
    assetReaderAudioOutput.close();
    assetReaderVideoOutput.reset();
    if (resetPosition)
        setPosition(CMTime::zero());
}

void BDVideoFileSource::setPosition(CMTime position)
{
    willChangeValueForKey("mediaPlaybackPosition");
    {
        std::lock_guard lock(m_positionLock);
        currentAudioBasedTime = position;
    }
    didChangeValueForKey("mediaPlaybackPosition");
}

CMTime BDVideoFileSource::mediaPlaybackPosition() const
{
    std::lock_guard lock(m_positionLock);
    return currentAudioBasedTime;
}

bool BDVideoFileSource::moreDataAvailableToPull()
{
    return moreVideoDataIsAvailable.load() || moreAudioDataIsAvailable.load();
}

void BDVideoFileSource::loadNextVideoFrameIfRequired(bool announce)
{
    std::lock_guard video(videoProccessingLock);
    const CMTime clock = mediaPlaybackPosition();
    if (currentVideoBuffer && currentVideoBuffer->presentationTimeStamp() >= clock)
        return;
    if (!assetReaderVideoOutput)
        return;
    platform::Ref<platform::SampleBuffer> candidate;
    while (auto sample = assetReaderVideoOutput->nextFrame()) {
        candidate = sample;
        if (sample->presentationTimeStamp() >= clock)
            break;
    }
    if (!candidate) {
        moreVideoDataIsAvailable = false;
        return;
    }
    currentVideoBuffer = candidate;
    if (!announce)
        return;
    std::shared_ptr<BDVideoFileSourceDelegate> target;
    platform::Executor* queue;
    std::shared_ptr<platform::Executor> mainQueue;
    {
        std::lock_guard lock(m_delegateLock);
        target = m_delegate.lock();
        if (!delegateCallbackQueue)
            mainQueue = BDMainQueue();
        queue = delegateCallbackQueue ? delegateCallbackQueue : mainQueue.get();
    }
    if (!target)
        return;
    std::weak_ptr<BDVideoFileSource> weakSelf = weak_from_this();
    std::weak_ptr<BDVideoFileSourceDelegate> weakDelegate = target;
    queue->post([weakSelf, weakDelegate, candidate] {
        auto self = weakSelf.lock();
        auto delegate = weakDelegate.lock();
        if (self && delegate)
            delegate->videoFileSourceNewVideoFrameIsAvailable(self.get(), candidate->imageBuffer().get());
    });
}

void BDVideoFileSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    if (!buffer)
        return;
    buffer->mute();
    if (paused())
        return;
    const bool before = moreDataAvailableToPull();
    bool restart = false;
    {
        std::lock_guard audio(audioProccessingLock);
        if (m_hasAudioTrack && numberOfSamples > 0 && moreAudioDataIsAvailable) {
            assetReaderAudioOutput.read(buffer, 0, std::min(numberOfSamples, buffer->currentSamplesCount()));
            moreAudioDataIsAvailable = assetReaderAudioOutput.moreAudioDataIsAvailable();
        }
        m_audioLevelMeter->updateLevelWithAudioBuffer(buffer);
        const float advance = float(numberOfSamples) / float(m_audioFormat.mSampleRate);
        setPosition(mediaPlaybackPosition() + CMTime::fromSeconds(double(advance), 1000000000));
        loadNextVideoFrameIfRequired(true);
        const bool after = moreDataAvailableToPull();
        if (!after) {
            if (looped())
                restart = true;
            else if (auto target = delegate(); target && before)
                target->videoFileSourceDidFinishedReading(this);
        }
        if (before != after) {
            willChangeValueForKey("moreDataAvailableToPull");
            didChangeValueForKey("moreDataAvailableToPull");
        }
    }
    if (restart)
        reset();
}

void BDVideoFileSource::reset()
{
    std::lock_guard audio(audioProccessingLock);
    std::lock_guard video(videoProccessingLock);
    setPosition(CMTime::zero());
    moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
    cleanupReader(false);
    if (initReader())
        playbackReader(false);
}

void BDVideoFileSource::setMediaPlaybackPosition(CMTime position)
{
    std::lock_guard audio(audioProccessingLock);
    std::lock_guard video(videoProccessingLock);
    if (position.isIndefinite() || !position.isNumeric())
        return;
    moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
    cleanupReader(false);
    if (!initReader())
        return;
    if (!assetReaderVideoOutput->seek(position)) {
        moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
        return;
    }
    if (m_hasAudioTrack && !assetReaderAudioOutput.seek(position))
        moreAudioDataIsAvailable = false;
    playbackReader(false);
    const auto& first = assetReaderAudioOutput.currentAudioBuffer();
    setPosition(m_hasAudioTrack && first ? first->presentationTimestamp() : position);
}

platform::Ref<platform::PixelBuffer> BDVideoFileSource::retainedVideoFrame() const
{
    std::lock_guard video(videoProccessingLock);
    return currentVideoBuffer ? currentVideoBuffer->imageBuffer() : nullptr;
}

CMTime BDVideoFileSource::videoFrameTime() const
{
    std::lock_guard video(videoProccessingLock);
    return currentVideoBuffer ? currentVideoBuffer->presentationTimeStamp() : CMTime::zero();
}
