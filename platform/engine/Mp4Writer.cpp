#include "Mp4Writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

// Fine enough that no two distinct frame times collide.
constexpr AVRational kVideoTimeBase { 1, 90000 };

std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

enum class ItemKind { video, audio, finish };

struct Item {
    ItemKind kind = ItemKind::finish;
    PixelBufferRef frame;
    int64_t pts = 0; // video: in kVideoTimeBase; audio: in input samples from the session start
    AudioStreamBasicDescription format {};
    std::vector<std::vector<uint8_t>> planes; // audio: one per input buffer
    int64_t frames = 0;
};

} // namespace

struct Mp4Writer::Private {
    std::filesystem::path path;
    VideoSettings video;
    std::optional<AudioSettings> audio;
    std::string description;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> queue;
    size_t pendingVideo = 0;
    int64_t pendingAudioFrames = 0;
    double pendingAudioRate = 44100;
    Status status = Status::unknown;
    std::string error;
    bool finishing = false;
    bool cancelled = false;
    MediaTime sessionStart = MediaTime::invalid();
    int64_t lastQueuedVideoPts = INT64_MIN;
    std::atomic<int64_t> encodedVideoFrames { 0 };
    std::function<void()> completion;
    std::thread thread;

    // Encoder-thread state (set up before the thread starts).
    AVFormatContext* format = nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> videoCodec;
    std::unique_ptr<AVCodecContext, CodecFree> audioCodec;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    std::unique_ptr<SwsContext, SwsFree> sws;
    std::unique_ptr<SwrContext, SwrFree> swr;
    AudioStreamBasicDescription swrInput {};
    std::unique_ptr<AVAudioFifo, FifoFree> fifo;
    // A converted frame goes to the encoder only once the next one gives its duration.
    std::unique_ptr<AVFrame, FrameFree> videoFrame { av_frame_alloc() };
    std::unique_ptr<AVFrame, FrameFree> heldVideoFrame { av_frame_alloc() };
    bool holdingVideoFrame = false;
    int64_t lastVideoDuration = 0;
    std::map<int64_t, int64_t> videoDurations; // by pts, until its packet comes out
    std::unique_ptr<AVFrame, FrameFree> audioFrame { av_frame_alloc() };
    std::unique_ptr<AVPacket, PacketFree> packet { av_packet_alloc() };
    int64_t nextAudioPts = -1; // in output samples
    bool fileOpen = false;
    bool headerWritten = false;

    void fail(const std::string& text)
    {
        std::lock_guard guard(lock);
        if (status == Status::writing || status == Status::unknown) {
            status = Status::failed;
            error = text;
        }
    }
    bool failed() const
    {
        std::lock_guard guard(lock);
        return status == Status::failed;
    }

    bool open();
    bool writeHeaderOnce();
    void run();
    bool drain(AVCodecContext* codec, AVStream* stream);
    bool encodeVideo(const Item& item);
    bool sendHeldVideoFrame(int64_t duration);
    bool encodeAudio(const Item& item);
    bool encodeAudioFrames(bool flush);
    bool finishFile();
    void closeFile();
};

Mp4Writer::Mp4Writer(std::unique_ptr<Private> p)
    : d(std::move(p))
{
}

std::unique_ptr<Mp4Writer> Mp4Writer::create(const std::filesystem::path& path, const VideoSettings& video,
    const std::optional<AudioSettings>& audio, std::string description, std::string* error)
{
    auto refuse = [&](const char* text) -> std::unique_ptr<Mp4Writer> {
        if (error)
            *error = text;
        return nullptr;
    };
    if (video.width <= 0 || video.height <= 0 || video.width % 2 || video.height % 2)
        return refuse("the video size must be positive and even");
    if (video.averageBitRate < 0 || video.maxKeyFrameInterval < 0 || !(video.expectedFrameRate > 0))
        return refuse("unusable video rate settings");
    if (!avcodec_find_encoder_by_name("libx264"))
        return refuse("no H.264 encoder");
    if (audio) {
        if (audio->sampleRateHz <= 0 || audio->channels < 1 || audio->channels > 2 || audio->bitRate <= 0)
            return refuse("unusable audio settings");
        if (!avcodec_find_encoder(AV_CODEC_ID_AAC))
            return refuse("no AAC encoder");
    }
    auto p = std::make_unique<Private>();
    p->path = path;
    p->video = video;
    p->audio = audio;
    p->description = std::move(description);
    return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(p)));
}

