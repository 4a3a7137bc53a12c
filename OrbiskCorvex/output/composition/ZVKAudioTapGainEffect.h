#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAudioTapProcessor.h"
#include "OrbiskCorvex/output/composition/ZVKAudioTapGainEffectDelegate.h"

#include <memory>
#include <mutex>
#include <string>

// Scales one audio track's samples by the gain its delegate gives for each block's start, while
// the track plays or is exported. Without a delegate the audio passes unchanged.
class ZVK_EXPORT ZVKAudioTapGainEffect : public std::enable_shared_from_this<ZVKAudioTapGainEffect> {
    struct Private { };

public:
    explicit ZVKAudioTapGainEffect(Private);
    ~ZVKAudioTapGainEffect();

    static std::shared_ptr<ZVKAudioTapGainEffect> newWithAudioAssetTrack(std::shared_ptr<ZVKAssetTrack> track);

    const std::shared_ptr<ZVKAssetTrack>& audioAssetTrack() const { return m_tapProcessor->audioAssetTrack(); }
    const std::shared_ptr<ZVKAudioTapProcessor>& tapProcessor() const { return m_tapProcessor; }
    // Null for a track that is not audio.
    std::shared_ptr<ZVKAudioMixInputParameters> audioMixInputParameters() const;
    std::shared_ptr<ZVKAudioTapGainEffectDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ZVKAudioTapGainEffectDelegate> delegate);
    std::string description() const;

private:
    void applyGain(AudioBufferList* list, const platform::MediaTimeRange& range);

    std::shared_ptr<ZVKAudioTapProcessor> m_tapProcessor;
    mutable std::mutex m_delegateLock;
    std::weak_ptr<ZVKAudioTapGainEffectDelegate> m_delegate;
};
