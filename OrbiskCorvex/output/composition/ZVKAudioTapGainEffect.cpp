/*
 * Wires a delegate's gain into the tap on one audio track. The tap calls back for each block, the
 * effect asks its delegate for a gain and scales the samples in place. The delegate is held weakly
 * behind a lock, because it may be changed while the audio thread reads it.
 */
#include "ZVKAudioTapGainEffect.h"

#include <cstdio>

ZVKAudioTapGainEffect::ZVKAudioTapGainEffect(Private) { }

ZVKAudioTapGainEffect::~ZVKAudioTapGainEffect()
{
    // The processor is missing if the effect dies before the factory has set it.
    if (m_tapProcessor)
        m_tapProcessor->breakRetainCircleWithAudioMixInputParameters();
}

std::shared_ptr<ZVKAudioTapGainEffect> ZVKAudioTapGainEffect::newWithAudioAssetTrack(
    std::shared_ptr<ZVKAssetTrack> track)
{
    // The effect has to exist first, so that the callback can hold a weak pointer to it. A strong
    // one would close a cycle through the processor.
    auto effect = std::make_shared<ZVKAudioTapGainEffect>(Private {});
    // The tap may outlive the effect for a block or two: it reaches it only while it exists.
    std::weak_ptr<ZVKAudioTapGainEffect> weak = effect;
    effect->m_tapProcessor = ZVKAudioTapProcessor::newWithAudioAssetTrack(
        std::move(track),
        [weak](AudioBufferList* list, const platform::MediaTimeRange& range, const AudioStreamBasicDescription*) {
            if (const auto self = weak.lock())
                self->applyGain(list, range);
        },
        nullptr, nullptr);
    return effect;
}

void ZVKAudioTapGainEffect::applyGain(AudioBufferList* list, const platform::MediaTimeRange& range)
{
    // The strong pointer keeps the delegate alive through the call, which is made with the lock
    // released.
    const auto delegate = this->delegate();
    if (!delegate)
        return;
    // One gain serves the whole block: a block from 1.00 to 1.02 s takes the gain at 1.00 s.
    const float gain = delegate->audioTapGainEffectGainForTime(*this, range.start);
    if (const auto format = m_tapProcessor->format())
        ZVKAudioTapProcessor::applyGain(gain, list, &*format);
}

std::shared_ptr<ZVKAudioMixInputParameters> ZVKAudioTapGainEffect::audioMixInputParameters() const
{
    return m_tapProcessor->audioMixInputParameters();
}

std::shared_ptr<ZVKAudioTapGainEffectDelegate> ZVKAudioTapGainEffect::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

void ZVKAudioTapGainEffect::setDelegate(std::weak_ptr<ZVKAudioTapGainEffectDelegate> delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

std::string ZVKAudioTapGainEffect::description() const
{
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(delegate().get()));
    return "<ZVKAudioTapGainEffect><tapProcessor : " + m_tapProcessor->description() + ", delegate: " + pointer + ">";
}
