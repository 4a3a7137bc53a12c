/*
 * Plays an edit back as one asset, by copying a composition and handing out readers that decode
 * its sources when asked. Pictures come in one of two ways: straight from the segment that covers
 * the time, or, with a video composition, from the compositor, which draws the source frames of a
 * time on the frame grid. Both readers clamp the asked time into the timeline and keep the last
 * picture with its time, so a reader holds state that changes with each new frame. Sound goes to a
 * renderer given the composition and the mix. The asset keeps its composition const, and its
 * readers share it.
 */
#include "OrbiskCorvex/output/composition/CompositionAsset.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/output/composition/_ZVKCompositionAudioRenderer.h"
#include "OrbiskCorvex/output/composition/_ZVKCompositionFrameReader.h"
#include "OrbiskCorvex/output/composition/_ZVKCustomVideoCompositor.h"
#include "platform/engine/FrameExtractor.h"

#include <algorithm>
#include <map>
#include <optional>

namespace {

// The time within a timeline of this length that shows the picture for `time`: before the start
// the first picture shows, after the end the last.
platform::MediaTime timeWithin(platform::MediaTime time, platform::MediaTime duration)
{
    // The end of a timeline is exclusive, so the last time with a picture lies one tick before it,
    // a tick being 1/600 s or finer. For a duration of 3000/600 a request for 3000/600 or later
    // becomes 2999/600.
    const platform::MediaTime last = duration - platform::MediaTime::make(1, std::max(duration.timescale, 600));
    // The zero bound is applied last, so an empty timeline, whose last time would be negative,
    // gives zero.
    return std::max(platform::MediaTime::zero(), std::min(time, last));
}

// Without a video composition: the first video track with a picture at the time shows it, as
// its source has it. A frame asked for again is the buffer given before.
class TrackPictureReader final : public ZVKAsset::PictureReader {
public:
    // The composition is shared and const, so segment indexes stay valid as part of the cache key
    // for as long as the reader lives.
    explicit TrackPictureReader(std::shared_ptr<const ZVKMutableComposition> composition)
        : m_composition(std::move(composition))
    {
    }

    // Searches tracks in their order and segments in time order, and stops at the first segment
    // with an asset that covers the clamped time. Empty stretches are passed over, so a later
    // video track can show through them. When null is returned, actualTime is left untouched.
    platform::PixelBufferRef frameAt(platform::MediaTime time, platform::MediaTime* actualTime) override
    {
        // An invalid or indefinite time can't be clamped or compared in a useful way, so it is
        // turned away first.
        if (!time.isNumeric())
            return nullptr;
        const platform::MediaTime t = timeWithin(time, m_composition->duration());
        for (const ZVKMutableComposition::Track& track : m_composition->tracks()) {
            if (track.mediaType != ZVKMediaTypeVideo)
                continue;
            for (std::size_t index = 0; index < track.segments.size(); ++index) {
                const ZVKMutableComposition::Segment& segment = track.segments[index];
                if (segment.asset && segment.targetRange.containsTime(t))
                    return frameOfSegment(track.trackID, index, segment, t, actualTime);
            }
        }
        return nullptr;
    }

private:
    // Finds which source frame is on show at the time before decoding anything, and decodes only
    // if that frame differs from the one kept. The timeline time reported is where the frame
    // begins to show, not the time asked for.
    platform::PixelBufferRef frameOfSegment(std::int32_t trackID, std::size_t index,
        const ZVKMutableComposition::Segment& segment, platform::MediaTime t, platform::MediaTime* actualTime)
    {
        // Segments cut from the same stream of the same file share one extractor, so a file split
        // into many segments is opened once. A failed open leaves a null entry, which is tried
        // again at the next request.
        auto& extractor = m_extractors[{ segment.asset->path(), segment.sourceStreamIndex }];
        if (!extractor)
            extractor = platform::FrameExtractor::open(segment.asset->path(), segment.sourceStreamIndex);
        if (!extractor)
            return nullptr;
        const platform::MediaTime sourceTime = _ZVKCompositionFrameReader::sourceTimeOfSegment(segment, t);
        // Many timeline times fall on one source frame. Keying the cache by the frame's own time
        // makes them all hits, where keying by the asked time would decode again for each.
        const auto shown = extractor->frameTimeAt(sourceTime);
        if (!shown)
            return nullptr;
        // Track and segment belong to the key because the same source frame may be used in two
        // segments, and its time on the timeline is different in each.
        const Key key { trackID, index, *shown };
        if (!m_last || key != m_lastKey) {
            auto frame = extractor->frameAt(sourceTime);
            if (!frame || !frame->image)
                return nullptr;
            // The picture, its key and its time are replaced together, and only after a successful
            // decode, so a failure leaves the earlier three still matching one another.
            m_last = std::move(frame->image);
            m_lastKey = key;
            // The frame's own time on the timeline; one that began before the segment shows from
            // the segment's start.
            const double ratio = segment.sourceRange.duration.seconds() > 0
                ? segment.targetRange.duration.seconds() / segment.sourceRange.duration.seconds()
                : 1.0;
            // The offset into the source is stretched by the segment's speed. If 2 s of source
            // fill 4 s of timeline the ratio is 2, and a frame 0.5 s into the source range begins
            // 1 s after the segment's start. At ratio 1 the offset is added as it is, which avoids
            // rounding to 1/600 s.
            const platform::MediaTime offset = frame->time - segment.sourceRange.start;
            m_lastTime = offset > platform::MediaTime::zero() ? segment.targetRange.start
                    + (ratio == 1.0 ? offset : platform::MediaTime::fromSeconds(offset.seconds() * ratio, 600))
                                                              : segment.targetRange.start;
        }
        if (actualTime)
            *actualTime = m_lastTime;
        return m_last;
    }