Mp4Writer::~Mp4Writer()
{
    bool running;
    {
        std::lock_guard guard(d->lock);
        running = d->thread.joinable();
        if (running && !d->finishing)
            d->cancelled = true;
    }
    d->wake.notify_all();
    if (running) {
        // The completion may drop the last reference to us on the encoder thread itself.
        if (d->thread.get_id() == std::this_thread::get_id())
            d->thread.detach();
        else
            d->thread.join();
    }
    d->closeFile();
}

bool Mp4Writer::Private::open()
{
    const std::string file = path.string();
    if (avformat_alloc_output_context2(&format, nullptr, "mp4", file.c_str()) < 0 || !format) {
        fail("cannot make an mp4 muxer");
        return false;
    }
    if (!description.empty())
        av_dict_set(&format->metadata, "description", description.c_str(), 0);

    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    videoCodec.reset(avcodec_alloc_context3(h264));
    videoCodec->width = video.width;
    videoCodec->height = video.height;
    videoCodec->pix_fmt = AV_PIX_FMT_YUV420P;
    videoCodec->time_base = kVideoTimeBase;
    videoCodec->framerate = av_d2q(video.expectedFrameRate, 1000);
    if (video.averageBitRate > 0)
        videoCodec->bit_rate = video.averageBitRate;
    if (video.maxKeyFrameInterval > 0)
        videoCodec->gop_size = video.maxKeyFrameInterval;
    videoCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(videoCodec->priv_data, "preset", video.preset.c_str(), 0);
    if (int rc = avcodec_open2(videoCodec.get(), h264, nullptr); rc < 0) {
        fail("cannot open the H.264 encoder: " + averror(rc));
        return false;
    }
    videoStream = avformat_new_stream(format, nullptr);
    avcodec_parameters_from_context(videoStream->codecpar, videoCodec.get());
    videoStream->time_base = kVideoTimeBase;
    sws.reset(sws_getContext(video.width, video.height, AV_PIX_FMT_BGRA, video.width, video.height, AV_PIX_FMT_YUV420P,
        SWS_BICUBIC, nullptr, nullptr, nullptr));
    videoFrame->format = AV_PIX_FMT_YUV420P;
    videoFrame->width = video.width;
    videoFrame->height = video.height;
    heldVideoFrame->format = AV_PIX_FMT_YUV420P;
    heldVideoFrame->width = video.width;
    heldVideoFrame->height = video.height;
    if (!sws || av_frame_get_buffer(videoFrame.get(), 0) < 0 || av_frame_get_buffer(heldVideoFrame.get(), 0) < 0) {
        fail("cannot set up the colour conversion");
        return false;
    }

    if (audio) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        audioCodec.reset(avcodec_alloc_context3(aac));
        audioCodec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audioCodec->sample_rate = audio->sampleRateHz;
        av_channel_layout_default(&audioCodec->ch_layout, audio->channels);
        audioCodec->bit_rate = audio->bitRate;
        audioCodec->time_base = AVRational { 1, audio->sampleRateHz };
        audioCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int rc = avcodec_open2(audioCodec.get(), aac, nullptr); rc < 0) {
            fail("cannot open the AAC encoder: " + averror(rc));
            return false;
        }
        audioStream = avformat_new_stream(format, nullptr);
        avcodec_parameters_from_context(audioStream->codecpar, audioCodec.get());
        audioStream->time_base = audioCodec->time_base;
        fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio->channels, audioCodec->frame_size * 4));
    }

    if (int rc = avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE); rc < 0) {
        fail("cannot open " + file + ": " + averror(rc));
        return false;
    }
    fileOpen = true;
    return true;
}

// The header goes out with the first packet, on the encoder thread: a disk that is full shows as
// a failed write while recording.
bool Mp4Writer::Private::writeHeaderOnce()
{
    if (headerWritten)
        return true;
    headerWritten = true;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int rc = avformat_write_header(format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        fail("cannot write the movie header: " + averror(rc));
        return false;
    }
    return true;
}

void Mp4Writer::Private::closeFile()
{
    if (format) {
        if (fileOpen)
            avio_closep(&format->pb);
        avformat_free_context(format);
        format = nullptr;
    }
    fileOpen = false;
}

bool Mp4Writer::Private::drain(AVCodecContext* codec, AVStream* stream)
{
    for (;;) {
        const int rc = avcodec_receive_packet(codec, packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0) {
            fail("encoding failed: " + averror(rc));
            return false;
        }
        if (!writeHeaderOnce()) {
            av_packet_unref(packet.get());
            return false;
        }
        if (stream == videoStream) {
            // Without a duration the last frame of the movie would last nothing.
            if (auto found = videoDurations.find(packet->pts); found != videoDurations.end()) {
                if (packet->duration <= 0)
                    packet->duration = found->second;
                videoDurations.erase(found);
            }
        }
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int written = av_interleaved_write_frame(format, packet.get());
        av_packet_unref(packet.get());
        if (written < 0 || (format->pb && format->pb->error < 0)) {
            fail("writing the movie failed: " + averror(written < 0 ? written : format->pb->error));
            return false;
        }
    }
}

