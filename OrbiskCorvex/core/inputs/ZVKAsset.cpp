/*
 * Opens a media file, lists its video and audio tracks, and hands out readers for pictures and for
 * mixed sound. assetWithPath probes the file once with libavformat and closes it again; what
 * remains is the path and the track list. Each reader then opens the path anew with its own
 * decoders, picking tracks by streamIndex, so readers do not share a position. The picture reader
 * remembers its last frame, while the sound reader decodes block by block and must move all its
 * tracks together.
 */
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"

#include "platform/engine/FrameExtractor.h"
#include "platform/engine/MediaDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

namespace {

// Lets a unique_ptr own the context. avformat_close_input wants the address of a pointer, so it
// gets that of the local copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// The stream's display matrix is the track header's matrix [a b u; c d v; tx ty w], a to d in
// 16.16 fixed point: the preferred transform as recorded.
platform::AffineTransform transformOf(const AVStream* stream)
{
    const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!side)
        return platform::AffineTransform::identity();
    // The nine values are stored row by row, and the third of each row (u, v, w) is left out,
    // hence the indices 0, 1, 3, 4, 6, 7. A value of 65536 becomes 1.0, so a quarter turn stored
    // as 0, 65536, -65536, 0 reads as a = 0, b = 1, c = -1, d = 0.
    const auto* matrix = reinterpret_cast<const int32_t*>(side);
    const auto fixed = [](int32_t v) { return double(v) / 65536.0; };
    return { fixed(matrix[0]), fixed(matrix[1]), fixed(matrix[3]), fixed(matrix[4]), fixed(matrix[6]),
        fixed(matrix[7]) };
}

// The end of the stream's last packet, on its own time base.
platform::MediaTime streamEnd(AVFormatContext* format, const AVStream* stream)
{
    const AVRational tb = stream->time_base;
    // A missing start counts as 0. With time base 1/90000, start 9000 and duration 900000, the end
    // is 909000/90000 = 10.1 s. A stream without a duration yields an invalid time, which
    // assetWithPath leaves out of the asset's length.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        return platform::MediaTime::make((start + stream->duration) * tb.num, tb.den);
    }
    (void)format;
    return platform::MediaTime::invalid();
}

// A file's first video track, frame-exact. A frame asked for again is the buffer it gave before,
// neither converted again nor new to whoever compares buffers.
class FilePictureReader final : public ZVKAsset::PictureReader {
public:
    explicit FilePictureReader(std::unique_ptr<platform::FrameExtractor> extractor)
        : m_extractor(std::move(extractor))
    {
    }
    platform::PixelBufferRef frameAt(platform::MediaTime time, platform::MediaTime* actualTime) override
    {
        // Only the time of the frame is looked up first. Two requests that fall within one frame
        // give the same time, so the second is answered from m_last without extracting again.
        const auto shown = m_extractor->frameTimeAt(time);
        if (!shown)
            return nullptr;
        if (!m_last || *shown != m_lastTime) {
            auto frame = m_extractor->frameAt(time);
            if (!frame || !frame->image)
                return nullptr;
            // Stored only after a successful extraction, so a failed request leaves the previous
            // frame and its time in place as a matching pair.
            m_last = std::move(frame->image);
            m_lastTime = frame->time;
        }
        if (actualTime)
            *actualTime = m_lastTime;
        return m_last;
    }

private:
    std::unique_ptr<platform::FrameExtractor> m_extractor;
    platform::PixelBufferRef m_last;
    platform::MediaTime m_lastTime = platform::MediaTime::invalid();
};

// A file's sound tracks, each decoded on its own, through its tap, and summed. A track that ends
// first is silent for the rest.
class FileSoundReader final : public ZVKAsset::SoundReader {
public:
    // All decoders deliver the same rate, channel count and float samples, which is what lets
    // renderNextBlock add them index by index. One track that cannot be opened marks the whole
    // reader as failed, and newSoundReader then discards it.
    FileSoundReader(const std::string& path, const std::vector<ZVKAsset::Track>& tracks, int sampleRateHz, int channels)
        : m_format(platform::makeLinearPcmFormat(
            double(sampleRateHz), std::uint32_t(channels), platform::PcmSampleType::float32, true))
        , m_sampleRateHz(sampleRateHz)
        , m_channels(channels)
    {
        for (const auto& track : tracks) {
            Source source;
            source.trackID = track.assetTrack->trackID;
            source.decoder = platform::AudioDecoder::open(path, m_format, track.streamIndex);
            m_failed = m_failed || !source.decoder;
            m_sources.push_back(std::move(source));
        }
    }

