#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// A timeline of tracks, each a list of segments that take a stretch of a source track (or
// nothing) to a stretch of the timeline.
class ZVK_EXPORT ZVKMutableComposition {
public:
    struct Segment {
        std::shared_ptr<ZVKAsset> asset; // null for an empty stretch
        int sourceStreamIndex = -1;
        platform::MediaTimeRange sourceRange;
        platform::MediaTimeRange targetRange;
    };
    struct Track {
        std::int32_t trackID = 0;
        std::string mediaType;
        platform::AffineTransform preferredTransform;
        std::vector<Segment> segments;
        platform::MediaTime end() const;
    };

    // A new track with the next identifier (from 1); it stays valid while tracks are added.
    Track& addMutableTrackWithMediaType(const std::string& mediaType);
    // Inserts a source track's stretch at a time, moving what lies after it; false when the stretch
    // is empty or not numeric.
    bool insertTimeRange(Track& track, const platform::MediaTimeRange& sourceRange, const ZVKAsset::Track& source,
        const std::shared_ptr<ZVKAsset>& asset, const platform::MediaTime& at);
    void insertEmptyTimeRange(Track& track, const platform::MediaTimeRange& range);
    // Stretches or squeezes the segments inside the range to the new duration.
    void scaleTimeRange(Track& track, const platform::MediaTimeRange& range, const platform::MediaTime& duration);
    void removeTrack(std::int32_t trackID);

    Track* trackWithTrackID(std::int32_t trackID);
    std::deque<Track>& tracks() { return m_tracks; }
    const std::deque<Track>& tracks() const { return m_tracks; }
    std::vector<const Track*> tracksWithMediaType(const std::string& mediaType) const;
    platform::MediaTime duration() const;
    platform::Size naturalSize;

private:
    std::deque<Track> m_tracks; // tracks stay where they are while others are added
    std::int32_t m_nextTrackID = 1;
};
