#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAssetTrack.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A media file as compositions use it, probed once: its tracks with their sizes, time scales and
// preferred transforms, and its precise duration (the end of its last frame or sample).
class ZVK_EXPORT ZVKAsset {
    struct Private { };

public:
    struct Track {
        std::shared_ptr<ZVKAssetTrack> assetTrack; // path, track id (stream index + 1), media type
        int streamIndex = 0;
        platform::Size naturalSize;
        std::int32_t naturalTimeScale = 0;
        platform::AffineTransform preferredTransform;
        platform::MediaTime duration;
    };

    explicit ZVKAsset(Private);

    // An asset that is not playable when the file does not open as media.
    static std::shared_ptr<ZVKAsset> assetWithPath(const std::string& path);

    const std::string& path() const { return m_path; }
    bool isPlayable() const { return m_isPlayable; }
    const platform::MediaTime& duration() const { return m_duration; }
    const std::vector<Track>& tracks() const { return m_tracks; }
    std::vector<Track> tracksWithMediaType(const std::string& mediaType) const;

    // 1 turned by 90°, 2 by -90°, 3 by 180°, 4 anything else: the transform's angle, atan2 in
    // single precision, rounded to whole degrees.
    static std::int64_t orientationOfTransform(const platform::AffineTransform& transform);

private:
    std::string m_path;
    bool m_isPlayable = false;
    platform::MediaTime m_duration = platform::MediaTime::zero();
    std::vector<Track> m_tracks;
};
