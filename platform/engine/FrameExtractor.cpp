/*
 * Finds the decoded video frame showing at a requested time and converts just that one. The state
 * keeps two neighbouring decoded frames, and moveTo advances the pair by decoding, or seeks and
 * refills it, until the target falls between them. frameAt then converts the earlier of the two,
 * while frameTimeAt stops at its timestamp. Pixel storage returns through each image's release
 * callback to a small pool with its own mutex, the one part other threads may touch. Lookups rely
 * on the stream and codec that open has set up.
 */
#include "FrameExtractor.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <mutex>
#include <vector>

namespace platform {

namespace {

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Storage of returned frames, handed back when their buffers go away (possibly on another
// thread, possibly after the extractor).
struct Recycled {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> free;
};

} // namespace

struct FrameExtractor::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws = nullptr;
    FramePtr current; // the last frame decoded at or before the last request
    FramePtr next; // read ahead: the frame after `current`
    // Set once the decoder has been told that no more packets follow; from then on a request for
    // more input means the end.
    bool drained = false;
    bool ended = false;
    int converted = 0;
    std::shared_ptr<Recycled> recycled = std::make_shared<Recycled>();

    // Also cleans up after an open that failed halfway: each of these calls accepts a pointer that
    // is still null.
    ~State()
    {
        sws_freeContext(sws);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    // The decoder's best estimate, or the raw pts where there is none. decode writes 0 when both
    // are missing, so frames coming from it have a usable number here.
    static int64_t ptsOf(const AVFrame* frame)
    {
        return frame->best_effort_timestamp == AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    }

    // The next frame in decode order, or null at the end.
    FramePtr decode()
    {
        FramePtr frame(av_frame_alloc());
        for (;;) {
            const int got = avcodec_receive_frame(codec, frame.get());
            if (got == 0) {
                if (ptsOf(frame.get()) == AV_NOPTS_VALUE)
                    frame->best_effort_timestamp = 0;
                return frame;
            }
            if (got != AVERROR(EAGAIN) || drained) {
                ended = true;
                return nullptr;
            }
            const int read = av_read_frame(format, packet);
            if (read < 0) {
                // A null packet starts draining: the decoder hands out the frames it was still
                // holding back for reordering.
                avcodec_send_packet(codec, nullptr);
                drained = true;
                continue;
            }
            if (packet->stream_index == stream->index)
                avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
        }
    }

    // Lands on a key frame at or before `pts`, or, when that seek fails, as early as the file
    // allows. The decoder is flushed because it still holds data from the old position. Both
    // frames are then refilled: true means `current` is set, and a null `next` means that it is
    // the last frame.
    bool seekBefore(int64_t pts)
    {
        if (av_seek_frame(format, stream->index, pts, AVSEEK_FLAG_BACKWARD) < 0
            && av_seek_frame(format, stream->index, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
            return false;
        avcodec_flush_buffers(codec);
        drained = ended = false;
        current = decode();
        next = current ? decode() : nullptr;
        return current != nullptr;
    }

    MediaTime timeOf(int64_t pts) const
    {
        // Keeps the time a fraction where it can: pts 2 on a time base of 1001/30000 gives
        // 2002/30000. Otherwise it goes through seconds on a scale of 90000.
        const AVRational tb = stream->time_base;
        const int64_t value = pts * tb.num;
        if (tb.num > 0 && tb.den > 0 && value / tb.num == pts)
            return MediaTime::make(value, tb.den);
        return MediaTime::fromSeconds(double(pts) * av_q2d(tb), 90000);
    }

    PixelBufferRef convert(const AVFrame* f, uint32_t pixelFormat)
    {
        std::vector<uint8_t> storage;
        {
            std::lock_guard lock(recycled->mutex);
            if (!recycled->free.empty()) {
                storage = std::move(recycled->free.back());
                recycled->free.pop_back();
            }
        }
        // Held weakly because an image may outlive the extractor; its memory is then simply freed
        // instead of going back to a pool.
        std::weak_ptr<Recycled> pool = recycled;
        auto image = PixelBuffer::create(
            f->width, f->height, pixelFormat, std::move(storage), [pool](std::vector<uint8_t>&& memory) {
                if (const auto shared = pool.lock()) {
                    std::lock_guard lock(shared->mutex);
                    // Caps the idle storage at four buffers however many images are released at
                    // once.
                    if (shared->free.size() < 4)
                        shared->free.push_back(std::move(memory));
                }
            });
        if (!image)
            return nullptr;
        const bool planar = pixelFormat == PixelFormat::i420;
        if (planar && f->format == AV_PIX_FMT_YUV420P) {
            // The decoder's own layout: a copy, no conversion.
            for (int plane = 0; plane < 3; ++plane)
                av_image_copy_plane(image->data(plane), image->bytesPerRow(plane), f->data[plane], f->linesize[plane],
                    image->plane(plane).width, image->plane(plane).height);
            ++converted;
            return image;
        }
        // Reuses the context while size and formats stay the same and replaces it when the stream
        // changes them midway, so the returned pointer must be stored back.
        sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
            planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws)
            return nullptr;
        // The scaler takes arrays of four planes; those the image does not have stay null with
        // stride 0.
        uint8_t* dst[4] = {};
        int dstStride[4] = {};
        for (int plane = 0; plane < image->planeCount(); ++plane) {
            dst[plane] = image->data(plane);
            dstStride[plane] = image->bytesPerRow(plane);
        }
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
        ++converted;
        return image;
    }
};

FrameExtractor::FrameExtractor()
    : d(std::make_unique<State>())
{
}

FrameExtractor::~FrameExtractor() = default;

std::unique_ptr<FrameExtractor> FrameExtractor::open(const std::string& path, int streamIndex)
{
    auto extractor = std::unique_ptr<FrameExtractor>(new FrameExtractor());
    State& s = *extractor->d;
    if (avformat_open_input(&s.format, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    if (avformat_find_stream_info(s.format, nullptr) < 0)
        return nullptr;
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, streamIndex, -1, &decoder, 0);
    // With an index given, no other stream will do; with -1 the choice is FFmpeg's.
    if (index < 0 || !decoder || (streamIndex >= 0 && index != streamIndex))
        return nullptr;
    s.stream = s.format->streams[index];
    s.codec = avcodec_alloc_context3(decoder);
    if (!s.codec || avcodec_parameters_to_context(s.codec, s.stream->codecpar) < 0)
        return nullptr;
    s.codec->pkt_timebase = s.stream->time_base;
    s.codec->thread_count = 2;
    if (avcodec_open2(s.codec, decoder, nullptr) < 0)
        return nullptr;
    // The demuxer drops packets of the other streams itself, which spares decode from reading past
    // them.
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
        s.format->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return extractor;
}

bool FrameExtractor::moveTo(MediaTime time)
{
    State& s = *d;
    if (!time.isNumeric())
        return false;
    // The last stream tick at or before the time, exactly.
    const AVRational tb = s.stream->time_base;
    // On a time base of 1/1000, a time of 1/24 s is 41.67 ticks and becomes 41, so a frame with
    // pts 42 does not count as showing yet. Rounding to the nearest tick would pick it too early.
    const int64_t target = av_rescale_rnd(time.value, tb.den, int64_t(time.timescale) * tb.num, AV_ROUND_DOWN);

    // Within reach by decoding forward: the next two seconds of the stream; anything before the
    // current frame or further on seeks to the key frame before it.
    const int64_t reach = av_rescale_q(2 * AV_TIME_BASE, AV_TIME_BASE_Q, tb);
    if (!s.current || target < State::ptsOf(s.current.get()) || target - State::ptsOf(s.current.get()) > reach) {
        if (!s.seekBefore(target))
            return false;
        // A seek may land after the target (no earlier key frame): the first frame stands.
        if (target < State::ptsOf(s.current.get()) && State::ptsOf(s.current.get()) > 0) {
            // Starts again from the beginning of the stream, in case an earlier frame exists that
            // the first seek passed over.
            if (!s.seekBefore(INT64_MIN))
                return false;
        }
    }
    // With frames at 0, 3003 and 6006 and a target of 5000, `current` ends at 3003 and `next` at
    // 6006. At the end of the stream `next` is null and the last frame stays current.
    while (s.next && State::ptsOf(s.next.get()) <= target) {
        s.current = std::move(s.next);
        s.next = s.decode();
    }
    return true;
}

std::optional<FrameExtractor::Frame> FrameExtractor::frameAt(MediaTime time, uint32_t pixelFormat)
{
    State& s = *d;
    // The format is checked first, so a request that cannot be met leaves the position where it
    // was.
    if ((pixelFormat != PixelFormat::bgra32 && pixelFormat != PixelFormat::i420) || !moveTo(time))
        return std::nullopt;
    auto image = s.convert(s.current.get(), pixelFormat);
    if (!image)
        return std::nullopt;
    return Frame { std::move(image), s.timeOf(State::ptsOf(s.current.get())) };
}

std::optional<MediaTime> FrameExtractor::frameTimeAt(MediaTime time)
{
    if (!moveTo(time))
        return std::nullopt;
    return d->timeOf(State::ptsOf(d->current.get()));
}

PixelBufferRef FrameExtractor::bgraFrameOf(const PixelBuffer& source)
{
    if (source.pixelFormat() != PixelFormat::i420)
        return nullptr;
    // There is no extractor here and so no pool or cached scaler: image and context are made for
    // this one call, with the same scaling flag that convert uses.
    auto image = PixelBuffer::create(source.width(), source.height(), PixelFormat::bgra32);
    SwsContext* sws = image ? sws_getContext(source.width(), source.height(), AV_PIX_FMT_YUV420P, source.width(),
                          source.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr)
                            : nullptr;
    // Null after a failed image as well as after a failed context.
    if (!sws)
        return nullptr;
    const uint8_t* src[4] = { source.data(0), source.data(1), source.data(2), nullptr };
    const int srcStride[4] = { source.bytesPerRow(0), source.bytesPerRow(1), source.bytesPerRow(2), 0 };
    uint8_t* dst[4] = { image->baseAddress(), nullptr, nullptr, nullptr };
    const int dstStride[4] = { image->bytesPerRow(), 0, 0, 0 };
    sws_scale(sws, src, srcStride, 0, source.height(), dst, dstStride);
    sws_freeContext(sws);
    return image;
}

int FrameExtractor::convertedFrameCount() const
{
    return d->converted;
}

} // namespace platform
