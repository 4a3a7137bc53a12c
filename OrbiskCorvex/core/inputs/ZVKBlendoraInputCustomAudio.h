#pragma once

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"

#include <memory>

// Any pull source handed to the mixer as an input: the mixer meets it only through its source.
class ZVK_EXPORT ZVKBlendoraInputCustomAudio : public ZVKBlendoraInput {
public:
    static std::shared_ptr<ZVKBlendoraInputCustomAudio> initWithPullSource(std::shared_ptr<BDPullAudioSource> source)
    {
        return makeInput<ZVKBlendoraInputCustomAudio>(std::move(source));
    }
    std::shared_ptr<BDPullAudioSource> audioSource() const override { return pullSource; }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    explicit ZVKBlendoraInputCustomAudio(std::shared_ptr<BDPullAudioSource> source)
        : pullSource(std::move(source))
    {
        dispatchStateChange(2);
    }

private:
    const std::shared_ptr<BDPullAudioSource> pullSource;
};
