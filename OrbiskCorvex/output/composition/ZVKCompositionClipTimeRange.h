#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/MediaTime.h"

#include <string>

// A part of a clip's source movie to play.
struct ZVK_EXPORT ZVKCompositionClipTimeRange {
    platform::MediaTime startTime;
    platform::MediaTime duration;

    std::string description() const;
};
