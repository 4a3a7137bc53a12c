/*
 * Probes media files and reads them in order as audio or video sample buffers. Both decoders are
 * built on StreamDecoder, which feeds packets to the codec until a frame comes out. Audio frames
 * then pass through the resampler, the trimming after a seek and, unless the tempo is 1, the tempo
 * filter; video frames are converted to BGRA and, after a seek, skipped up to the target. A null
 * buffer marks the end, and for audio failed() tells a read or decode error from a plain end.
 */
#include "MediaDecoder.h"

#include "AudioResampler.h"
#include "AudioTempo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// FFmpeg's free functions take the address of a pointer and null it; the deleters pass them their
// own copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// One demuxer and decoder on the first stream of a type.
struct StreamDecoder {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    std::unique_ptr<AVFrame, FrameFree> frame { av_frame_alloc() };
    std::unique_ptr<AVPacket, PacketFree> packet { av_packet_alloc() };
    // Points into `format`, which owns it.
    AVStream* stream = nullptr;
    bool drained = false;
    // Stays set until the next successful seek.
    bool error = false;

    bool open(const std::string& path, AVMediaType type, int wantedIndex = -1)
    {
        // Handed to `format` only after success, because avformat_open_input frees the context
        // itself when it fails.
        AVFormatContext* raw = nullptr;
        if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
            return false;
        format.reset(raw);
        if (avformat_find_stream_info(raw, nullptr) < 0)
            return false;
        const AVCodec* decoder = nullptr;
        const int index = av_find_best_stream(raw, type, wantedIndex, -1, &decoder, 0);
        if (index < 0 || !decoder || (wantedIndex >= 0 && index != wantedIndex))
            return false;
        stream = raw->streams[index];
        codec.reset(avcodec_alloc_context3(decoder));
        if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0)
            return false;
        codec->pkt_timebase = stream->time_base;
        if (type == AVMEDIA_TYPE_VIDEO)
            codec->thread_count = 2;
        return avcodec_open2(codec.get(), decoder, nullptr) >= 0;
    }

    // The next decoded frame in `frame`; false at the end or on error.
    bool receive()
    {
        for (;;) {
            const int got = avcodec_receive_frame(codec.get(), frame.get());
            if (got == 0)
                return true;
            // Tested before the error case: once draining has begun, anything but a frame counts
            // as the end.
            if (got == AVERROR_EOF || drained)
                return false;
            if (got != AVERROR(EAGAIN)) {
                error = true;
                return false;
            }
            const int read = av_read_frame(format.get(), packet.get());
            if (read < 0) {
                // A read error is only noted here. The decoder is drained all the same, so the
                // frames it still holds come out before receive returns false.
                if (read != AVERROR_EOF)
                    error = true;
                avcodec_send_packet(codec.get(), nullptr);
                drained = true;
                continue;
            }
            if (packet->stream_index == stream->index)
                avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
        }
    }

    // Goes to a key frame at or before the time, or to the start of the stream when that fails.
    // Decoding therefore usually resumes too early, and the callers drop what lies before their
    // target. On a time base of 1/48000, 1.5 s becomes 1500000 microseconds and then tick 72000.
    bool seek(double seconds)
    {
        const int64_t ts = av_rescale_q(int64_t(std::floor(seconds * AV_TIME_BASE)), AV_TIME_BASE_Q, stream->time_base);
        if (av_seek_frame(format.get(), stream->index, ts, AVSEEK_FLAG_BACKWARD) < 0
            && av_seek_frame(format.get(), stream->index, stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time,
                   AVSEEK_FLAG_BACKWARD)
                < 0)
            return false;
        // Clears frames from the old position and also ends draining, without which the decoder
        // would take no more packets after the end was reached.
        avcodec_flush_buffers(codec.get());
        drained = false;
        error = false;
        return true;
    }

    // NaN when the frame has no timestamp; audio then starts counting at 0, and video keeps the
    // frame as one before the seek target.
    double frameSeconds() const
    {
        const int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE)
            return NAN;
        return double(pts) * av_q2d(stream->time_base);
    }
};

// Turns the display matrix into one of four codes: 4 for upright or no matrix, 3 for a half turn,
// 2 for -90 degrees and 1 for the rest.
int orientationOf(const AVStream* stream)
{
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 4;
    // FFmpeg gives the counter-clockwise rotation; the track transform turns the other way.
    const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    const long degrees = std::lround(float(angle));
    // Brings the angle into -180 to 179. Adding 540 keeps the operand positive, since % keeps the
    // sign of a negative number: 270 gives 810, then 90, then -90, and -270 gives 270 and then 90.
    const long normalized = ((degrees % 360) + 540) % 360 - 180;
    if (normalized == 0)
        return 4;
    if (normalized == 180 || normalized == -180)
        return 3;
    if (normalized == -90)
        return 2;
    return 1;
}

} // namespace