bool Mp4Writer::Private::encodeVideo(const Item& item)
{
    if (holdingVideoFrame && !sendHeldVideoFrame(item.pts - heldVideoFrame->pts))
        return false;
    const PixelBuffer& source = *item.frame;
    if (av_frame_make_writable(heldVideoFrame.get()) < 0) {
        fail("cannot convert a frame");
        return false;
    }
    const uint8_t* planes[1] = { source.baseAddress() };
    const int strides[1] = { source.bytesPerRow() };
    sws_scale(sws.get(), planes, strides, 0, source.height(), heldVideoFrame->data, heldVideoFrame->linesize);
    heldVideoFrame->pts = item.pts;
    holdingVideoFrame = true;
    return true;
}

bool Mp4Writer::Private::sendHeldVideoFrame(int64_t duration)
{
    holdingVideoFrame = false;
    lastVideoDuration = duration;
    videoDurations[heldVideoFrame->pts] = duration;
    // The encoder may keep a reference to what it is sent, so it gets its own frame.
    std::swap(videoFrame, heldVideoFrame);
    if (int rc = avcodec_send_frame(videoCodec.get(), videoFrame.get()); rc < 0) {
        fail("encoding a frame failed: " + averror(rc));
        return false;
    }
    encodedVideoFrames.fetch_add(1, std::memory_order_relaxed);
    return drain(videoCodec.get(), videoStream);
}

bool Mp4Writer::Private::encodeAudio(const Item& item)
{
    const AudioStreamBasicDescription& in = item.format;
    if (!swr || std::memcmp(&swrInput, &in, sizeof in) != 0) {
        const bool isFloat = in.mFormatFlags & kAudioFormatFlagIsFloat;
        const bool planar = isNonInterleaved(in) && in.mChannelsPerFrame > 1;
        const AVSampleFormat inFormat = isFloat ? (planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT)
                                                : (planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16);
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, int(in.mChannelsPerFrame));
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &audioCodec->ch_layout, AV_SAMPLE_FMT_FLTP, audioCodec->sample_rate, &inLayout,
                inFormat, int(in.mSampleRate), 0, nullptr)
                < 0
            || swr_init(raw) < 0) {
            swr_free(&raw);
            fail("cannot convert the audio");
            return false;
        }
        swr.reset(raw);
        swrInput = in;
    }
    if (nextAudioPts < 0)
        nextAudioPts = av_rescale(item.pts, audioCodec->sample_rate, int64_t(in.mSampleRate));
    std::vector<const uint8_t*> inputs;
    for (const auto& plane : item.planes)
        inputs.push_back(plane.data());
    const int outCapacity = swr_get_out_samples(swr.get(), int(item.frames));
    std::vector<std::vector<float>> out(size_t(audio->channels), std::vector<float>(size_t(std::max(outCapacity, 1))));
    std::vector<uint8_t*> outputs;
    for (auto& channel : out)
        outputs.push_back(reinterpret_cast<uint8_t*>(channel.data()));
    const int converted = swr_convert(swr.get(), outputs.data(), outCapacity, inputs.data(), int(item.frames));
    if (converted < 0) {
        fail("cannot convert the audio");
        return false;
    }
    if (converted > 0)
        av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(outputs.data()), converted);
    return encodeAudioFrames(false);
}

bool Mp4Writer::Private::encodeAudioFrames(bool flush)
{
    const int frameSize = audioCodec->frame_size > 0 ? audioCodec->frame_size : 1024;
    while (av_audio_fifo_size(fifo.get()) >= frameSize || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(fifo.get()));
        av_frame_unref(audioFrame.get());
        audioFrame->nb_samples = count;
        audioFrame->format = AV_SAMPLE_FMT_FLTP;
        audioFrame->sample_rate = audioCodec->sample_rate;
        av_channel_layout_copy(&audioFrame->ch_layout, &audioCodec->ch_layout);
        if (av_frame_get_buffer(audioFrame.get(), 0) < 0)
            return false;
        av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(audioFrame->data), count);
        audioFrame->pts = nextAudioPts;
        nextAudioPts += count;
        if (int rc = avcodec_send_frame(audioCodec.get(), audioFrame.get()); rc < 0) {
            fail("encoding audio failed: " + averror(rc));
            return false;
        }
        if (!drain(audioCodec.get(), audioStream))
            return false;
    }
    return true;
}

