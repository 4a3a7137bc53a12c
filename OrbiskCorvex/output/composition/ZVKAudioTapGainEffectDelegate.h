#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/MediaTime.h"

class ZVKAudioTapGainEffect;

// Answers the gain of an effect's track at a time; asked on the renderer's audio thread.
class ZVK_EXPORT ZVKAudioTapGainEffectDelegate {
public:
    virtual ~ZVKAudioTapGainEffectDelegate() = default;
    virtual float audioTapGainEffectGainForTime(const ZVKAudioTapGainEffect& effect, const platform::MediaTime& time)
        = 0;
};
