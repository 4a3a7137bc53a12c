#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrackInfo.h"

#include <optional>
#include <string>

// What every track of a document offers: its file content and its kind. Each track class also
// has `newWithInfo(info)` and `deserializeWithInfo(info, basePath)`.
class ZVK_EXPORT ZVKOrbiskTrack {
public:
    virtual ~ZVKOrbiskTrack() = default;
    // The track file's text; nothing when the track cannot be written.
    virtual std::optional<std::string> serialize() const = 0;
    virtual ZVKOrbiskTrackType type() const = 0;
};
