/*
 * Measures each buffer by its loudest channel and folds the result into three levels: last,
 * maximum and background noise. One mutex guards all three, so one thread can read or reset them
 * while another feeds buffers.
 */
#include "BDAudioLevelMeter.h"

#include "BDAudioBuffer.h"

#include <algorithm>

const float kEnvironemtnNoiseHealingTimeSec = 10.0f;

BDAudioLevelMeter::BDAudioLevelMeter()
{
    reset();
}

void BDAudioLevelMeter::updateLevelWithAudioBuffer(const BDAudioBuffer* buffer)
{
    if (!buffer)
        return;
    // Starting from the floor means a buffer without channels, or one whose channels are all at
    // the floor, meters as the floor.
    BDAudioLevel level = BDAudioLevel::minimalLevel();
    const uint32_t channels = buffer->channelsCount();
    for (uint32_t channel = 0; channel < channels; ++channel) {
        const BDAudioLevel channelLevel = buffer->levelForChannelAtIndex(channel);
        if (channelLevel.dB() > level.dB())
            level = channelLevel;
    }
    const double durationSeconds = buffer->duration().seconds();

    std::lock_guard lock(m_lock);
    m_lastMeteredLevel = level;
    if (m_maxMeteredLevel.dB() < level.dB())
        m_maxMeteredLevel = level;
    if (m_environmentNoiseMeteredLevel.dB() > level.dB()) {
        m_environmentNoiseMeteredLevel.setDB(level.dB());
    } else {
        // The longer the buffer, the larger its share, up to 1 at ten seconds. With noise at -50
        // dB, one second at -30 dB has the weight 0.1 and gives -3 - 45 = -48 dB.
        const float weight = std::min(float(durationSeconds) / kEnvironemtnNoiseHealingTimeSec, 1.0f);
        m_environmentNoiseMeteredLevel
            = BDAudioLevel::levelWithdB(level.dB() * weight + m_environmentNoiseMeteredLevel.dB() * (1.0f - weight));
    }
}

BDAudioLevel BDAudioLevelMeter::lastMeteredLevel() const
{
    std::lock_guard lock(m_lock);
    return m_lastMeteredLevel;
}

BDAudioLevel BDAudioLevelMeter::maxMeteredLevel() const
{
    std::lock_guard lock(m_lock);
    return m_maxMeteredLevel;
}

BDAudioLevel BDAudioLevelMeter::environmentNoiseMeteredLevel() const
{
    std::lock_guard lock(m_lock);
    return m_environmentNoiseMeteredLevel;
}

void BDAudioLevelMeter::setLastMeteredLevel(BDAudioLevel level)
{
    std::lock_guard lock(m_lock);
    m_lastMeteredLevel = level;
}

void BDAudioLevelMeter::setMaxMeteredLevel(BDAudioLevel level)
{
    std::lock_guard lock(m_lock);
    m_maxMeteredLevel = level;
}

void BDAudioLevelMeter::setEnvironmentNoiseMeteredLevel(BDAudioLevel level)
{
    std::lock_guard lock(m_lock);
    m_environmentNoiseMeteredLevel = level;
}

void BDAudioLevelMeter::resetLastMeteredLevel()
{
    setLastMeteredLevel(BDAudioLevel::minimalLevel());
}

void BDAudioLevelMeter::resetMaxMeteredLevel()
{
    setMaxMeteredLevel(BDAudioLevel::minimalLevel());
}

void BDAudioLevelMeter::resetEnvironmentNoiseMeteredLevel()
{
    setEnvironmentNoiseMeteredLevel(BDAudioLevel::minimalLevel());
}

void BDAudioLevelMeter::reset()
{
    // Clears all three under one lock, so no reader sees a half-finished reset. The single reset
    // methods lock for themselves and must not be called from here, as the mutex is not recursive.
    std::lock_guard lock(m_lock);
    m_lastMeteredLevel = BDAudioLevel::minimalLevel();
    m_maxMeteredLevel = BDAudioLevel::minimalLevel();
    m_environmentNoiseMeteredLevel = BDAudioLevel::minimalLevel();
}
