#pragma once

#include "platform/core/MediaTime.h"

#include <cstdint>
#include <string>

// A transition at one end of a clip.
struct _ZVKVideoCompositionCreatorTransition {
    // The clip's end is pulled back by the duration so that it overlaps its neighbour.
    bool overlapsClip = false;
    // The share of the duration at this end that the clip's actions are kept out of; 0 keeps all.
    float clampActionsStreamForDurationRatio = 0;
    std::int64_t type = 0;
    platform::MediaTime duration = platform::MediaTime::make(600, 600);

    std::string description() const
    {
        return "<_ZVKVideoCompositionCreatorTransition <duration: " + std::to_string(duration.seconds())
            + ", type: " + std::to_string(type) + ">";
    }
};
