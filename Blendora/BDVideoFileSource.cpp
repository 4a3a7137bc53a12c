/*
 * Plays a video file, or a composition of frames and sound stretches, as an audio source whose
 * pulls drive the picture. A pull reads sound, moves the position on and then looks for a video
 * frame to match it. File frames are decoded on the spot, while composed frames are requested
 * ahead and arrive on another thread through a one-frame slot with its own lock. Seeking and
 * restarting close the readers, reopen them and then prime them, in that order. Where both
 * processing locks are needed, audio is taken before video.
 */
#include "BDVideoFileSource.h"

#include "BDAudioFileSource.h"
#include "BDMainQueue.h"
#include "platform/engine/MediaDecoder.h"

#include <algorithm>
#include <cmath>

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
    // Decoding the first frame here means a source that is handed out has a picture to show before
    // the first pull.
    if (!source->initReader() || !source->playbackReader(false))
        return nullptr;
    return source;
}

std::shared_ptr<BDVideoFileSource> BDVideoFileSource::initWithAsset(const std::string& assetURL,
    std::shared_ptr<BDVideoComposition> videoComposition, uint32_t videoFormat,
    const AudioStreamBasicDescription& audioFormat)
{
    if (!videoComposition)
        return create(assetURL, videoFormat, audioFormat);
    if (!BDAudioBuffer::isFormatSupported(&audioFormat) || videoFormat != platform::kPixelFormat32BGRA)
        return nullptr;
    // The grid arithmetic divides by the frame duration, so zero, negative or non-numeric steps
    // are turned away.
    const CMTime frameDuration = videoComposition->frameDuration();
    if (!frameDuration.isNumeric() || frameDuration <= CMTime::zero())
        return nullptr;
    auto source = std::make_shared<BDVideoFileSource>(assetURL, videoFormat, audioFormat);
    source->m_videoComposition = std::move(videoComposition);
    source->m_duration = source->m_videoComposition->duration();
    // With a URL the sound comes from that file, which must pass the probe but need not contain
    // video; without one, the composition's stretches supply it.
    if (!assetURL.empty()) {
        auto probe = source->m_path.empty() ? std::nullopt : platform::probeMedia(source->m_path);
        if (!probe)
            return nullptr;
        source->m_hasAudioTrack = probe->hasAudio;
    } else {
        source->m_audioStretches = source->m_videoComposition->audioStretches();
        source->m_hasAudioTrack = !source->m_audioStretches.empty();
    }
    // Nobody else knows the source yet: waiting under its locks blocks no one.
    std::lock_guard audio(source->audioProccessingLock);
    std::lock_guard video(source->videoProccessingLock);
    if (!source->initReader() || !source->playbackReader(false) || !source->waitForFirstComposedFrame())
        return nullptr;
    return source;
}

void BDVideoFileSource::setDelegate(
    const std::shared_ptr<BDVideoFileSourceDelegate>& delegate, platform::Executor* callbackQueue)
{
    // The delegate is held weakly and the queue as a plain pointer, so the caller keeps both
    // alive. A null queue means the main queue.
    std::lock_guard lock(m_delegateLock);
    m_delegate = delegate;
    delegateCallbackQueue = callbackQueue;
}

std::shared_ptr<BDVideoFileSourceDelegate> BDVideoFileSource::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

// Opens the readers and raises the flags for what can be pulled; both flags go down when the
// file's video or sound cannot be opened. Start and sample positions go back to zero, so a seek
// has to apply its target after this call and before playbackReader.
bool BDVideoFileSource::initReader()
{
    if (m_videoComposition) {
        m_compositionStart = CMTime::zero();
    } else {
        assetReaderVideoOutput = platform::VideoDecoder::open(m_path);
        if (!assetReaderVideoOutput) {
            moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
            return false;
        }
    }
    moreVideoDataIsAvailable = true;
    if (!m_hasAudioTrack)
        return true;
    if (playsCompositionSound()) {
        // Each stretch's file is opened when the reading reaches it.
        m_audioStretchIndex = 0;
        m_audioStretchOpen = false;
        m_audioSamplePosition = 0;
        moreAudioDataIsAvailable = true;
        return true;
    }
    if (!assetReaderAudioOutput.open(m_path, m_audioFormat)) {
        moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
        return false;
    }
    moreAudioDataIsAvailable = true;
    return true;
}

