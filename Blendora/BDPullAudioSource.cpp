#include "BDPullAudioSource.h"

BDPullAudioSource::BDPullAudioSource(const AudioStreamBasicDescription& format)
    : m_audioFormat(format)
    , m_audioLevelMeter(std::make_unique<BDAudioLevelMeter>())
{
}

BDPullAudioSource::~BDPullAudioSource() = default;

std::shared_ptr<BDPullAudioSource> BDPullAudioSource::create(const AudioStreamBasicDescription& format)
{
    return std::make_shared<BDPullAudioSource>(format);
}

CMTime BDPullAudioSource::mediaPlaybackPosition() const
{
    std::lock_guard lock(m_positionLock);
    return m_mediaPlaybackPosition;
}

void BDPullAudioSource::setMediaPlaybackPosition(CMTime position)
{
    std::lock_guard lock(m_positionLock);
    m_mediaPlaybackPosition = position;
}

void BDPullAudioSource::fillAudioBuffer(BDAudioBuffer*, uint64_t) { }

void BDPullAudioSource::dropPrebufferedSamplesToDuration(float) { }

std::shared_ptr<BDSilenceAudioSource> BDSilenceAudioSource::create(const AudioStreamBasicDescription& format)
{
    return std::make_shared<BDSilenceAudioSource>(format);
}

void BDSilenceAudioSource::fillAudioBuffer(BDAudioBuffer* buffer, uint64_t)
{
    if (buffer)
        buffer->mute();
}
