/*
 * Mixes a composition's audio tracks into blocks of interleaved floats. renderNextBlock has
 * fillTrack build each track's part of the block; fillTrack walks the segments there, opens a
 * decoder on entering one and pulls samples through readSource. Positions are counted in output
 * frames, and frameOf is the one conversion from time, so segments, seeks and blocks share one
 * grid. Once a source fails, m_errorText stays set, and both rendering and seeking refuse from
 * then on.
 */
#include "_ZVKCompositionAudioRenderer.h"

#include "platform/engine/MediaDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

_ZVKCompositionAudioRenderer::_ZVKCompositionAudioRenderer(
    const ZVKMutableComposition& composition, std::shared_ptr<ZVKAudioMix> audioMix, int sampleRateHz, int channels)
    : m_format(platform::makeLinearPcmFormat(
        double(sampleRateHz), std::uint32_t(channels), platform::PcmSampleType::float32, true))
    , m_sampleRateHz(sampleRateHz)
    , m_channels(channels)
{
    for (const ZVKMutableComposition::Track* track : composition.tracksWithMediaType(ZVKMediaTypeAudio)) {
        TrackState state;
        state.trackID = track->trackID;
        // The segment list is copied, so later edits to the composition's tracks don't reach a
        // renderer already made.
        state.segments = track->segments;
        m_tracks.push_back(std::move(state));
    }
    m_ownAudioMix = audioMix;
    // Null selects m_ownAudioMix, so this hands out the first taps. It has to come after both the
    // tracks and that member are filled.
    setAudioMix(nullptr);
    m_totalFrames = frameOf(composition.duration());
}

bool _ZVKCompositionAudioRenderer::seekToTime(platform::MediaTime time)
{
    if (failed() || !time.isNumeric())
        return false;
    // Clamping lets a seek beyond either end succeed: before zero it lands on the first frame,
    // past the end on m_totalFrames, where renderNextBlock returns false.
    m_positionFrames = std::clamp<std::int64_t>(frameOf(time), 0, m_totalFrames);
    // Each track opens the segment it is in again, from the new position.
    for (TrackState& track : m_tracks) {
        // SIZE_MAX matches no segment index, so fillTrack opens and seeks a decoder again even if
        // the new position is in the segment that was open. Samples left in `pending` belong to
        // the old position and have to go with it.
        track.openSegment = SIZE_MAX;
        track.decoder.reset();
        track.pending.clear();
        track.pendingOffset = 0;
    }
    return true;
}

void _ZVKCompositionAudioRenderer::setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix)
{
    const auto& mix = audioMix ? audioMix : m_ownAudioMix;
    for (TrackState& track : m_tracks) {
        auto tap = mix ? mix->tapForTrack(track.trackID) : nullptr;
        // A tap that is already on this track isn't prepared a second time. A new one is told
        // kBlockFrames as the largest block, a limit renderNextBlock keeps to.
        if (tap && tap != track.tap)
            tap->prepare(m_format, std::uint32_t(kBlockFrames));
        track.tap = std::move(tap);
    }
}

_ZVKCompositionAudioRenderer::~_ZVKCompositionAudioRenderer() = default;

std::int64_t _ZVKCompositionAudioRenderer::frameOf(const platform::MediaTime& time) const
{
    // Rounds to the nearest frame: at 48000 Hz, 1.00001 s is 48000.48 and becomes 48000. Segments
    // that meet at the same time get the same boundary frame, so rounding opens no gap or overlap
    // between them.
    return std::llround(time.seconds() * m_sampleRateHz);
}

// Copies decoded samples to `out` until `frames` are filled or the source ends. A short read still
// returns true, and the part not written keeps the zeros fillTrack put there. Samples left over in
// `pending` serve the next block.
bool _ZVKCompositionAudioRenderer::readSource(TrackState& track, float* out, std::int64_t frames)
{
    std::int64_t done = 0;
    while (done < frames && track.decoder) {
        if (track.pendingOffset >= track.pending.size()) {
            const auto sample = track.decoder->nextSampleBuffer();
            if (!sample) {
                if (track.decoder->failed())
                    return false;
                // openSegment keeps its index, so fillTrack doesn't open the ended source again
                // for the rest of the segment.
                track.decoder.reset(); // the source ended early: silence from here
                break;
            }
            track.pending.resize(sample->dataLength() / sizeof(float));
            if (!sample->copyDataBytes(0, track.pending.size() * sizeof(float), track.pending.data()))
                return false;
            track.pendingOffset = 0;
        }
        // `pending` is measured in floats but `take` in frames: 2048 stereo floats left over are
        // 1024 frames.
        const std::int64_t available = std::int64_t(track.pending.size() - track.pendingOffset) / m_channels;
        const std::int64_t take = std::min(frames - done, available);
        std::memcpy(out + done * m_channels, track.pending.data() + track.pendingOffset,
            std::size_t(take * m_channels) * sizeof(float));
        track.pendingOffset += std::size_t(take * m_channels);
        done += take;
    }
    return true;
}