    // Names one shown frame by place and source time. The default value is no marker for an empty
    // cache, which is why m_last is tested as well.
    struct Key {
        std::int32_t trackID = 0;
        std::size_t segment = 0;
        platform::MediaTime sourceTime;
        bool operator==(const Key&) const = default;
    };

    std::shared_ptr<const ZVKMutableComposition> m_composition;
    // Keyed by path and stream index. Extractors stay open until the reader is destroyed.
    std::map<std::pair<std::string, int>, std::unique_ptr<platform::FrameExtractor>> m_extractors;
    platform::PixelBufferRef m_last;
    Key m_lastKey;
    platform::MediaTime m_lastTime;
};

// With a video composition: the custom compositor's frame for the grid time at or before the
// time, drawn on the video-processing queue while the caller waits (serving what is handed back
// to it meanwhile).
class ComposedPictureReader final : public ZVKAsset::PictureReader {
public:
    // Wraps every instruction once here, so that requests can share them by pointer instead of
    // copying one for each frame. m_reader is built from m_composition and not from the moved-from
    // parameter, which relies on m_composition being declared before it.
    ComposedPictureReader(std::shared_ptr<const ZVKMutableComposition> composition,
        std::shared_ptr<const ZVKVideoComposition> videoComposition,
        std::shared_ptr<_ZVKCustomVideoCompositor> compositor)
        : m_composition(std::move(composition))
        , m_videoComposition(std::move(videoComposition))
        , m_compositor(std::move(compositor))
        , m_reader(m_composition)
    {
        for (const auto& instruction : m_videoComposition->instructions)
            m_instructions.push_back(std::make_shared<const _ZVKVideoCompositionMainInstruction>(instruction));
    }

    // Rounds the time down to the frame grid and composes only when the grid time changes.
    // Requests that fall between two grid times get the same buffer, and the time reported is the
    // grid time.
    platform::PixelBufferRef frameAt(platform::MediaTime time, platform::MediaTime* actualTime) override
    {
        const platform::MediaTime grid = gridTimeAt(time);
        if (!grid.isNumeric())
            return nullptr;
        if (!m_last || grid != m_lastTime) {
            auto frame = compose(grid);
            if (!frame)
                return nullptr;
            m_last = std::move(frame);
            m_lastTime = grid;
        }
        if (actualTime)
            *actualTime = m_lastTime;
        return m_last;
    }

private:
    // The last whole multiple of the frame duration at or before the time, within the timeline.
    platform::MediaTime gridTimeAt(platform::MediaTime time) const
    {
        // A frame duration that is zero, negative or not numeric would give no grid and could
        // divide by zero below, so it yields an invalid time, which frameAt turns into null.
        const platform::MediaTime step = m_videoComposition->frameDuration;
        if (!time.isNumeric() || !step.isNumeric() || step.value <= 0)
            return platform::MediaTime::invalid();
        const platform::MediaTime t = timeWithin(time, m_composition->duration());
        // Integer arithmetic keeps the grid exact, and 128 bits hold products that could overflow
        // 64. With a step of 1/30 s, the time 1010/600 gives 1010 * 30 / (600 * 1) = 50.5, cut to
        // 50, so the grid time is 50/30. Cutting equals rounding down because the clamped time is
        // not negative.
        const __int128 index = (__int128(t.value) * step.timescale) / (__int128(t.timescale) * step.value);
        return platform::MediaTime::make(std::int64_t(index) * step.value, step.timescale);
    }

