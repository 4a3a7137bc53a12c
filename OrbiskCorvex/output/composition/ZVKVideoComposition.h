#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionMainInstruction.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <vector>

// How a composition's video is drawn: the instructions the compositor follows, the picture size
// and the frame grid (20/600 s, 30 frames a second).
struct ZVK_EXPORT ZVKVideoComposition {
    std::vector<_ZVKVideoCompositionMainInstruction> instructions;
    platform::Size renderSize;
    platform::MediaTime frameDuration = platform::MediaTime::make(20, 600);
};
