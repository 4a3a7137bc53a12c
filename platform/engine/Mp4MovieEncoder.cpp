/*
 * Turns pictures and sound into an mp4 file through FFmpeg. After open(), encodeVideo() converts a
 * picture and holds it until the next one gives its duration, while encodeAudio() resamples into a
 * FIFO that encodeAudioFrames() cuts into encoder frames. Both paths end in drain(), which moves
 * finished packets to the muxer, writes the header before the first packet and, in the fragmented
 * layout, cuts fragments by video time. finish() empties these stages in order from source to
 * file. After a failure, abandon() shortens or removes a fragmented file using the sizes noted
 * along the way.
 */
#include "Mp4MovieEncoder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <libyuv/convert.h>

namespace platform {

namespace {

constexpr AVRational kVideoTimeBase { 1, Mp4MovieEncoder::kVideoTimeScale };

std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

// FFmpeg's free functions take the address of the pointer and null it; here that clears the
// parameter, which is a copy.
void Mp4MovieEncoder::CodecFree::operator()(AVCodecContext* c) const
{
    avcodec_free_context(&c);
}
void Mp4MovieEncoder::FrameFree::operator()(AVFrame* f) const
{
    av_frame_free(&f);
}
void Mp4MovieEncoder::PacketFree::operator()(AVPacket* p) const
{
    av_packet_free(&p);
}
void Mp4MovieEncoder::SwrFree::operator()(SwrContext* s) const
{
    swr_free(&s);
}
void Mp4MovieEncoder::FifoFree::operator()(AVAudioFifo* f) const
{
    av_audio_fifo_free(f);
}

// Allocates empty frame and packet shells. The picture buffers, the encoders and the file itself
// come with open().
Mp4MovieEncoder::Mp4MovieEncoder(std::filesystem::path path, const Mp4Writer::VideoSettings& video,
    const std::optional<Mp4Writer::AudioSettings>& audio, std::string description, Mp4Writer::Layout layout)
    : m_path(std::move(path))
    , m_video(video)
    , m_audio(audio)
    , m_description(std::move(description))
    , m_layout(layout)
    , m_videoFrame(av_frame_alloc())
    , m_heldVideoFrame(av_frame_alloc())
    , m_audioFrame(av_frame_alloc())
    , m_packet(av_packet_alloc())
{
}

Mp4MovieEncoder::~Mp4MovieEncoder()
{
    close();
}

// Keeps the first error, since later ones are often its consequences, and returns false so that
// callers can write `return fail(...)`.
bool Mp4MovieEncoder::fail(const std::string& text)
{
    if (m_error.empty())
        m_error = text;
    return false;
}

// The system error has to be stored before fail() runs, because fail() fills m_error and that
// would close the check here. A code of -28, for example, is kept as errno 28.
bool Mp4MovieEncoder::failWriting(const std::string& what, int code)
{
    // FFmpeg passes the system's errno on as its negative; its own codes are tags far below.
    if (m_error.empty() && code < 0 && code > -4096)
        m_fileError = std::error_code(-code, std::generic_category());
    return fail(what + ": " + averror(code));
}

// The file is opened last, so an encoder that cannot be set up leaves an existing file at the path
// untouched.
bool Mp4MovieEncoder::open()
{
    const std::string file = m_path.string();
    if (avformat_alloc_output_context2(&m_format, nullptr, "mp4", file.c_str()) < 0 || !m_format)
        return fail("cannot make an mp4 muxer");
    if (!m_description.empty())
        av_dict_set(&m_format->metadata, "description", m_description.c_str(), 0);

    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    m_videoCodec.reset(avcodec_alloc_context3(h264));
    m_videoCodec->width = m_video.width;
    m_videoCodec->height = m_video.height;
    m_videoCodec->pix_fmt = AV_PIX_FMT_YUV420P;
    m_videoCodec->time_base = kVideoTimeBase;
    // Approximated by a fraction with terms up to 1000: 30.0 becomes 30/1, 12.5 becomes 25/2.
    // Frame times do not depend on it; they are counted in time_base.
    m_videoCodec->framerate = av_d2q(m_video.expectedFrameRate, 1000);
    // Zero or less leaves the encoder's own default, as with the key frame interval below.
    if (m_video.averageBitRate > 0)
        m_videoCodec->bit_rate = m_video.averageBitRate;
    if (m_video.maxKeyFrameInterval > 0)
        m_videoCodec->gop_size = m_video.maxKeyFrameInterval;
    // mp4 keeps the codec's parameter sets in its index, not in the packets. The flag must be set
    // before avcodec_open2(), which then puts them into extradata.
    m_videoCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(m_videoCodec->priv_data, "preset", m_video.preset.c_str(), 0);
    if (int rc = avcodec_open2(m_videoCodec.get(), h264, nullptr); rc < 0)
        return fail("cannot open the H.264 encoder: " + averror(rc));
    m_videoStream = avformat_new_stream(m_format, nullptr);
    // Copied after the encoder is open, since the extradata does not exist earlier.
    avcodec_parameters_from_context(m_videoStream->codecpar, m_videoCodec.get());
    // A wish only: the muxer may choose another time base when the header is written, which is why
    // drain() rescales.
    m_videoStream->time_base = kVideoTimeBase;
    // av_frame_get_buffer() reads format and size from the frame, so they are set first.
    for (AVFrame* frame : { m_videoFrame.get(), m_heldVideoFrame.get() }) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = m_video.width;
        frame->height = m_video.height;
    }
    if (av_frame_get_buffer(m_videoFrame.get(), 0) < 0 || av_frame_get_buffer(m_heldVideoFrame.get(), 0) < 0)
        return fail("cannot set up the colour conversion");

