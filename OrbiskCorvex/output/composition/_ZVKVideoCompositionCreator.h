#pragma once

#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionWatermark.h"
#include "OrbiskCorvex/output/composition/ZVKVideoComposition.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorVideoData.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionGainController.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _ZVKVideoCompositionCreatorParameters {
    bool timeTweakAllowed = false;
    bool applyOriginalTransform = false;
    bool customGainSupportEnabled = false;
    std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorVideoData>> videoTracksData;
    std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorTrackData>> audioTracksData;
    std::shared_ptr<ZVKOrbiskCompositionWatermark> watermark;
    platform::Size outputSize;
};

struct _ZVKVideoCompositionCreatorResults {
    std::shared_ptr<ZVKMutableComposition> composition;
    std::shared_ptr<ZVKVideoComposition> videoComposition;
    std::shared_ptr<ZVKAudioMix> audioMix; // only with per-track gain
    std::shared_ptr<_ZVKVideoCompositionGainController> gainController; // only with per-track gain
};

// Lays clips (alternating between two video tracks so transitions can overlap them), music and a
// looping watermark on one composition, with the instruction the compositor draws from and,
// with per-track gain, the audio mix and its controller. Synchronous; the completion runs once,
// before the call returns. Picture watermarks become short alpha-layer movies in a private
// folder of this process.
class _ZVKVideoCompositionCreator {
public:
    using Completion = std::function<void(std::shared_ptr<_ZVKVideoCompositionCreatorResults>, ZVKErrorRef)>;

    static void createCompositionWithParameters(
        const _ZVKVideoCompositionCreatorParameters& parameters, const Completion& completion);
    // The picture as a 31-frame movie: colour above, white coverage below, named "*.rgba.mp4".
    static std::shared_ptr<ZVKAsset> _watermarkVideoAssetFromImageWatermark(
        const ZVKOrbiskCompositionWatermark& watermark, std::string* error);
    static std::string _watermarkTempDirectoryPath();
};
