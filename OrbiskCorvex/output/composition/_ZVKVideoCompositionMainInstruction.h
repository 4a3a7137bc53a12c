#pragma once

#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionLayerInstruction.h"
#include "platform/core/MediaTime.h"

#include <memory>
#include <vector>

class ZVKOrbiskCompositionWatermark;

// What the compositor draws over one stretch of the composition. Every source track is
// delivered to it and none passes through undrawn.
struct _ZVKVideoCompositionMainInstruction {
    platform::MediaTimeRange timeRange;
    std::vector<_ZVKVideoCompositionLayerInstruction> layerInstructions;
    std::shared_ptr<ZVKOrbiskCompositionWatermark> watermark;

    static constexpr bool enablePostProcessing = false;
    static constexpr bool containsTweening = true;
    static constexpr std::int32_t passthroughTrackID = 0;
};