// Primes what initReader set up: the first sound buffer of a file, and the first picture or the
// request for it. It takes the video lock again although its callers hold it, so that lock has to
// be re-entrant.
bool BDVideoFileSource::playbackReader(bool)
{
    if (m_hasAudioTrack && !playsCompositionSound())
        moreAudioDataIsAvailable = assetReaderAudioOutput.decodeNextAudioBuffer();
    std::lock_guard video(videoProccessingLock);
    if (m_videoComposition) {
        // The first frame comes with a later pull; the current one is shown until then.
        m_currentFrameIsStale = true;
        restartComposition(m_compositionStart);
        return true;
    }
    auto first = assetReaderVideoOutput ? assetReaderVideoOutput->nextFrame() : nullptr;
    if (!first)
        return false;
    currentVideoBuffer = first;
    return true;
}

// Rounds up to the grid: with a step of 1/30 s, 0.05 s is 1.5 steps and gives 2/30 s. The small
// subtraction keeps a time already on the grid, but computed as 2.0000000001 steps, from moving on
// to 3/30 s.
CMTime BDVideoFileSource::compositionGridTimeAtOrAfter(CMTime time) const
{
    const CMTime step = m_videoComposition->frameDuration();
    if (!(time > CMTime::zero()))
        return CMTime::zero();
    const auto index = int64_t(std::ceil(time.seconds() / step.seconds() - 1e-9));
    return CMTime::make(step.value * index, step.timescale);
}

void BDVideoFileSource::restartComposition(CMTime from)
{
    {
        std::lock_guard lock(m_composedLock);
        // The new generation makes late replies to earlier requests count for nothing, and
        // clearing the pending time and the slot lets the next request through.
        ++m_compositionGeneration;
        m_compositionReading = true;
        m_compositionFailed = false;
        m_composingTime.reset();
        m_composedSample = nullptr;
    }
    requestComposedFrame(compositionGridTimeAtOrAfter(from));
}

// Asks for one frame ahead. Nothing is requested at or past the end, after the reading was
// stopped, while another frame is being composed, or while one waits to be taken.
void BDVideoFileSource::requestComposedFrame(CMTime time)
{
    if (!(time < m_videoComposition->duration()))
        return;
    uint64_t generation;
    {
        std::lock_guard lock(m_composedLock);
        if (!m_compositionReading || m_composingTime || m_composedSample)
            return;
        m_composingTime = time;
        generation = m_compositionGeneration;
    }
    std::weak_ptr<BDVideoFileSource> weakSelf = weak_from_this();
    const CMTime step = m_videoComposition->frameDuration();
    m_videoComposition->requestComposedFrameAtTime(
        time, [weakSelf, generation, time, step](platform::PixelBuffer* frame) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            std::lock_guard lock(self->m_composedLock);
            if (generation != self->m_compositionGeneration)
                return;
            self->m_composingTime.reset();
            // The sample retains the frame, which is merely lent. A null frame marks the
            // composition as failed until the next restart.
            if (frame)
                self->m_composedSample
                    = platform::SampleBuffer::createVideo(platform::PixelBufferRef::retain(frame), time, step);
            else
                self->m_compositionFailed = true;
            self->m_composedCondition.notify_all();
        });
}

bool BDVideoFileSource::waitForFirstComposedFrame()
{
    platform::Ref<platform::SampleBuffer> first;
    {
        std::unique_lock lock(m_composedLock);
        // Nothing pending also ends the wait: a composition of zero length had its request
        // refused, so no reply would come, and creation fails instead of hanging.
        m_composedCondition.wait(lock, [&] { return m_composedSample || m_compositionFailed || !m_composingTime; });
        first = std::exchange(m_composedSample, nullptr);
    }
    if (!first)
        return false;
    currentVideoBuffer = first;
    m_currentFrameIsStale = false;
    requestComposedFrame(first->presentationTimeStamp() + m_videoComposition->frameDuration());
    return true;
}

