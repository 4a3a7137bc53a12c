/*
 * Gives pulled audio sources their shared state: pause and loop flags, a playback position and a
 * level meter, with observers told of changes to the flags and the position. The fill and drop
 * operations here do nothing, so a plain source leaves the buffer as it was handed over, while the
 * silent source mutes it. The factories check the format before construction, since the
 * constructors do not.
 */
#include "BDPullAudioSource.h"

BDPullAudioSource::BDPullAudioSource(const AudioStreamBasicDescription& format)
    : m_audioFormat(format)
    , m_audioLevelMeter(std::make_unique<BDAudioLevelMeter>())
{
}

BDPullAudioSource::~BDPullAudioSource() = default;

std::shared_ptr<BDPullAudioSource> BDPullAudioSource::create(const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    return std::make_shared<BDPullAudioSource>(format);
}

CMTime BDPullAudioSource::mediaPlaybackPosition() const
{
    std::lock_guard lock(m_positionLock);
    return m_mediaPlaybackPosition;
}

void BDPullAudioSource::setMediaPlaybackPosition(CMTime position)
{
    willChangeValueForKey("mediaPlaybackPosition");
    {
        // The lock covers just the assignment: an observer that reads the position during a notice
        // takes the same lock.
        std::lock_guard lock(m_positionLock);
        m_mediaPlaybackPosition = position;
    }
    didChangeValueForKey("mediaPlaybackPosition");
}

void BDPullAudioSource::setPaused(bool paused)
{
    if (m_paused.load() == paused)
        return;
    willChangeValueForKey("paused");
    m_paused.store(paused);
    didChangeValueForKey("paused");
}

void BDPullAudioSource::setLooped(bool looped)
{
    if (m_looped.load() == looped)
        return;
    willChangeValueForKey("looped");
    m_looped.store(looped);
    didChangeValueForKey("looped");
}

void BDPullAudioSource::fillAudioBuffer(BDAudioBuffer*, uint64_t) { }

void BDPullAudioSource::dropPrebufferedSamplesToDuration(float) { }

std::shared_ptr<BDSilenceAudioSource> BDSilenceAudioSource::create(const AudioStreamBasicDescription& format)
{
    if (!BDAudioBuffer::isFormatSupported(&format))
        return nullptr;
    return std::make_shared<BDSilenceAudioSource>(format);
}

void BDSilenceAudioSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t)
{
    // Mutes the whole buffer, whatever sample count was asked for.
    if (buffer)
        buffer->mute();
}