    if (m_audio) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        m_audioCodec.reset(avcodec_alloc_context3(aac));
        m_audioCodec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_audioCodec->sample_rate = m_audio->sampleRateHz;
        av_channel_layout_default(&m_audioCodec->ch_layout, m_audio->channels);
        m_audioCodec->bit_rate = m_audio->bitRate;
        m_audioCodec->time_base = AVRational { 1, m_audio->sampleRateHz };
        m_audioCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int rc = avcodec_open2(m_audioCodec.get(), aac, nullptr); rc < 0)
            return fail("cannot open the AAC encoder: " + averror(rc));
        m_audioStream = avformat_new_stream(m_format, nullptr);
        avcodec_parameters_from_context(m_audioStream->codecpar, m_audioCodec.get());
        m_audioStream->time_base = m_audioCodec->time_base;
        // Room for four encoder frames per channel, 4096 samples with a frame size of 1024. This
        // is a starting size: av_audio_fifo_write() enlarges the FIFO when needed.
        m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_audio->channels, m_audioCodec->frame_size * 4));
    }

    if (int rc = avio_open(&m_format->pb, file.c_str(), AVIO_FLAG_WRITE); rc < 0)
        return failWriting("cannot open " + file, rc);
    m_fileOpen = true;
    return true;
}

// The header goes out with the first packet, on the encoder thread: a disk that is full shows as
// a failed write while recording.
bool Mp4MovieEncoder::writeHeaderOnce()
{
    if (m_headerWritten)
        return true;
    // Set before the attempt, so the header is tried once. A later call returns true even if that
    // attempt failed, so callers have to stop at the first false.
    m_headerWritten = true;
    AVDictionary* options = nullptr;
    const bool fragmented = m_layout == Mp4Writer::Layout::fragmented;
    // Fragments are cut here (frag_custom), each once it is written whole: see cutFragment().
    av_dict_set(
        &options, "movflags", fragmented ? "+frag_custom+empty_moov+delay_moov+default_base_moof" : "+faststart", 0);
    int rc = avformat_write_header(m_format, &options);
    av_dict_free(&options);
    // Write errors can stay in the I/O context without showing in the return value, so both are
    // looked at.
    if (rc >= 0 && m_format->pb->error < 0)
        rc = m_format->pb->error;
    if (rc < 0)
        return failWriting("cannot write the movie header", rc);
    if (fragmented) {
        avio_flush(m_format->pb);
        if (m_format->pb->error < 0)
            return failWriting("cannot write the movie header", m_format->pb->error);
        // Equal sizes mean that no fragment is whole yet; abandon() then removes the file.
        m_headerSize = m_wholeSize = avio_tell(m_format->pb);
    }
    return true;
}

bool Mp4MovieEncoder::cutFragment()
{
    // The index goes out with the first fragment (delay_moov), once the media's first times are
    // known: its edit lists then start the pictures at 0 as a movie with its index in front does.
    // That first flush writes the index alone; a second one the fragment.
    int rc = av_write_frame(m_format, nullptr);
    if (rc >= 0 && !m_indexWritten) {
        m_indexWritten = true;
        rc = av_write_frame(m_format, nullptr);
    }
    // Pushes the buffered bytes out to the file, so that a write error shows before the new size
    // is taken as whole.
    avio_flush(m_format->pb);
    if (rc >= 0 && m_format->pb->error < 0)
        rc = m_format->pb->error;
    if (rc < 0)
        return failWriting("writing the movie failed", rc);
    // Moves forward only after success; a failed cut leaves the end of the previous whole fragment
    // for abandon() to return to.
    m_wholeSize = avio_tell(m_format->pb);
    return true;
}