std::optional<MediaProbe> probeMedia(const std::string& path)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return std::nullopt;
    // Fields the file gives no value for keep their defaults.
    MediaProbe probe;
    if (raw->duration != AV_NOPTS_VALUE)
        probe.duration = MediaTime::make(raw->duration, AV_TIME_BASE);
    const int audio = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio >= 0) {
        const AVStream* s = raw->streams[audio];
        probe.hasAudio = true;
        probe.audioSampleRate = s->codecpar->sample_rate;
        // The stream's own length is preferred; the container's, in microseconds, stands in for
        // it. There 2500000 at 48000 Hz gives 120000 frames.
        if (s->duration != AV_NOPTS_VALUE)
            probe.audioLengthFrames = av_rescale_q_rnd(
                s->duration, s->time_base, AVRational { 1, s->codecpar->sample_rate }, AV_ROUND_NEAR_INF);
        else if (raw->duration != AV_NOPTS_VALUE)
            probe.audioLengthFrames
                = av_rescale_rnd(raw->duration, s->codecpar->sample_rate, AV_TIME_BASE, AV_ROUND_NEAR_INF);
    }
    const int video = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
        probe.hasVideo = true;
        probe.videoOrientation = orientationOf(raw->streams[video]);
    }
    return probe;
}

struct AudioDecoder::State {
    StreamDecoder decoder;
    AudioStreamBasicDescription output {};
    std::unique_ptr<AudioResampler> resampler;
    int64_t nextSample = -1; // output sample index of the next produced sample, -1 until known
    int64_t trimBefore = 0; // output samples before this index are dropped (after a seek)
    // Set once the decoder has run out and the resampler has had its one chance to give up its
    // tail.
    bool flushed = false;
    double tempo = 1;
    std::unique_ptr<AudioTempo> retimer; // while the tempo is not 1
    int64_t retimedNext = -1; // time of the next re-timed sample, -1 until known
    bool retimerFinished = false;

    // Throws away the old filter with the samples it still held and forgets the output time, which
    // the next buffer sets anew. At tempo 1 there is no filter and retime passes buffers straight
    // through.
    bool resetRetimer()
    {
        retimer = nullptr;
        retimedNext = -1;
        retimerFinished = false;
        if (tempo == 1)
            return true;
        retimer = AudioTempo::create(output, tempo);
        return retimer != nullptr;
    }

    // The buffer through the tempo change (null `buffer`: the end of the input); null while the
    // filter holds everything back.
    Ref<SampleBuffer> retime(const Ref<SampleBuffer>& buffer)
    {
        if (!retimer)
            return buffer;
        std::vector<uint8_t> bytes;
        if (buffer) {
            // Only the first buffer's own time counts; later output is timed by adding up frames,
            // since sped-up or slowed audio no longer matches the source times. If the first
            // buffer starts at 48000 and the filter returns 512 frames, the next output starts at
            // 48512.
            if (retimedNext < 0)
                retimedNext = int64_t(std::llround(buffer->presentationTimeStamp().seconds() * output.mSampleRate));
            bytes.resize(buffer->dataLength());
            if (!buffer->copyDataBytes(0, bytes.size(), bytes.data()))
                return nullptr;
        } else {
            // Marked before the filter runs, so the end is sent once even if nothing comes back.
            retimerFinished = true;
        }
        std::vector<uint8_t> out;
        int64_t frames = 0;
        if (!retimer->process(buffer ? bytes.data() : nullptr, buffer ? buffer->numSamples() : 0, out, frames)
            || frames <= 0)
            return nullptr;
        // A start that is negative or was never learned becomes 0.
        const int64_t start = std::max<int64_t>(retimedNext, 0);
        retimedNext = start + frames;
        return SampleBuffer::createAudioCopying(
            output, out.data(), out.size(), frames, MediaTime::make(start, int32_t(output.mSampleRate)));
    }

    // Called on opening and again on each seek, where a new resampler also drops the samples the
    // old one had kept from before the jump.
    bool setupResampler()
    {
        const AVCodecContext* c = decoder.codec.get();
        resampler = AudioResampler::createForDecoder(c->ch_layout, c->sample_fmt, c->sample_rate, output);
        return resampler != nullptr;
    }

