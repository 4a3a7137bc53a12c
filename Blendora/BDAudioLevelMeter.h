#pragma once

#include "BDAudioLevel.h"
#include "BDExport.h"

#include <mutex>

class BDAudioBuffer;

BD_EXPORT extern const float kEnvironemtnNoiseHealingTimeSec;

// Follows a stream of buffers: the last level, the highest since reset, and a noise estimate that
// drops at once to a quieter level and rises toward a louder one over about ten seconds.
class BD_EXPORT BDAudioLevelMeter {
public:
    BDAudioLevelMeter();

    void updateLevelWithAudioBuffer(const BDAudioBuffer* buffer);

    BDAudioLevel lastMeteredLevel() const;
    BDAudioLevel maxMeteredLevel() const;
    BDAudioLevel environmentNoiseMeteredLevel() const;
    void setLastMeteredLevel(BDAudioLevel level);
    void setMaxMeteredLevel(BDAudioLevel level);
    void setEnvironmentNoiseMeteredLevel(BDAudioLevel level);

    void resetLastMeteredLevel();
    void resetMaxMeteredLevel();
    void resetEnvironmentNoiseMeteredLevel();
    void reset();

private:
    mutable std::mutex m_lock;
    BDAudioLevel m_lastMeteredLevel;
    BDAudioLevel m_maxMeteredLevel;
    BDAudioLevel m_environmentNoiseMeteredLevel;
};