void Mp4MovieEncoder::abandon()
{
    if (!m_format)
        return;
    // Closed before the file is shortened, as closing flushes buffered bytes that would otherwise
    // land behind the cut.
    if (m_fileOpen) {
        avio_closep(&m_format->pb); // what it still holds may not fit either
        m_fileOpen = false;
    }
    if (m_layout != Mp4Writer::Layout::fragmented)
        return;
    // Shortening a file always fits, even on a full disk. Only a file of our own making is
    // touched: never a device the movie was written to.
    std::error_code ignored;
    // symlink_status() does not follow links, so a path that is a symbolic link is left alone too.
    if (std::filesystem::symlink_status(m_path, ignored).type() != std::filesystem::file_type::regular)
        return;
    // With 5,000,000 bytes whole and 5,600,000 in the file, the last 600,000 are cut off.
    if (m_wholeSize > m_headerSize)
        std::filesystem::resize_file(m_path, std::uintmax_t(m_wholeSize), ignored);
    else
        std::filesystem::remove(m_path, ignored);
}

// Releases the muxer without writing a trailer; that is left to finish(). It may be called
// repeatedly, and the destructor calls it as well. The streams belong to m_format, so
// m_videoStream and m_audioStream must not be used afterwards.
void Mp4MovieEncoder::close()
{
    if (m_format) {
        if (m_fileOpen)
            avio_closep(&m_format->pb);
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    m_fileOpen = false;
}

// Passes on the packets the encoder has ready. Wanting more input (EAGAIN) and being fully flushed
// (EOF) both count as success, so the same loop serves during recording and in finish().
bool Mp4MovieEncoder::drain(AVCodecContext* codec, AVStream* stream)
{
    for (;;) {
        const int rc = avcodec_receive_packet(codec, m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return fail("encoding failed: " + averror(rc));
        // Must come before the rescaling below, because writing the header may change
        // stream->time_base.
        if (!writeHeaderOnce()) {
            av_packet_unref(m_packet.get());
            return false;
        }
        if (stream == m_videoStream) {
            // Without a duration the last frame of the movie would last nothing.
            if (auto found = m_videoDurations.find(m_packet->pts); found != m_videoDurations.end()) {
                if (m_packet->duration <= 0)
                    m_packet->duration = found->second;
                m_videoDurations.erase(found);
            }
        }
        // Done after the duration lookup, whose keys and values are in the encoder's time base.
        av_packet_rescale_ts(m_packet.get(), codec->time_base, stream->time_base);
        m_packet->stream_index = stream->index;
        // Worked out before the write, which takes over the packet's contents and leaves it blank.
        const int64_t at = m_packet->dts == AV_NOPTS_VALUE
            ? -1
            : av_rescale_q(m_packet->dts, stream->time_base, AVRational { 1, 1000000 });
        const int written = av_interleaved_write_frame(m_format, m_packet.get());
        av_packet_unref(m_packet.get());
        // The muxer may queue a packet or buffer its bytes, so an error seen here can stem from an
        // earlier one.
        if (written < 0 || (m_format->pb && m_format->pb->error < 0))
            return failWriting("writing the movie failed", written < 0 ? written : m_format->pb->error);
        // Video decode times alone set the pace; packets with a negative or missing one are passed
        // over. At 30 frames per second from 0, the packet at 1,000,000 µs triggers the first cut
        // and starts the next count.
        if (m_layout == Mp4Writer::Layout::fragmented && stream == m_videoStream && at >= 0) {
            if (m_fragmentStart < 0) {
                m_fragmentStart = at;
            } else if (at - m_fragmentStart >= kFragmentMicroseconds) {
                if (!cutFragment())
                    return false;
                m_fragmentStart = at;
            }
        }
    }
}

bool Mp4MovieEncoder::encodeVideo(const PixelBuffer& source, int64_t pts)
{
    // The new time closes the held frame: held at 3000 and followed by 6000, it lasts 3000 ticks,
    // 1/30 s. Times therefore have to rise from call to call.
    if (m_holdingVideoFrame && !sendHeldVideoFrame(pts - m_heldVideoFrame->pts))
        return false;
    // The two frames swap roles with each send, so this one's buffers may still be referenced by
    // the encoder; in that case it gets new ones here.
    if (av_frame_make_writable(m_heldVideoFrame.get()) < 0)
        return fail("cannot convert a frame");
    if (source.pixelFormat() == PixelFormat::i420) {
        // Already the encoder's own layout: copied as it is.
        for (int plane = 0; plane < 3; ++plane)
            av_image_copy_plane(m_heldVideoFrame->data[plane], m_heldVideoFrame->linesize[plane], source.data(plane),
                source.bytesPerRow(plane), source.plane(plane).width, source.plane(plane).height);
    } else {
        // BGRA in memory is libyuv's ARGB; BT.601 video range, each chroma sample the mean of its
        // four pixels.
        AVFrame& to = *m_heldVideoFrame;
        if (libyuv::ARGBToI420(source.baseAddress(), source.bytesPerRow(), to.data[0], to.linesize[0], to.data[1],
                to.linesize[1], to.data[2], to.linesize[2], source.width(), source.height())
            != 0)
            return fail("cannot convert a frame");
    }
    m_heldVideoFrame->pts = pts;
    m_holdingVideoFrame = true;
    return true;
}

bool Mp4MovieEncoder::sendHeldVideoFrame(int64_t duration)
{
    m_holdingVideoFrame = false;
    m_lastVideoDuration = duration;
    // Packets can come out later and in another order than frames go in, so drain() finds the
    // duration by pts.
    m_videoDurations[m_heldVideoFrame->pts] = duration;
    // The encoder may keep a reference to what it is sent, so it gets its own frame.
    std::swap(m_videoFrame, m_heldVideoFrame);
    if (int rc = avcodec_send_frame(m_videoCodec.get(), m_videoFrame.get()); rc < 0)
        return fail("encoding a frame failed: " + averror(rc));
    // Counts frames the encoder has accepted, not packets written. Relaxed order is enough for a
    // number that guards no other data.
    m_encodedVideoFrames.fetch_add(1, std::memory_order_relaxed);
    return drain(m_videoCodec.get(), m_videoStream);
}

bool Mp4MovieEncoder::encodeAudio(
    const AudioStreamBasicDescription& in, const std::vector<std::vector<uint8_t>>& planes, int64_t frames, int64_t pts)
{
    // The resampler is built on the first call and again whenever the input description differs
    // from the one it was made for.
    if (!m_swr || std::memcmp(&m_swrInput, &in, sizeof in) != 0) {
        const bool isFloat = in.mFormatFlags & kAudioFormatFlagIsFloat;
        // With a single channel both arrangements are the same in memory, so mono is treated as
        // interleaved.
        const bool planar = isNonInterleaved(in) && in.mChannelsPerFrame > 1;
        const AVSampleFormat inFormat = isFloat ? (planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT)
                                                : (planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16);
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, int(in.mChannelsPerFrame));
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &m_audioCodec->ch_layout, AV_SAMPLE_FMT_FLTP, m_audioCodec->sample_rate,
                &inLayout, inFormat, int(in.mSampleRate), 0, nullptr)
                < 0
            || swr_init(raw) < 0) {
            // m_swr does not own the new resampler yet, so it is freed by hand here.
            swr_free(&raw);
            return fail("cannot convert the audio");
        }
        m_swr.reset(raw);
        m_swrInput = in;
    }
    // Converts the first time from input to output samples: 22050 at 44100 Hz becomes 24000 at
    // 48000 Hz. From then on the count of encoded samples sets the times.
    if (m_nextAudioPts < 0)
        m_nextAudioPts = av_rescale(pts, m_audioCodec->sample_rate, int64_t(in.mSampleRate));
    std::vector<const uint8_t*> inputs;
    for (const auto& plane : planes)
        inputs.push_back(plane.data());
    // An upper bound that includes samples the resampler kept from earlier calls; swr_convert()
    // returns the number really written.
    const int outCapacity = swr_get_out_samples(m_swr.get(), int(frames));
    std::vector<std::vector<float>> out(
        size_t(m_audio->channels), std::vector<float>(size_t(std::max(outCapacity, 1))));
    std::vector<uint8_t*> outputs;
    for (auto& channel : out)
        outputs.push_back(reinterpret_cast<uint8_t*>(channel.data()));
    const int converted = swr_convert(m_swr.get(), outputs.data(), outCapacity, inputs.data(), int(frames));
    if (converted < 0)
        return fail("cannot convert the audio");
    if (converted > 0)
        av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(outputs.data()), converted);
    return encodeAudioFrames(false);
}