    // The instruction covering the time, else the last one begun before it.
    std::shared_ptr<const _ZVKVideoCompositionMainInstruction> instructionAt(platform::MediaTime time) const
    {
        // This relies on the instructions being in order of start. With instructions over 0 to 2 s
        // and 3 to 5 s, a time of 2.5 s keeps the first, as the second has not begun. Before the
        // first start the result is null.
        std::shared_ptr<const _ZVKVideoCompositionMainInstruction> found;
        for (const auto& candidate : m_instructions) {
            if (candidate->timeRange.start <= time)
                found = candidate;
            if (candidate->timeRange.containsTime(time))
                break;
        }
        return found;
    }

    // Builds one request for the grid time, hands it to the compositor and waits for the answer.
    // Null comes back when no instruction applies, when the source frames can't be had, or when
    // the compositor cancels or fails.
    platform::PixelBufferRef compose(platform::MediaTime time)
    {
        auto request = std::make_shared<ZVKVideoCompositionRequest>();
        request->compositionTime = time;
        request->renderSize = m_videoComposition->renderSize;
        request->instruction = instructionAt(time);
        if (!request->instruction || !m_reader.sourceFramesAt(time, request->sourceFrames))
            return nullptr;
        // The answer is held by a shared pointer owned by the callback too, so the callback has
        // somewhere valid to write for as long as the request exists. It stays null unless a
        // composed frame is delivered, hence the empty cancel and error callbacks.
        auto answer = std::make_shared<platform::PixelBufferRef>();
        request->finishWithComposedVideoFrame = [answer](PixelBufferRef frame) { *answer = std::move(frame); };
        request->finishCancelledRequest = [] {};
        request->finishWithError = [](const std::string&) {};
        m_compositor->startVideoCompositionRequest(std::move(request));
        // The queue is serial: once this has run, so has the request, which answers before its
        // task ends.
        ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([] {});
        return std::move(*answer);
    }

    std::shared_ptr<const ZVKMutableComposition> m_composition;
    std::shared_ptr<const ZVKVideoComposition> m_videoComposition;
    std::shared_ptr<_ZVKCustomVideoCompositor> m_compositor;
    std::vector<std::shared_ptr<const _ZVKVideoCompositionMainInstruction>> m_instructions;
    _ZVKCompositionFrameReader m_reader;
    platform::PixelBufferRef m_last;
    platform::MediaTime m_lastTime;
};

// The source track a segment reads, as its asset knows it.
const ZVKAsset::Track* sourceTrackOf(const ZVKMutableComposition::Segment& segment)
{
    if (!segment.asset)
        return nullptr;
    for (const ZVKAsset::Track& track : segment.asset->tracks())
        if (track.streamIndex == segment.sourceStreamIndex)
            return &track;
    return nullptr;
}

} // namespace

// Describes each composition track in the terms of an asset track. Format details come from the
// first segment whose source track can be found, so empty stretches and unknown sources at the
// head of a track are skipped. The composition is copied, so later edits to the caller's one don't
// show here, while the audio mix stays shared.
CompositionAsset::CompositionAsset(Private, const ZVKMutableComposition& composition,
    std::shared_ptr<const ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix)
    : m_composition(std::make_shared<const ZVKMutableComposition>(composition))
    , m_videoComposition(std::move(videoComposition))
    , m_audioMix(std::move(audioMix))
{
    m_duration = m_composition->duration();
    for (const ZVKMutableComposition::Track& track : m_composition->tracks()) {
        const ZVKAsset::Track* source = nullptr;
        for (const auto& segment : track.segments)
            if ((source = sourceTrackOf(segment)))
                break;
        // One track with a known source is enough to make the whole asset playable.
        m_isPlayable = m_isPlayable || source;
        Track info;
        info.assetTrack = std::make_shared<ZVKAssetTrack>(ZVKAssetTrack { "", track.trackID, track.mediaType });
        // No stream of a file stands behind a composition track, so the index is one that matches
        // none.
        info.streamIndex = -1;
        info.naturalTimeScale = source ? source->naturalTimeScale : 600;
        info.duration = track.end();
        info.preferredTransform = track.preferredTransform;
        if (track.mediaType == ZVKMediaTypeVideo) {
            // Drawn by the compositor, upright, at its size; else as the composition or the
            // track's first source has it.
            const bool composed = m_videoComposition && m_videoComposition->renderSize.width > 0;
            if (composed)
                info.preferredTransform = platform::AffineTransform::identity();
            // The render size wins, then the composition's own size if it has one, then that of
            // the first source found. A track with none of these gets an empty size.
            info.naturalSize = composed                ? m_videoComposition->renderSize
                : m_composition->naturalSize.width > 0 ? m_composition->naturalSize
                : source                               ? source->naturalSize
                                                       : platform::Size {};
        } else if (source) {
            info.sampleRate = source->sampleRate;
            info.channelCount = source->channelCount;
        }
        m_tracks.push_back(std::move(info));
    }
}