bool Mp4Writer::Private::finishFile()
{
    if (audioCodec && swr) {
        // What the resampler still holds.
        const int rest = swr_get_out_samples(swr.get(), 0);
        if (rest > 0) {
            std::vector<std::vector<float>> out(size_t(audio->channels), std::vector<float>(size_t(rest)));
            std::vector<uint8_t*> outputs;
            for (auto& channel : out)
                outputs.push_back(reinterpret_cast<uint8_t*>(channel.data()));
            const int got = swr_convert(swr.get(), outputs.data(), rest, nullptr, 0);
            if (got > 0)
                av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(outputs.data()), got);
        }
    }
    if (audioCodec && nextAudioPts >= 0 && !encodeAudioFrames(true))
        return false;
    if (holdingVideoFrame) {
        // The last frame lasts as long as the one before it, or a frame at the expected rate.
        const int64_t duration = lastVideoDuration > 0
            ? lastVideoDuration
            : std::max<int64_t>(1, int64_t(kVideoTimeBase.den / video.expectedFrameRate + 0.5));
        if (!sendHeldVideoFrame(duration))
            return false;
    }
    avcodec_send_frame(videoCodec.get(), nullptr);
    if (!drain(videoCodec.get(), videoStream))
        return false;
    if (audioCodec) {
        avcodec_send_frame(audioCodec.get(), nullptr);
        if (!drain(audioCodec.get(), audioStream))
            return false;
    }
    if (!writeHeaderOnce())
        return false;
    if (int rc = av_write_trailer(format); rc < 0 || (format->pb && format->pb->error < 0)) {
        fail("finishing the movie failed: " + averror(rc < 0 ? rc : format->pb->error));
        return false;
    }
    if (int rc = avio_closep(&format->pb); rc < 0) {
        fileOpen = false;
        fail("closing the movie failed: " + averror(rc));
        return false;
    }
    fileOpen = false;
    return true;
}

void Mp4Writer::Private::run()
{
    for (;;) {
        Item item;
        {
            std::unique_lock guard(lock);
            wake.wait(guard, [&] { return cancelled || !queue.empty(); });
            if (cancelled)
                return;
            item = std::move(queue.front());
            queue.pop_front();
        }
        const bool ok = !failed();
        switch (item.kind) {
        case ItemKind::video:
            if (ok)
                encodeVideo(item);
            break;
        case ItemKind::audio:
            if (ok)
                encodeAudio(item);
            break;
        case ItemKind::finish: {
            const bool finished = ok && finishFile();
            closeFile();
            std::function<void()> done;
            {
                std::lock_guard guard(lock);
                if (finished && status == Status::writing)
                    status = Status::completed;
                done = std::move(completion);
            }
            if (done)
                done();
            return;
        }
        }
        std::lock_guard guard(lock);
        if (item.kind == ItemKind::video)
            --pendingVideo;
        else
            pendingAudioFrames -= item.frames;
    }
}

bool Mp4Writer::startWriting()
{
    {
        std::lock_guard guard(d->lock);
        if (d->status != Status::unknown)
            return false;
    }
    if (!d->open()) {
        d->closeFile();
        return false;
    }
    std::lock_guard guard(d->lock);
    d->status = Status::writing;
    d->thread = std::thread([p = d.get()] { p->run(); });
    return true;
}

void Mp4Writer::startSessionAtSourceTime(MediaTime time)
{
    std::lock_guard guard(d->lock);
    if (!d->sessionStart.isNumeric())
        d->sessionStart = time;
}

bool Mp4Writer::isReadyForMoreVideo() const
{
    std::lock_guard guard(d->lock);
    return d->status == Status::writing && !d->finishing && d->pendingVideo < kMaximumPendingVideoFrames;
}

bool Mp4Writer::isReadyForMoreAudio() const
{
    std::lock_guard guard(d->lock);
    return d->status == Status::writing && !d->finishing && d->audio
        && double(d->pendingAudioFrames) < kMaximumPendingAudioSeconds * d->pendingAudioRate;
}