// Sends whole encoder frames and leaves the remainder for the next call. With 2500 samples and a
// frame size of 1024, two frames go out and 452 samples stay; `flush` sends those as a short
// frame, which the encoder accepts only as its last.
bool Mp4MovieEncoder::encodeAudioFrames(bool flush)
{
    const int frameSize = m_audioCodec->frame_size > 0 ? m_audioCodec->frame_size : 1024;
    while (av_audio_fifo_size(m_fifo.get()) >= frameSize || (flush && av_audio_fifo_size(m_fifo.get()) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(m_fifo.get()));
        // Drops the previous buffer, which the encoder may still reference, and resets the fields,
        // so that av_frame_get_buffer() allocates a new one.
        av_frame_unref(m_audioFrame.get());
        m_audioFrame->nb_samples = count;
        m_audioFrame->format = AV_SAMPLE_FMT_FLTP;
        m_audioFrame->sample_rate = m_audioCodec->sample_rate;
        av_channel_layout_copy(&m_audioFrame->ch_layout, &m_audioCodec->ch_layout);
        if (av_frame_get_buffer(m_audioFrame.get(), 0) < 0)
            return fail("cannot make an audio frame");
        av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(m_audioFrame->data), count);
        m_audioFrame->pts = m_nextAudioPts;
        m_nextAudioPts += count;
        if (int rc = avcodec_send_frame(m_audioCodec.get(), m_audioFrame.get()); rc < 0)
            return fail("encoding audio failed: " + averror(rc));
        if (!drain(m_audioCodec.get(), m_audioStream))
            return false;
    }
    return true;
}

