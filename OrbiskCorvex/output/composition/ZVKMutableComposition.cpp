/*
 * Keeps the tracks of a timeline and edits their segments. Inserting moves the later segments and
 * sorts again, so that readers can walk a track in time order. Scaling changes target ranges only,
 * and the difference from the untouched source range is what gives a segment its speed.
 */
#include "ZVKMutableComposition.h"

#include <algorithm>

// Takes the greatest end, not that of the last segment, and zero for a track without segments.
platform::MediaTime ZVKMutableComposition::Track::end() const
{
    platform::MediaTime end = platform::MediaTime::zero();
    for (const Segment& segment : segments)
        end = std::max(end, segment.targetRange.end());
    return end;
}

ZVKMutableComposition::Track& ZVKMutableComposition::addMutableTrackWithMediaType(const std::string& mediaType)
{
    Track track;
    // The counter only goes up, so removing a track doesn't free its identifier.
    track.trackID = m_nextTrackID++;
    track.mediaType = mediaType;
    m_tracks.push_back(std::move(track));
    return m_tracks.back();
}

ZVKMutableComposition::Track* ZVKMutableComposition::trackWithTrackID(std::int32_t trackID)
{
    for (Track& track : m_tracks)
        if (track.trackID == trackID)
            return &track;
    return nullptr;
}

bool ZVKMutableComposition::insertTimeRange(Track& track, const platform::MediaTimeRange& sourceRange,
    const ZVKAsset::Track& source, const std::shared_ptr<ZVKAsset>& asset, const platform::MediaTime& at)
{
    if (!sourceRange.start.isNumeric() || !sourceRange.duration.isNumeric() || !at.isNumeric()
        || !(sourceRange.duration > platform::MediaTime::zero()))
        return false;
    // What starts at or after the insertion point moves later.
    for (Segment& segment : track.segments)
        if (segment.targetRange.start >= at)
            segment.targetRange.start = segment.targetRange.start + sourceRange.duration;
    // The target lasts as long as the source, so a segment starts out at normal speed.
    track.segments.push_back({ asset, source.streamIndex, sourceRange, { at, sourceRange.duration } });
    std::sort(track.segments.begin(), track.segments.end(),
        [](const Segment& a, const Segment& b) { return a.targetRange.start < b.targetRange.start; });
    return true;
}

// The stretch is a segment without an asset, which picture readers pass over.
void ZVKMutableComposition::insertEmptyTimeRange(Track& track, const platform::MediaTimeRange& range)
{
    for (Segment& segment : track.segments)
        if (segment.targetRange.start >= range.start)
            segment.targetRange.start = segment.targetRange.start + range.duration;
    track.segments.push_back({ nullptr, -1, {}, range });
    std::sort(track.segments.begin(), track.segments.end(),
        [](const Segment& a, const Segment& b) { return a.targetRange.start < b.targetRange.start; });
}

// Segments are sorted by where they start. Scaling 0 to 4 s down to 2 s gives a ratio of 0.5 and a
// shift of -2 s: a segment at 2 s lasting 1 s moves to 1 s and lasts 0.5 s, and one at 4 s moves
// to 2 s.
void ZVKMutableComposition::scaleTimeRange(
    Track& track, const platform::MediaTimeRange& range, const platform::MediaTime& duration)
{
    if (!(range.duration > platform::MediaTime::zero()) || !duration.isNumeric())
        return;
    const double ratio = duration.seconds() / range.duration.seconds();
    const platform::MediaTime shift = duration - range.duration;
    for (Segment& segment : track.segments) {
        if (segment.targetRange.start >= range.end()) {
            segment.targetRange.start = segment.targetRange.start + shift;
        } else if (segment.targetRange.start >= range.start) {
            const double offset = (segment.targetRange.start - range.start).seconds() * ratio;
            segment.targetRange.start = range.start + platform::MediaTime::fromSeconds(offset, 600);
            segment.targetRange.duration
                = platform::MediaTime::fromSeconds(segment.targetRange.duration.seconds() * ratio, 600);
        }
    }
}

// Erasing may move the tracks that remain, so references and pointers to tracks must be fetched
// again afterwards.
void ZVKMutableComposition::removeTrack(std::int32_t trackID)
{
    std::erase_if(m_tracks, [&](const Track& track) { return track.trackID == trackID; });
}

// The pointers lead into the composition itself and hold until a track is removed.
std::vector<const ZVKMutableComposition::Track*> ZVKMutableComposition::tracksWithMediaType(
    const std::string& mediaType) const
{
    std::vector<const Track*> matching;
    for (const Track& track : m_tracks)
        if (track.mediaType == mediaType)
            matching.push_back(&track);
    return matching;
}

platform::MediaTime ZVKMutableComposition::duration() const
{
    platform::MediaTime end = platform::MediaTime::zero();
    for (const Track& track : m_tracks)
        end = std::max(end, track.end());
    return end;
}