// Takes the waiting frame if it is worth showing and requests the next. On a 1/30 s grid with the
// clock at 0.2 s, the due time is 6/30: a late frame for 2/30 is still returned, but the next
// request jumps to 6/30. Had the frame been the one for 6/30, the next request would be 7/30.
platform::Ref<platform::SampleBuffer> BDVideoFileSource::takeComposedFrameDueAt(CMTime clock)
{
    platform::Ref<platform::SampleBuffer> ready;
    bool failed;
    {
        std::lock_guard lock(m_composedLock);
        // A frame composed late is still newer than the one on show; an older one is dropped.
        if (m_composedSample
            && (!currentVideoBuffer || m_currentFrameIsStale
                || m_composedSample->presentationTimeStamp() > currentVideoBuffer->presentationTimeStamp()))
            ready = std::exchange(m_composedSample, nullptr);
        else
            m_composedSample = nullptr;
        failed = m_compositionFailed || !m_compositionReading;
    }
    const CMTime due = compositionGridTimeAtOrAfter(clock);
    // At the end or after a failure a last ready frame is still handed out; the video flag drops
    // on a later call that finds the slot empty.
    if (failed || !(due < m_videoComposition->duration())) {
        if (!ready)
            moreVideoDataIsAvailable = false;
        return ready;
    }
    CMTime next = due;
    if (ready && ready->presentationTimeStamp() + m_videoComposition->frameDuration() > due)
        next = ready->presentationTimeStamp() + m_videoComposition->frameDuration();
    requestComposedFrame(next);
    return ready;
}

// Fills the buffer from the stretches, counting the timeline position in output samples. At 48000
// Hz a stretch starting at 1 s and lasting 2 s covers samples 48000 up to 144000. Ends are rounded
// from start plus duration, so touching stretches share a boundary without gap or overlap.
void BDVideoFileSource::readCompositionSound(BDAudioBuffer* buffer, uint64_t numberOfSamples)
{
    const double rate = m_audioFormat.mSampleRate;
    auto sampleAt = [rate](CMTime time) { return uint64_t(std::llround(std::max(0.0, time.seconds()) * rate)); };
    uint64_t done = 0;
    while (done < numberOfSamples) {
        // Stretches the reading has passed are left behind for good.
        while (m_audioStretchIndex < m_audioStretches.size()) {
            const auto& stretch = m_audioStretches[m_audioStretchIndex];
            if (m_audioSamplePosition < sampleAt(stretch.start + stretch.duration))
                break;
            ++m_audioStretchIndex;
            m_audioStretchOpen = false;
            assetReaderAudioOutput.close();
        }
        if (m_audioStretchIndex >= m_audioStretches.size()) {
            moreAudioDataIsAvailable = false;
            return;
        }
        const auto& stretch = m_audioStretches[m_audioStretchIndex];
        const uint64_t start = sampleAt(stretch.start), end = sampleAt(stretch.start + stretch.duration);
        if (m_audioSamplePosition < start) {
            // A silent gap: the buffer came muted.
            const uint64_t gap = std::min(start - m_audioSamplePosition, numberOfSamples - done);
            done += gap;
            m_audioSamplePosition += gap;
            continue;
        }
        if (!m_audioStretchOpen) {
            // Set before the attempt, so a file that fails to open is not tried again at the next
            // pull.
            m_audioStretchOpen = true;
            // A stretch whose source lasts longer or shorter than its place is re-timed to fill it.
            const double tempo = !stretch.sourceDuration.isNumeric() || stretch.sourceDuration == stretch.duration
                    || !(stretch.duration.seconds() > 0) || !(stretch.sourceDuration.seconds() > 0)
                ? 1.0
                : stretch.sourceDuration.seconds() / stretch.duration.seconds();
            // A seek can land inside a stretch. Half a second in, with 4 s of source squeezed into
            // 2 s, the tempo is 2 and 24000 samples at 48000 Hz become 1 s into the source.
            const CMTime into
                = CMTime::fromSeconds(double(m_audioSamplePosition - start) * tempo / rate, int32_t(rate));
            if (assetReaderAudioOutput.open(stretch.path, m_audioFormat, tempo))
                assetReaderAudioOutput.seek(stretch.sourceStart + into);
        }
        const uint64_t wanted = std::min(end - m_audioSamplePosition, numberOfSamples - done);
        const uint64_t read = assetReaderAudioOutput.isOpen() ? assetReaderAudioOutput.read(buffer, done, wanted) : 0;
        // A file shorter than its stretch (or unreadable) is silent for the rest of it.
        const uint64_t advanced = read > 0 ? read : wanted;
        done += advanced;
        m_audioSamplePosition += advanced;
    }
}

