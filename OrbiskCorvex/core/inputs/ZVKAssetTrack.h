#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <cstdint>
#include <string>

inline constexpr char ZVKMediaTypeAudio[] = "soun";
inline constexpr char ZVKMediaTypeVideo[] = "vide";

// One track of a media file, as the media player and the audio tap name it.
struct ZVK_EXPORT ZVKAssetTrack {
    std::string path; // the local file
    std::int32_t trackID = 0;
    std::string mediaType; // ZVKMediaTypeAudio or ZVKMediaTypeVideo
};
