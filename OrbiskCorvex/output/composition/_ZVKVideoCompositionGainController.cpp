/*
 * Records gains per audio track and answers a track's effect when it asks for the gain at a time.
 * setGain() finds or makes the track's info, hands it the entry and names the controller as the
 * effect's delegate, which leads back to audioTapGainEffectGainForTime(). One shared mutex guards
 * the list: setGain() takes it exclusively, the readers share it.
 */
#include "_ZVKVideoCompositionGainController.h"

#include <mutex>

std::shared_ptr<_ZVKVideoCompositionGainController> _ZVKVideoCompositionGainController::create()
{
    return std::make_shared<_ZVKVideoCompositionGainController>();
}

// Matches the track object's address, not its ID. Call it with m_lock held.
std::shared_ptr<_ZVKVideoCompositionGainInfo> _ZVKVideoCompositionGainController::_compositionGainInfoForTrack(
    const ZVKAssetTrack* track) const
{
    for (const auto& info : m_compositionGainInfos)
        if (info->effect()->audioAssetTrack().get() == track)
            return info;
    return nullptr;
}

void _ZVKVideoCompositionGainController::setGain(float gain, const std::shared_ptr<ZVKAssetTrack>& track,
    const std::string& key, const platform::MediaTimeRange& timeRange)
{
    const platform::MediaTime& duration = timeRange.duration;
    if (!timeRange.start.isNumeric() || !duration.isNumeric() || duration.epoch != 0 || duration.value <= 0)
        return;
    // Written as a negated comparison so that a NaN gain is refused too.
    if (!(gain >= 0.0f) || !track || key.empty())
        return;
    auto entry = std::make_shared<_ZVKGainRangeInfo>(key, timeRange, gain);
    std::unique_lock lock(m_lock);
    auto info = _compositionGainInfoForTrack(track.get());
    if (!info) {
        info = std::make_shared<_ZVKVideoCompositionGainInfo>(ZVKAudioTapGainEffect::newWithAudioAssetTrack(track));
        m_compositionGainInfos.push_back(info);
    }
    info->updateWithRangeInfo(std::move(entry));
    // weak_from_this() is empty unless a shared_ptr owns the controller, which create() ensures.
    info->effect()->setDelegate(weak_from_this());
}

void _ZVKVideoCompositionGainController::updateGain(float gain, const std::string& key)
{
    if (key.empty())
        return;
    // Shared is enough for the list, which stays as it is; only gains inside entries change.
    std::shared_lock lock(m_lock);
    for (const auto& info : m_compositionGainInfos)
        info->updateGain(gain, key);
}

std::vector<std::shared_ptr<ZVKAudioMixInputParameters>>
_ZVKVideoCompositionGainController::audioMixInputParameters() const
{
    std::shared_lock lock(m_lock);
    std::vector<std::shared_ptr<ZVKAudioMixInputParameters>> parameters;
    // A track whose effect gives no parameters is left out.
    for (const auto& info : m_compositionGainInfos)
        if (auto one = info->effect()->audioMixInputParameters())
            parameters.push_back(std::move(one));
    return parameters;
}

float _ZVKVideoCompositionGainController::audioTapGainEffectGainForTime(
    const ZVKAudioTapGainEffect& effect, const platform::MediaTime& time)
{
    std::shared_lock lock(m_lock);
    const auto info = _compositionGainInfoForTrack(effect.audioAssetTrack().get());
    // A track without recorded gains plays unchanged.
    return info ? info->gainForTime(time) : 1.0f;
}

std::string _ZVKVideoCompositionGainController::description() const
{
    std::shared_lock lock(m_lock);
    std::string text = "< compositionGainInfos : (";
    for (const auto& info : m_compositionGainInfos)
        text += info->description();
    return text + ") >";
}