bool Mp4Writer::appendPixelBuffer(const PixelBufferRef& frame, MediaTime presentationTime)
{
    if (!frame || frame->pixelFormat() != PixelFormat::bgra32 || frame->width() != d->video.width
        || frame->height() != d->video.height || !presentationTime.isNumeric())
        return false;
    std::unique_lock guard(d->lock);
    if (d->status != Status::writing || d->finishing || d->pendingVideo >= kMaximumPendingVideoFrames)
        return false;
    if (!d->sessionStart.isNumeric())
        d->sessionStart = presentationTime;
    const MediaTime offset = presentationTime - d->sessionStart;
    if (offset < MediaTime::zero())
        return false;
    const int64_t pts = offset.convertScale(kVideoTimeBase.den).value;
    if (pts <= d->lastQueuedVideoPts)
        return false;
    d->lastQueuedVideoPts = pts;
    Item item;
    item.kind = ItemKind::video;
    item.frame = frame;
    item.pts = pts;
    d->queue.push_back(std::move(item));
    ++d->pendingVideo;
    guard.unlock();
    d->wake.notify_one();
    return true;
}

bool Mp4Writer::appendAudio(const AudioStreamBasicDescription& format, const AudioBufferList& buffers, int64_t frames,
    MediaTime presentationTime)
{
    if (!d->audio || frames <= 0 || format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame == 0
        || format.mChannelsPerFrame > 2 || !(format.mSampleRate > 0) || !presentationTime.isNumeric())
        return false;
    const bool isFloat = format.mFormatFlags & kAudioFormatFlagIsFloat;
    if ((isFloat && format.mBitsPerChannel != 32) || (!isFloat && format.mBitsPerChannel != 16))
        return false;
    const uint32_t expectedBuffers = isNonInterleaved(format) ? format.mChannelsPerFrame : 1;
    if (buffers.mNumberBuffers != expectedBuffers)
        return false;
    const size_t bytesPerBuffer = size_t(frames) * format.mBytesPerFrame;
    Item item;
    item.kind = ItemKind::audio;
    item.format = format;
    item.frames = frames;
    for (uint32_t i = 0; i < buffers.mNumberBuffers; ++i) {
        const AudioBuffer& buffer = buffers.mBuffers[i];
        if (!buffer.mData || buffer.mDataByteSize < bytesPerBuffer)
            return false;
        const auto* bytes = static_cast<const uint8_t*>(buffer.mData);
        item.planes.emplace_back(bytes, bytes + bytesPerBuffer);
    }
    std::unique_lock guard(d->lock);
    if (d->status != Status::writing || d->finishing)
        return false;
    if (!d->sessionStart.isNumeric())
        d->sessionStart = presentationTime;
    const MediaTime offset = presentationTime - d->sessionStart;
    if (offset < MediaTime::zero())
        return false;
    d->pendingAudioRate = format.mSampleRate;
    if (double(d->pendingAudioFrames) >= kMaximumPendingAudioSeconds * d->pendingAudioRate)
        return false;
    item.pts = int64_t(offset.seconds() * format.mSampleRate + 0.5);
    d->queue.push_back(std::move(item));
    d->pendingAudioFrames += frames;
    guard.unlock();
    d->wake.notify_one();
    return true;
}

void Mp4Writer::finishWriting(std::function<void()> completion)
{
    std::unique_lock guard(d->lock);
    if (!d->thread.joinable() || d->finishing || d->cancelled) {
        guard.unlock();
        if (completion)
            completion();
        return;
    }
    d->finishing = true;
    d->completion = std::move(completion);
    d->queue.push_back(Item {});
    guard.unlock();
    d->wake.notify_one();
}

void Mp4Writer::cancelWriting()
{
    {
        std::lock_guard guard(d->lock);
        d->cancelled = true;
        if (d->status == Status::writing || d->status == Status::unknown)
            d->status = Status::cancelled;
    }
    d->wake.notify_all();
    if (d->thread.joinable() && d->thread.get_id() != std::this_thread::get_id())
        d->thread.join();
    d->closeFile();
    std::error_code ignored;
    std::filesystem::remove(d->path, ignored);
}

Mp4Writer::Status Mp4Writer::status() const
{
    std::lock_guard guard(d->lock);
    return d->status;
}

std::string Mp4Writer::errorText() const
{
    std::lock_guard guard(d->lock);
    return d->error;
}

const std::filesystem::path& Mp4Writer::path() const
{
    return d->path;
}

int64_t Mp4Writer::encodedVideoFrames() const
{
    return d->encodedVideoFrames.load(std::memory_order_relaxed);
}

MediaTime Mp4Writer::fileDuration(const std::filesystem::path& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.string().c_str(), nullptr, nullptr) < 0)
        return MediaTime::invalid();
    MediaTime duration = MediaTime::invalid();
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->duration != AV_NOPTS_VALUE)
        duration = MediaTime::make(format->duration, AV_TIME_BASE);
    avformat_close_input(&format);
    return duration;
}

} // namespace platform