// Closes the readers and shuts the frame slot until restartComposition opens it again. The current
// picture is kept, so there is something to show during a seek.
void BDVideoFileSource::cleanupReader(bool resetPosition)
{
    assetReaderAudioOutput.close();
    assetReaderVideoOutput.reset();
    {
        std::lock_guard lock(m_composedLock);
        ++m_compositionGeneration;
        m_compositionReading = false;
        m_composingTime.reset();
        m_composedSample = nullptr;
    }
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

// True while either track has something left, so a picture longer than its sound keeps being
// pulled, and the reverse.
bool BDVideoFileSource::moreDataAvailableToPull()
{
    return moreVideoDataIsAvailable.load() || moreAudioDataIsAvailable.load();
}

void BDVideoFileSource::loadNextVideoFrameIfRequired(bool announce)
{
    std::lock_guard video(videoProccessingLock);
    const CMTime clock = mediaPlaybackPosition();
    // A frame at or ahead of the clock is good until the clock passes it. A stale one is replaced
    // whatever its time, or a backward seek in a composition would keep the old picture.
    if (currentVideoBuffer && !m_currentFrameIsStale && currentVideoBuffer->presentationTimeStamp() >= clock)
        return;
    platform::Ref<platform::SampleBuffer> candidate;
    if (m_videoComposition) {
        candidate = takeComposedFrameDueAt(clock);
        if (!candidate)
            return;
        m_currentFrameIsStale = false;
    } else {
        if (!assetReaderVideoOutput)
            return;
        // With the clock at 0.1 s and frames at 0.04, 0.08 and 0.12 s, the first two are decoded
        // and dropped. When the file ends first, the last frame decoded is used, and the flag
        // drops on the next attempt.
        while (auto sample = assetReaderVideoOutput->nextFrame()) {
            candidate = sample;
            if (sample->presentationTimeStamp() >= clock)
                break;
        }
        if (!candidate) {
            moreVideoDataIsAvailable = false;
            return;
        }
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
    // The task keeps the frame itself, so the delegate gets the picture this notice is about even
    // if the source has moved on. The weak pointers let either object go away first.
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
    // Taken before the read, so the finish call and the notice come from the pull that used up the
    // last data, not from later ones.
    const bool before = moreDataAvailableToPull();
    bool restart = false;
    {
        std::lock_guard audio(audioProccessingLock);
        if (m_hasAudioTrack && numberOfSamples > 0 && moreAudioDataIsAvailable) {
            if (playsCompositionSound()) {
                readCompositionSound(buffer, std::min(numberOfSamples, buffer->currentSamplesCount()));
            } else {
                assetReaderAudioOutput.read(buffer, 0, std::min(numberOfSamples, buffer->currentSamplesCount()));
                moreAudioDataIsAvailable = assetReaderAudioOutput.moreAudioDataIsAvailable();
            }
        }
        m_audioLevelMeter->updateLevelWithAudioBuffer(buffer);
        // The clock moves by the samples asked for, not by those read: 480 at 48000 Hz add 0.01 s,
        // so the picture runs on after the sound has ended.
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
    // Left until the audio lock is released, as reset takes both processing locks itself.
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
    if (m_videoComposition)
        m_compositionStart = position;
    else if (!assetReaderVideoOutput->seek(position)) {
        moreVideoDataIsAvailable = moreAudioDataIsAvailable = false;
        return;
    }
    if (playsCompositionSound())
        m_audioSamplePosition = uint64_t(std::llround(std::max(0.0, position.seconds()) * m_audioFormat.mSampleRate));
    else if (m_hasAudioTrack && !assetReaderAudioOutput.seek(position))
        moreAudioDataIsAvailable = false;
    playbackReader(false);
    const auto& first = assetReaderAudioOutput.currentAudioBuffer();
    // The clock takes the timestamp of the sound actually decoded, which need not equal the
    // position asked for; with no sound buffer the request itself is used.
    setPosition(m_hasAudioTrack && first ? first->presentationTimestamp() : position);
}

// The caller gets its own reference, so the picture stays valid after the source moves to the next
// one. Null while there is no frame.
platform::Ref<platform::PixelBuffer> BDVideoFileSource::retainedVideoFrame() const
{
    std::lock_guard video(videoProccessingLock);
    return currentVideoBuffer ? currentVideoBuffer->imageBuffer() : nullptr;
}

// Zero also stands for having no frame, so it cannot be told from a first frame at zero.
CMTime BDVideoFileSource::videoFrameTime() const
{
    std::lock_guard video(videoProccessingLock);
    return currentVideoBuffer ? currentVideoBuffer->presentationTimeStamp() : CMTime::zero();
}