// The constructor is public only so that make_shared can reach it, and its Private argument names
// a type private to the class.
std::shared_ptr<CompositionAsset> CompositionAsset::create(const ZVKMutableComposition& composition,
    std::shared_ptr<const ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix)
{
    return std::make_shared<CompositionAsset>(
        Private {}, composition, std::move(videoComposition), std::move(audioMix));
}

std::shared_ptr<CompositionAsset> CompositionAsset::assetWithAsset(const std::shared_ptr<ZVKAsset>& asset,
    std::shared_ptr<const ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix)
{
    if (!asset || !asset->isPlayable())
        return nullptr;
    // An edit is rebuilt from its own composition and not laid on a new one as a source, since its
    // tracks carry no stream index or path that a reader could open.
    if (const auto* edit = dynamic_cast<const CompositionAsset*>(asset.get()))
        return create(*edit->composition(), videoComposition ? videoComposition : edit->videoComposition(),
            audioMix ? audioMix : edit->audioMix());
    ZVKMutableComposition composition;
    for (const ZVKAsset::Track& source : asset->tracks()) {
        ZVKMutableComposition::Track& track = composition.addMutableTrackWithMediaType(source.assetTrack->mediaType);
        // Replaces the identifier that the composition has just handed out.
        track.trackID = source.assetTrack->trackID;
        track.preferredTransform = source.preferredTransform;
        // A track with no usable duration of its own is taken to last as long as the asset, since
        // inserting an empty or non-numeric range would leave it without a segment.
        const platform::MediaTime length = source.duration.isNumeric() && source.duration > platform::MediaTime::zero()
            ? source.duration
            : asset->duration();
        composition.insertTimeRange(
            track, { platform::MediaTime::zero(), length }, source, asset, platform::MediaTime::zero());
        // The first video track with a positive width sets the size, and later ones leave it
        // alone.
        if (source.assetTrack->mediaType == ZVKMediaTypeVideo && composition.naturalSize.width <= 0)
            composition.naturalSize = source.naturalSize;
    }
    return create(composition, std::move(videoComposition), std::move(audioMix));
}

// Each call makes a reader with its own decoders and cached picture. A video composition without a
// positive render size, or a compositor that can't be created, gives null and does not fall back
// to the plain track pictures.
std::unique_ptr<ZVKAsset::PictureReader> CompositionAsset::newPictureReader() const
{
    if (tracksWithMediaType(ZVKMediaTypeVideo).empty())
        return nullptr;
    if (!m_videoComposition)
        return std::make_unique<TrackPictureReader>(m_composition);
    if (!(m_videoComposition->renderSize.width > 0) || !(m_videoComposition->renderSize.height > 0))
        return nullptr;
    auto compositor = _ZVKCustomVideoCompositor::create();
    if (!compositor)
        return nullptr;
    return std::make_unique<ComposedPictureReader>(m_composition, m_videoComposition, std::move(compositor));
}

// The rate and channel count are those of the sound handed out, not of the sources, and both must
// be positive.
std::unique_ptr<ZVKAsset::SoundReader> CompositionAsset::newSoundReader(int sampleRateHz, int channels) const
{
    if (tracksWithMediaType(ZVKMediaTypeAudio).empty() || sampleRateHz <= 0 || channels <= 0)
        return nullptr;
    return std::make_unique<_ZVKCompositionAudioRenderer>(*m_composition, m_audioMix, sampleRateHz, channels);
}