    // Converts `frame` (or flushes with null) into a sample buffer.
    Ref<SampleBuffer> convert(const AVFrame* frame)
    {
        const int inSamples = frame ? frame->nb_samples : 0;
        // With a null frame this is room for what the resampler still holds; zero means there is
        // nothing to flush.
        const int capacity = int(resampler->estimateOutputFrames(inSamples));
        if (capacity <= 0)
            return nullptr;
        const bool planar = isNonInterleaved(output);
        const int planes = planar ? int(output.mChannelsPerFrame) : 1;
        // For non-interleaved output mBytesPerFrame covers one channel. Room for 1024 frames of
        // stereo float is then two planes of 4096 bytes; interleaved, it is one plane of 8192.
        const size_t planeBytes = size_t(capacity) * output.mBytesPerFrame;
        std::vector<uint8_t> data(planeBytes * size_t(planes));
        std::vector<uint8_t*> pointers(static_cast<size_t>(planes));
        for (int p = 0; p < planes; ++p)
            pointers[size_t(p)] = data.data() + size_t(p) * planeBytes;
        const int produced
            = int(resampler->convert(frame ? frame->extended_data : nullptr, inSamples, pointers.data(), capacity));
        if (produced <= 0)
            return nullptr;
        int64_t start = nextSample;
        // Advances by everything produced, including what is trimmed below, so that later buffers
        // keep their true position.
        nextSample += produced;
        // Drop what lies before a seek target.
        int64_t skip = std::max<int64_t>(0, std::min<int64_t>(trimBefore - start, produced));
        // With trimBefore at 48000, a buffer of 1024 starting at 47500 loses 500 samples and keeps
        // 524, starting exactly at 48000. Once past the target the difference is negative and
        // nothing is skipped.
        const int64_t kept = produced - skip;
        if (kept <= 0)
            return nullptr;
        start += skip;
        const size_t keptBytes = size_t(kept) * output.mBytesPerFrame;
        // Packed again because the planes were spaced for the full capacity, while the sample
        // buffer expects each channel directly after the one before.
        std::vector<uint8_t> packed(keptBytes * size_t(planes));
        for (int p = 0; p < planes; ++p)
            std::memcpy(packed.data() + size_t(p) * keptBytes,
                pointers[size_t(p)] + size_t(skip) * output.mBytesPerFrame, keptBytes);
        return SampleBuffer::createAudioCopying(
            output, packed.data(), packed.size(), kept, MediaTime::make(start, int32_t(output.mSampleRate)));
    }
};

AudioDecoder::AudioDecoder()
    : d(std::make_unique<State>())
{
}

AudioDecoder::~AudioDecoder() = default;

std::unique_ptr<AudioDecoder> AudioDecoder::open(
    const std::string& path, const AudioStreamBasicDescription& outputFormat, int streamIndex)
{
    if (!AudioResampler::isConvertible(outputFormat))
        return nullptr;
    auto decoder = std::unique_ptr<AudioDecoder>(new AudioDecoder());
    decoder->d->output = outputFormat;
    if (!decoder->d->decoder.open(path, AVMEDIA_TYPE_AUDIO, streamIndex) || !decoder->d->setupResampler())
        return nullptr;
    return decoder;
}

Ref<SampleBuffer> AudioDecoder::nextSampleBuffer()
{
    State& s = *d;
    while (!s.flushed) {
        if (!s.decoder.receive()) {
            // Set before flushing, so the next call goes straight on to the tempo filter's
            // remainder.
            s.flushed = true;
            // No frame was ever decoded, so the resampler has nothing to give back and there is no
            // position to stamp it with.
            if (s.nextSample < 0)
                break;
            // The resampler's tail has to enter the tempo filter before that filter is told its
            // input is over.
            if (auto tail = s.retime(s.convert(nullptr)))
                return tail;
            break;
        }
        // The timestamp is read for the first frame after opening or seeking; from then on samples
        // are counted, so buffers join without rounding gaps. A first frame at 0.5 s with 44100 Hz
        // output starts at sample 22050.
        if (s.nextSample < 0) {
            const double seconds = s.decoder.frameSeconds();
            s.nextSample = std::isnan(seconds) ? 0 : std::llround(seconds * s.output.mSampleRate);
        }
        auto buffer = s.convert(s.decoder.frame.get());
        av_frame_unref(s.decoder.frame.get());
        // Null when the frame lay wholly before the seek target or the resampler kept it all; the
        // loop then decodes the next one.
        if (buffer) {
            if (auto retimed = s.retime(buffer))
                return retimed;
        }
    }
    // What the tempo change still holds.
    if (s.retimer && !s.retimerFinished)
        return s.retime(nullptr);
    return nullptr;
}

