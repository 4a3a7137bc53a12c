#pragma once

#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorTransition.h"
#include "platform/core/MediaTime.h"

#include <cstdint>
#include <optional>

// One clip's layer in the video composition, as the compositor draws it.
struct _ZVKVideoCompositionLayerInstruction {
    platform::MediaTimeRange timeRange;
    std::int32_t trackID = 0;
    // Colour above, opacity below, each frame twice the picture's height.
    bool containsAlphaChannel = false;
    std::int64_t orientation = 4;
    std::optional<_ZVKVideoCompositionCreatorTransition> startTransition;
    std::optional<_ZVKVideoCompositionCreatorTransition> endTransition;
};