bool _ZVKCompositionAudioRenderer::fillTrack(TrackState& track, std::int64_t start, std::int64_t frames)
{
    track.block.assign(std::size_t(frames * m_channels), 0.0f);
    std::int64_t at = start;
    const std::int64_t end = start + frames;
    // Each pass handles one stretch, either inside a segment or in a gap. For a block of frames
    // 1000 to 2000, with one segment ending at 1200 and another starting at 1500, the stretches
    // are 1000-1200, 1200-1500 (left silent) and 1500-2000.
    while (at < end) {
        std::size_t index = SIZE_MAX;
        std::int64_t next = end; // where the next segment starts, when none holds `at`
        for (std::size_t i = 0; i < track.segments.size(); ++i) {
            const std::int64_t segmentStart = frameOf(track.segments[i].targetRange.start);
            const std::int64_t segmentEnd = frameOf(track.segments[i].targetRange.end());
            if (at >= segmentStart && at < segmentEnd) {
                index = i;
                next = std::min(end, segmentEnd);
                break;
            }
            if (segmentStart > at)
                next = std::min(next, segmentStart);
        }
        if (index != SIZE_MAX && track.segments[index].asset) {
            const ZVKMutableComposition::Segment& segment = track.segments[index];
            if (track.openSegment != index) {
                // Entering a segment: its source from the matching sample on. A stretched or
                // squeezed segment's sound is re-timed to fill its place exactly.
                track.openSegment = index;
                track.pending.clear();
                track.pendingOffset = 0;
                track.decoder
                    = platform::AudioDecoder::open(segment.asset->path(), m_format, segment.sourceStreamIndex);
                // Source time per unit of target time: 2 s of source in a 4 s place gives 0.5, so
                // entering 1 s into that place seeks 0.5 s into the source. Equal lengths give 1.0
                // and skip setTempo.
                const double tempo = segment.sourceRange.duration == segment.targetRange.duration
                        || !(segment.targetRange.duration.seconds() > 0)
                    ? 1.0
                    : segment.sourceRange.duration.seconds() / segment.targetRange.duration.seconds();
                const platform::MediaTime offset = platform::MediaTime::fromSeconds(
                    double(at - frameOf(segment.targetRange.start)) * tempo / m_sampleRateHz, m_sampleRateHz);
                if (!track.decoder || (tempo != 1.0 && !track.decoder->setTempo(tempo))
                    || !track.decoder->seek(segment.sourceRange.start + offset)) {
                    m_errorText = "Cannot read the sound of " + segment.asset->path();
                    return false;
                }
            }
            if (!readSource(track, track.block.data() + (at - start) * m_channels, next - at)) {
                m_errorText = "Cannot read the sound of " + segment.asset->path();
                return false;
            }
        }
        at = next;
    }
    return true;
}

bool _ZVKCompositionAudioRenderer::renderNextBlock(std::vector<float>& samples, std::int64_t& frames)
{
    // The last block is cut to what remains. On failure m_positionFrames doesn't advance, and
    // `samples` may hold only some of the tracks.
    frames = std::min(kBlockFrames, m_totalFrames - m_positionFrames);
    if (frames <= 0 || failed())
        return false;
    samples.assign(std::size_t(frames * m_channels), 0.0f);
    const platform::MediaTimeRange range { platform::MediaTime::make(m_positionFrames, m_sampleRateHz),
        platform::MediaTime::make(frames, m_sampleRateHz) };
    for (TrackState& track : m_tracks) {
        if (!fillTrack(track, m_positionFrames, frames))
            return false;
        // The tap works in place: `list` points straight at the track's block, so its changes are
        // what gets summed below. The callback has nothing to fetch, because the samples are
        // already there.
        if (track.tap) {
            AudioBufferList list {
                1,
                { { std::uint32_t(m_channels), std::uint32_t(track.block.size() * sizeof(float)), track.block.data() } }
            };
            track.tap->process(
                std::uint32_t(frames), 0, &list, range, [](AudioBufferList*, std::uint32_t) { return true; });
        }
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] += track.block[i];
    }
    m_positionFrames += frames;
    return true;
}