bool AudioDecoder::seek(MediaTime time)
{
    State& s = *d;
    if (!time.isNumeric())
        return false;
    const double seconds = std::max(0.0, time.seconds());
    if (!s.decoder.seek(seconds) || !s.setupResampler())
        return false;
    s.flushed = false;
    s.nextSample = -1;
    // Rounds up to the first sample not before the target. The small allowance absorbs
    // floating-point noise: 4800.0000000001 still gives 4800, while 4800.2 gives 4801.
    s.trimBefore = int64_t(std::ceil(seconds * s.output.mSampleRate - 1e-9));
    return s.resetRetimer();
}

// Takes effect from the next buffer read; samples still inside the old filter are dropped. If no
// filter can be made for the factor, the previous tempo is put back with a fresh filter.
bool AudioDecoder::setTempo(double tempo)
{
    State& s = *d;
    if (!std::isfinite(tempo) || !(tempo > 0))
        return false;
    const double previous = s.tempo;
    s.tempo = tempo;
    if (!s.resetRetimer()) {
        s.tempo = previous;
        s.resetRetimer();
        return false;
    }
    return true;
}

bool AudioDecoder::failed() const
{
    return d->decoder.error;
}

struct VideoDecoder::State {
    StreamDecoder decoder;
    SwsContext* sws = nullptr;
    // In seconds; negative when no skipping is under way.
    double seekTarget = -1;
    Ref<SampleBuffer> held; // read ahead while skipping to a seek target

    ~State() { sws_freeContext(sws); }

    Ref<SampleBuffer> toSample()
    {
        const AVFrame* f = decoder.frame.get();
        auto image = PixelBuffer::create(f->width, f->height);
        if (!image)
            return nullptr;
        sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
            AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws)
            return nullptr;
        uint8_t* dst[4] = { image->baseAddress(), nullptr, nullptr, nullptr };
        int dstStride[4] = { int(image->bytesPerRow()), 0, 0, 0 };
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
        const int64_t pts = f->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : f->best_effort_timestamp;
        const AVRational tb = decoder.stream->time_base;
        // A time base of 1/n is carried over exactly; others go through seconds on a scale of
        // 90000.
        MediaTime time
            = tb.num == 1 ? MediaTime::make(pts, tb.den) : MediaTime::fromSeconds(double(pts) * av_q2d(tb), 90000);
        return SampleBuffer::createVideo(std::move(image), time);
    }
};

VideoDecoder::VideoDecoder()
    : d(std::make_unique<State>())
{
}

VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::open(const std::string& path)
{
    auto decoder = std::unique_ptr<VideoDecoder>(new VideoDecoder());
    if (!decoder->d->decoder.open(path, AVMEDIA_TYPE_VIDEO))
        return nullptr;
    return decoder;
}

Ref<SampleBuffer> VideoDecoder::nextFrame()
{
    State& s = *d;
    // The frame read one too far after a seek comes out before any new decoding.
    if (s.held)
        return std::exchange(s.held, nullptr);
    Ref<SampleBuffer> previous;
    while (s.decoder.receive()) {
        // Read before the frame is released below, since av_frame_unref also clears its timestamp.
        const double seconds = s.decoder.frameSeconds();
        auto sample = s.toSample();
        av_frame_unref(s.decoder.frame.get());
        if (!sample)
            continue;
        if (s.seekTarget < 0)
            return sample;
        // Skipping to a seek target: keep the frame showing at the target.
        if (!std::isnan(seconds) && seconds > s.seekTarget + 1e-9) {
            // The first frame past the target ends the skipping. With frames at 0.96, 1.00 and
            // 1.04 and a target of 1.02, the one at 1.00 is returned and 1.04 is held for the next
            // call. Without an earlier frame, this one is returned itself.
            s.seekTarget = -1;
            if (previous) {
                s.held = sample;
                return previous;
            }
            return sample;
        }
        previous = sample;
    }
    // The stream ended before passing the target, so the last frame decoded stands for it; without
    // a seek under way `previous` is null and marks the end.
    s.seekTarget = -1;
    return previous;
}

bool VideoDecoder::seek(MediaTime time)
{
    if (!time.isNumeric())
        return false;
    const double seconds = std::max(0.0, time.seconds());
    if (!d->decoder.seek(seconds))
        return false;
    // The held frame belongs to the old position and would otherwise be returned first.
    d->held = nullptr;
    d->seekTarget = seconds;
    return true;
}

} // namespace platform
