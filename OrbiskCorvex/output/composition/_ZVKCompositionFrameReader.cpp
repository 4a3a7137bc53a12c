/*
 * Finds the picture each video track shows at a composition time. sourceFramesAt looks for the
 * track's segment, converts the time with sourceTimeOfSegment and reads through an extractor kept
 * in m_extractors for later calls.
 */
#include "_ZVKCompositionFrameReader.h"

#include "platform/engine/FrameExtractor.h"

_ZVKCompositionFrameReader::_ZVKCompositionFrameReader(std::shared_ptr<const ZVKMutableComposition> composition)
    : m_composition(std::move(composition))
{
}

_ZVKCompositionFrameReader::~_ZVKCompositionFrameReader() = default;

platform::MediaTime _ZVKCompositionFrameReader::sourceTimeOfSegment(
    const ZVKMutableComposition::Segment& segment, platform::MediaTime time)
{
    const platform::MediaTime offset = time - segment.targetRange.start;
    if (segment.sourceRange.duration == segment.targetRange.duration || !(segment.targetRange.duration.seconds() > 0))
        return segment.sourceRange.start + offset;
    // For 2 s of source starting at 10 s and stretched over a target of 0 to 4 s, time 3 s gives 3
    // × 0.5 = 1.5, so source time 11.5 s. The timescale of at least 600 keeps scaled times from
    // being rounded to a coarse grid.
    const double ratio = segment.sourceRange.duration.seconds() / segment.targetRange.duration.seconds();
    return segment.sourceRange.start
        + platform::MediaTime::fromSeconds(offset.seconds() * ratio, std::max(offset.timescale, 600));
}

bool _ZVKCompositionFrameReader::sourceFramesAt(
    platform::MediaTime time, std::map<std::int32_t, platform::PixelBufferRef>& frames, std::uint32_t pixelFormat)
{
    frames.clear();
    for (const ZVKMutableComposition::Track& track : m_composition->tracks()) {
        if (track.mediaType != ZVKMediaTypeVideo)
            continue;
        for (const ZVKMutableComposition::Segment& segment : track.segments) {
            if (!segment.asset || !segment.targetRange.containsTime(time))
                continue;
            // Segments and tracks using the same path and stream share one extractor. A failed
            // open leaves a null entry, so the next call tries again.
            auto& extractor = m_extractors[{ segment.asset->path(), segment.sourceStreamIndex }];
            if (!extractor)
                extractor = platform::FrameExtractor::open(segment.asset->path(), segment.sourceStreamIndex);
            const auto frame
                = extractor ? extractor->frameAt(sourceTimeOfSegment(segment, time), pixelFormat) : std::nullopt;
            if (!frame || !frame->image) {
                // The text isn't cleared by a later success, so the return value tells whether a
                // call worked.
                m_errorText = "Cannot read the pictures of " + segment.asset->path();
                return false;
            }
            frames[track.trackID] = frame->image;
            break;
        }
    }
    return true;
}