// The order matters: resampler, FIFO and held picture are emptied into the encoders before these
// are told to end, and the encoders into the muxer before the trailer.
bool Mp4MovieEncoder::finish()
{
    if (m_audioCodec && m_swr) {
        // What the resampler still holds.
        const int rest = swr_get_out_samples(m_swr.get(), 0);
        if (rest > 0) {
            std::vector<std::vector<float>> out(size_t(m_audio->channels), std::vector<float>(size_t(rest)));
            std::vector<uint8_t*> outputs;
            for (auto& channel : out)
                outputs.push_back(reinterpret_cast<uint8_t*>(channel.data()));
            // Null input asks the resampler for its remaining samples.
            const int got = swr_convert(m_swr.get(), outputs.data(), rest, nullptr, 0);
            if (got > 0)
                av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(outputs.data()), got);
        }
    }
    // A negative m_nextAudioPts means that no sound ever arrived, so there is nothing to flush.
    if (m_audioCodec && m_nextAudioPts >= 0 && !encodeAudioFrames(true))
        return false;
    // At an expected 29.97 frames per second, 90000 / 29.97 + 0.5 is cut down to 3003 ticks. The
    // minimum of 1 keeps the duration from becoming zero.
    if (m_holdingVideoFrame) {
        // The last frame lasts as long as the one before it, or a frame at the expected rate.
        const int64_t duration = m_lastVideoDuration > 0
            ? m_lastVideoDuration
            : std::max<int64_t>(1, int64_t(kVideoTimeBase.den / m_video.expectedFrameRate + 0.5));
        if (!sendHeldVideoFrame(duration))
            return false;
    }
    // A null frame starts the flush; drain() then runs until the encoder reports its end.
    avcodec_send_frame(m_videoCodec.get(), nullptr);
    if (!drain(m_videoCodec.get(), m_videoStream))
        return false;
    if (m_audioCodec) {
        avcodec_send_frame(m_audioCodec.get(), nullptr);
        if (!drain(m_audioCodec.get(), m_audioStream))
            return false;
    }
    // If no packet came out at all, the header is still due, as a trailer cannot be written
    // without one.
    if (!writeHeaderOnce())
        return false;
    // The muxer's interleaving queue is emptied before the cut, so that packets waiting in it go
    // into this fragment.
    if (m_layout == Mp4Writer::Layout::fragmented) {
        // The last media goes into a whole fragment of its own, so that a trailer that no longer
        // fits loses nothing.
        if (int rc = av_interleaved_write_frame(m_format, nullptr); rc < 0)
            return failWriting("writing the movie failed", rc);
        if (!cutFragment())
            return false;
    }
    // In the other layout, `+faststart` makes this step move the media already written to put the
    // index in front of it.
    if (int rc = av_write_trailer(m_format); rc < 0 || (m_format->pb && m_format->pb->error < 0))
        return failWriting("finishing the movie failed", rc < 0 ? rc : m_format->pb->error);
    // Closing flushes the last bytes and can still fail. The context is gone either way, so
    // m_fileOpen is cleared on both paths.
    if (int rc = avio_closep(&m_format->pb); rc < 0) {
        m_fileOpen = false;
        return failWriting("closing the movie failed", rc);
    }
    m_fileOpen = false;
    return true;
}

} // namespace platform