    bool renderNextBlock(std::vector<float>& samples, std::int64_t& frames) override
    {
        // False means either the end or a failure; failed() tells the two apart.
        frames = 0;
        if (m_failed)
            return false;
        // Every track is read before anything is mixed, because the block is as long as the
        // longest read. If two tracks give 1000 and 300 frames, the block has 1000 and the second
        // track is silent from frame 300 on.
        for (Source& source : m_sources) {
            source.frames = read(source, kBlockFrames);
            if (source.frames < 0) {
                m_failed = true;
                return false;
            }
            frames = std::max(frames, source.frames);
        }
        if (frames == 0)
            return false;
        samples.assign(std::size_t(frames * m_channels), 0.0f);
        // The tap is told where the block lies in time, counted in output frames since zero or the
        // last seek target.
        const platform::MediaTimeRange range { platform::MediaTime::make(m_positionFrames, m_sampleRateHz),
            platform::MediaTime::make(frames, m_sampleRateHz) };
        for (Source& source : m_sources) {
            // A track that ended early is silent to the block's end, also for its tap.
            std::fill(source.block.begin() + source.frames * m_channels, source.block.end(), 0.0f);
            if (source.tap) {
                // The list points straight into source.block, so whatever the tap changes in place
                // is what gets summed below. The callback has nothing to fetch, as the samples are
                // already there.
                platform::AudioBufferList list { 1,
                    { { std::uint32_t(m_channels), std::uint32_t(frames * m_channels * sizeof(float)),
                        source.block.data() } } };
                source.tap->process(std::uint32_t(frames), 0, &list, range,
                    [](platform::AudioBufferList*, std::uint32_t) { return true; });
            }
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] += source.block[i];
        }
        // Advanced only once the block is mixed, so the next range starts where this one ended.
        m_positionFrames += frames;
        return true;
    }

    bool failed() const override { return m_failed; }

    bool seekToTime(platform::MediaTime time) override
    {
        if (m_failed || !time.isNumeric())
            return false;
        // A time before the start is treated as zero.
        const platform::MediaTime at = std::max(time, platform::MediaTime::zero());
        for (Source& source : m_sources) {
            // Samples decoded before the seek belong to the old position and must go, and ended is
            // cleared so that a track that had run out can play again.
            source.pending.clear();
            source.pendingOffset = 0;
            source.ended = false;
            if (!source.decoder->seek(at)) {
                // Tracks already moved would now stand at another time than the rest, so the
                // reader gives up for good; no later seek clears the flag.
                m_failed = true;
                return false;
            }
        }
        // Keeps the tap's time range in step with the decoders: 0.5 s at 48000 Hz is frame 24000.
        m_positionFrames = std::llround(at.seconds() * m_sampleRateHz);
        return true;
    }

    void setAudioMix(std::shared_ptr<ZVKAudioMix> audioMix) override
    {
        for (Source& source : m_sources) {
            // Without a mix, or without a tap for this track, the pointer becomes null and the
            // track is mixed as decoded.
            auto tap = audioMix ? audioMix->tapForTrack(source.trackID) : nullptr;
            // A tap is prepared before its first block and not again while it stays in place.
            // kBlockFrames is the upper limit it is promised, and read never returns more.
            if (tap && tap != source.tap)
                tap->prepare(m_format, std::uint32_t(kBlockFrames));
            source.tap = std::move(tap);
        }
    }

private:
    // One track's decoding state. pending holds decoded samples not yet used, and pendingOffset
    // counts single samples, not frames; block and frames hold what the latest read produced.
    struct Source {
        std::int32_t trackID = 0;
        std::unique_ptr<platform::AudioDecoder> decoder;
        std::shared_ptr<ZVKAudioProcessingTap> tap;
        std::vector<float> pending;
        std::size_t pendingOffset = 0;
        bool ended = false;
        std::vector<float> block;
        std::int64_t frames = 0;
    };

    // Up to `frames` frames of the track into its block; fewer at its end, -1 when it fails.
    std::int64_t read(Source& source, std::int64_t frames)
    {
        // resize keeps the samples of the previous block, so the part beyond the returned count is
        // stale until renderNextBlock fills it with zeros.
        source.block.resize(std::size_t(frames * m_channels));
        std::int64_t done = 0;
        while (done < frames && !source.ended) {
            // Decoded buffers rarely match the block size, so the rest of one is carried over to
            // the next call. With 2 channels, 2048 pending samples are 1024 frames; taking 300
            // moves the offset to 600 and leaves 724 frames.
            if (source.pendingOffset >= source.pending.size()) {
                const auto sample = source.decoder->nextSampleBuffer();
                // A null buffer stands for both the end and an error, so the decoder has to be
                // asked which. After the end it is not asked for more until a seek clears ended.
                if (!sample) {
                    if (source.decoder->failed())
                        return -1;
                    source.ended = true;
                    break;
                }
                source.pending.resize(sample->dataLength() / sizeof(float));
                if (!sample->copyDataBytes(0, source.pending.size() * sizeof(float), source.pending.data()))
                    return -1;
                source.pendingOffset = 0;
            }
            const std::int64_t available = std::int64_t(source.pending.size() - source.pendingOffset) / m_channels;
            const std::int64_t take = std::min(frames - done, available);
            std::memcpy(source.block.data() + done * m_channels, source.pending.data() + source.pendingOffset,
                std::size_t(take * m_channels) * sizeof(float));
            source.pendingOffset += std::size_t(take * m_channels);
            done += take;
        }
        return done;
    }

    platform::AudioStreamBasicDescription m_format;
    int m_sampleRateHz;
    int m_channels;
    std::vector<Source> m_sources;
    std::int64_t m_positionFrames = 0;
    bool m_failed = false;
};

} // namespace

ZVKAsset::ZVKAsset(Private) { }

ZVKAsset::~ZVKAsset() = default;

// The result is never null. A file that cannot be opened or probed gives an asset with its path
// and no tracks, from which neither reader can be made.
std::shared_ptr<ZVKAsset> ZVKAsset::assetWithPath(const std::string& path)
{
    auto asset = std::make_shared<ZVKAsset>(Private {});
    asset->m_path = path;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return asset;
    // Ownership starts only after a successful open, since a failed one leaves no context to
    // close.
    const std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return asset;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* stream = raw->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        // Cover art is also stored as a video stream; without this test a song with a picture
        // would seem to have a video track.
        const bool video
            = parameters->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
        const bool audio = parameters->codec_type == AVMEDIA_TYPE_AUDIO;
        if (!video && !audio)
            continue;
        Track track;
        // Track IDs start at 1 while stream indices start at 0, so stream 0 becomes track 1.
        // Decoders are opened with streamIndex, taps are found with trackID.
        track.assetTrack = std::make_shared<ZVKAssetTrack>(
            ZVKAssetTrack { path, std::int32_t(i + 1), video ? ZVKMediaTypeVideo : ZVKMediaTypeAudio });
        track.streamIndex = int(i);
        track.naturalSize
            = video ? platform::Size { double(parameters->width), double(parameters->height) } : platform::Size {};
        // Only a time base of the form 1/n has a whole number of units per second: 1/30000 gives
        // 30000, while 1001/30000 gives 0.
        track.naturalTimeScale = stream->time_base.num == 1 ? stream->time_base.den : 0;
        track.preferredTransform = video ? transformOf(stream) : platform::AffineTransform::identity();
        track.duration = streamEnd(raw, stream);
        if (audio) {
            track.sampleRate = double(parameters->sample_rate);
            track.channelCount = parameters->ch_layout.nb_channels;
        }
        track.enabled = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
        // The asset lasts as long as its longest track; tracks of unknown length do not count.
        if (track.duration.isNumeric() && track.duration > asset->m_duration)
            asset->m_duration = track.duration;
        asset->m_tracks.push_back(std::move(track));
    }
    // When no track supplied a length, the container's own duration is used, which libavformat
    // gives in units of 1/AV_TIME_BASE seconds.
    if (asset->m_duration == platform::MediaTime::zero() && raw->duration != AV_NOPTS_VALUE)
        asset->m_duration = platform::MediaTime::make(raw->duration, AV_TIME_BASE);
    asset->m_isPlayable = !asset->m_tracks.empty();
    return asset;
}

// Returns copies in file order, so the front element is the file's first track of that type.
std::vector<ZVKAsset::Track> ZVKAsset::tracksWithMediaType(const std::string& mediaType) const
{
    std::vector<Track> matching;
    for (const Track& track : m_tracks)
        if (track.assetTrack->mediaType == mediaType)
            matching.push_back(track);
    return matching;
}

std::unique_ptr<ZVKAsset::PictureReader> ZVKAsset::newPictureReader() const
{
    const auto video = tracksWithMediaType(ZVKMediaTypeVideo);
    if (video.empty())
        return nullptr;
    auto extractor = platform::FrameExtractor::open(m_path, video.front().streamIndex);
    if (!extractor)
        return nullptr;
    return std::make_unique<FilePictureReader>(std::move(extractor));
}

std::unique_ptr<ZVKAsset::SoundReader> ZVKAsset::newSoundReader(int sampleRateHz, int channels) const
{
    const auto audio = tracksWithMediaType(ZVKMediaTypeAudio);
    if (audio.empty() || sampleRateHz <= 0 || channels <= 0)
        return nullptr;
    // Only enabled tracks are mixed. If the file marks none as enabled, the first sound track
    // plays, so that the file is not silent.
    std::vector<Track> playing;
    std::copy_if(audio.begin(), audio.end(), std::back_inserter(playing), [](const Track& t) { return t.enabled; });
    if (playing.empty())
        playing.push_back(audio.front());
    auto reader = std::make_unique<FileSoundReader>(m_path, playing, sampleRateHz, channels);
    if (reader->failed())
        return nullptr;
    return reader;
}

std::int64_t ZVKAsset::orientationOfTransform(const platform::AffineTransform& transform)
{
    // The angle comes from a and b alone, so c, d and the translation have no influence. Rounding
    // to whole degrees absorbs float error: a = 0, b = 1 gives 90 and so 1, a = 0, b = -1 gives
    // -90 and so 2, and no rotation, or a slanted one such as 45, falls through to 4.
    const float radians = std::atan2(float(transform.b), float(transform.a));
    const float degrees = radians * 180.0f / float(std::numbers::pi);
    const long rounded = std::lround(degrees);
    if (rounded == 90)
        return 1;
    if (rounded == -90)
        return 2;
    if (rounded == 180)
        return 3;
    return 4;
}
