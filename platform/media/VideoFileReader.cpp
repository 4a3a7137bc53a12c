/*
 * Opens a local media file, lists its tracks, and turns one chosen video track into upright BGRA
 * pixel buffers with timestamps. Opening fills the track list, selecting a track sets up the
 * decoder, and each request for a frame then pulls packets until the decoder yields a picture, so
 * the calls must come in that order. The libav objects and the progress flags live in one state
 * object that these steps share. Reading only moves forward: once the end is reached, further
 * requests keep returning an empty result.
 */
#include "VideoFileReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>

#include <opencv2/core.hpp>

namespace platform {

namespace {

Error readerError(int code, const QString& message)
{
    return { QStringLiteral("VideoFileReader"), code, message };
}

QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// Clockwise degrees from the stream's display matrix, 0 when there is none. Both the track list
// and the decoding path use it, so the reported rotation and the one applied to frames agree.
int rotationOf(const AVStream* stream)
{
    const auto* matrix
        = reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix)
        return 0;
    // libavutil gives counterclockwise degrees from -180 to 180, and NaN for a matrix that cannot
    // be inverted.
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise))
        return 0;
    // The sign flips, then negatives wrap: 90 counterclockwise becomes -90, then 270 clockwise. A
    // 45 becomes 315, which is no multiple of 90 and ends as 0.
    int clockwise = int(std::lround(-counterClockwise)) % 360;
    if (clockwise < 0)
        clockwise += 360;
    // Only right angles are shown rotated; anything else plays upright.
    return clockwise % 90 == 0 ? clockwise : 0;
}

// With a base of 1/90000 the value 180000 is kept as 180000 over 90000, exactly 2 s. A numerator
// other than one cannot be expressed as a timescale, so 30 units of 1001/30000 become 1001000
// microseconds.
MediaTime toMediaTime(int64_t value, AVRational base)
{
    // Timescales of common files fit; larger ones are reduced to microseconds.
    if (base.num == 1 && base.den > 0)
        return MediaTime::make(value, base.den);
    return MediaTime::make(av_rescale_q(value, base, AVRational { 1, 1000000 }), 1000000);
}

} // namespace

// Owns every libav object of one reader. A reader abandoned halfway through opening or selecting
// is still released properly, because the pointers start null and each free function accepts null.
struct VideoFileReader::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    int rotation = 0;
    bool draining = false;
    bool finished = false;

    ~State()
    {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

VideoFileReader::VideoFileReader(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

VideoFileReader::~VideoFileReader() = default;

Result<std::unique_ptr<VideoFileReader>> VideoFileReader::open(const QString& path, const Options& options)
{
    auto state = std::make_unique<State>();
    AVDictionary* dictionary = nullptr;
    if (!options.formatWhitelist.isEmpty())
        av_dict_set(&dictionary, "format_whitelist", options.formatWhitelist.toUtf8().constData(), 0);
    // Local files only: no protocol may pull in another file or a network stream.
    av_dict_set(&dictionary, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&state->format, path.toUtf8().constData(), nullptr, &dictionary);
    // libavformat leaves the entries it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&dictionary);
    if (opened < 0)
        return readerError(1, QStringLiteral("%1 does not open: %2").arg(path, avErrorText(opened)));
    if (const int found = avformat_find_stream_info(state->format, nullptr); found < 0)
        return readerError(1, QStringLiteral("%1 has no readable streams: %2").arg(path, avErrorText(found)));

    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<VideoFileReader> reader(new VideoFileReader(std::move(state)));
    reader->m_options = options;
    AVFormatContext* format = reader->m_state->format;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        Track track;
        // Skipped cover art makes positions in the track list differ from libav's stream numbers,
        // so the number is stored; selectVideoTrack expects it.
        track.streamIndex = int(i);
        track.codecName = QString::fromUtf8(avcodec_get_name(parameters->codec_id));
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
                continue; // cover art is no video track
            track.mediaType = MediaType::video;
            track.naturalSize = QSize(parameters->width, parameters->height);
            track.rotationDegrees = rotationOf(stream);
            // The average rate comes first, the guessed base rate only when the average is
            // unknown. A zero denominator gives 0 instead of a division by zero.
            const AVRational rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
            track.nominalFrameRate = rate.den ? av_q2d(rate) : 0;
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            track.mediaType = MediaType::audio;
            track.channelCount = parameters->ch_layout.nb_channels;
        }
        const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        int64_t duration = stream->duration;
        // Without a length of its own the track takes the container's, converted from microseconds
        // to the stream's units: 10000000 becomes 900000 at 1/90000. With neither, the duration is
        // 0.
        if (duration == AV_NOPTS_VALUE || duration <= 0)
            duration = format->duration == AV_NOPTS_VALUE
                ? 0
                : av_rescale_q(format->duration, AV_TIME_BASE_Q, stream->time_base);
        track.timeRange = { toMediaTime(start, stream->time_base), toMediaTime(duration, stream->time_base) };
        reader->m_tracks.push_back(track);
    }
    return reader;
}

// Only the first video track decides; later ones are not tried. Success of selectVideoTrack is an
// empty optional, hence the negation. No frame is decoded.
bool VideoFileReader::hasUsableVideo(const QString& path)
{
    auto reader = open(path, Options {});
    if (!reader)
        return false;
    for (const auto& track : reader.value()->tracks()) {
        if (track.mediaType == MediaType::video)
            return track.timeRange.duration.seconds() > 0 && !reader.value()->selectVideoTrack(track.streamIndex);
    }
    return false;
}

std::optional<Error> VideoFileReader::selectVideoTrack(int streamIndex)
{
    State& s = *m_state;
    if (streamIndex < 0 || unsigned(streamIndex) >= s.format->nb_streams)
        return readerError(2, QStringLiteral("No stream %1").arg(streamIndex));
    const AVStream* stream = s.format->streams[streamIndex];
    const QString name = QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id));
    if (!m_options.codecWhitelist.isEmpty() && !m_options.codecWhitelist.contains(name))
        return readerError(2, QStringLiteral("The video codec %1 is not accepted").arg(name));
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        return readerError(2, QStringLiteral("No decoder for %1").arg(name));
    s.codec = avcodec_alloc_context3(decoder);
    if (!s.codec || avcodec_parameters_to_context(s.codec, stream->codecpar) < 0)
        return readerError(2, QStringLiteral("The %1 decoder cannot be set up").arg(name));
    // Thread count and time base must be set before avcodec_open2. A count of 0 would let
    // libavcodec choose the number itself, so 1 is the floor.
    s.codec->thread_count = std::max(1, m_options.decodeThreads);
    s.codec->pkt_timebase = stream->time_base;
    if (const int status = avcodec_open2(s.codec, decoder, nullptr); status < 0)
        return readerError(2, QStringLiteral("The %1 decoder does not open: %2").arg(name, avErrorText(status)));
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    s.streamIndex = streamIndex;
    s.rotation = rotationOf(stream);
    // The demuxer may then drop the packets of all other streams instead of returning them.
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
        s.format->streams[i]->discard = int(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return std::nullopt;
}

Result<std::optional<VideoFileReader::Frame>> VideoFileReader::nextFrame()
{
    State& s = *m_state;
    if (!s.codec)
        return readerError(3, QStringLiteral("No video track selected"));
    // Each turn first asks the decoder for a finished frame and feeds it one more packet only when
    // it has none, since one packet can yield no frame or several.
    while (!s.finished) {
        const int received = avcodec_receive_frame(s.codec, s.frame);
        if (received == 0) {
            const int width = s.frame->width, height = s.frame->height;
            // The scaler is kept while size and pixel format stay the same and replaced when they
            // change mid-stream. Width and height are equal on both sides, so only the pixel
            // format is converted.
            s.scaler = sws_getCachedContext(s.scaler, width, height, AVPixelFormat(s.frame->format), width, height,
                AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (!s.scaler)
                return readerError(3, QStringLiteral("No conversion from the decoded pixel format"));
            const int colorspace = s.frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
            const int fullRange = s.frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
            // Set for every frame, as the scaler may be new and the colour description may differ.
            // The output is full range; 0 and the two 1 << 16 (1.0 in 16.16 fixed point) leave
            // brightness, contrast and saturation unchanged.
            sws_setColorspaceDetails(s.scaler, sws_getCoefficients(colorspace), fullRange,
                sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
            cv::Mat upright(height, width, CV_8UC4);
            uint8_t* destination[4] = { upright.data, nullptr, nullptr, nullptr };
            const int strides[4] = { int(upright.step[0]), 0, 0, 0 };
            sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, height, destination, strides);
            if (s.rotation == 90)
                cv::rotate(upright, upright, cv::ROTATE_90_CLOCKWISE);
            else if (s.rotation == 180)
                cv::rotate(upright, upright, cv::ROTATE_180);
            else if (s.rotation == 270)
                cv::rotate(upright, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
            // Sized after the rotation: a 1920x1080 frame turned by 90 needs a 1080x1920 buffer.
            auto buffer = PixelBuffer::create(upright.cols, upright.rows, PixelFormat::bgra32);
            if (!buffer)
                return readerError(3, QStringLiteral("Out of memory for a %1x%2 frame").arg(width).arg(height));
            // The target Mat only wraps the buffer's memory. Size and type match, so copyTo writes
            // into it row by row, honouring its stride, and allocates nothing.
            upright.copyTo(cv::Mat(upright.rows, upright.cols, CV_8UC4, buffer->data(), size_t(buffer->bytesPerRow())));
            const int64_t pts
                = s.frame->best_effort_timestamp == AV_NOPTS_VALUE ? s.frame->pts : s.frame->best_effort_timestamp;
            const MediaTime time
                = toMediaTime(pts == AV_NOPTS_VALUE ? 0 : pts, s.format->streams[s.streamIndex]->time_base);
            av_frame_unref(s.frame);
            return std::optional<Frame>(Frame { buffer, time });
        }
        if (received == AVERROR_EOF) {
            s.finished = true;
            break;
        }
        if (received != AVERROR(EAGAIN))
            return readerError(3, QStringLiteral("Decoding failed: %1").arg(avErrorText(received)));
        if (s.draining) {
            s.finished = true;
            break;
        }
        const int read = av_read_frame(s.format, s.packet);
        // A null packet tells the decoder that no more input comes, so it hands out the frames it
        // still holds back for reordering or threading. The loop goes on until it reports the end.
        if (read < 0) {
            // The end, or a file cut short: what was read is what there is.
            avcodec_send_packet(s.codec, nullptr);
            s.draining = true;
            continue;
        }
        if (s.packet->stream_index == s.streamIndex) {
            const int sent = avcodec_send_packet(s.codec, s.packet);
            // A damaged packet is passed over and decoding continues with the next one; other
            // errors end the call.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                av_packet_unref(s.packet);
                return readerError(3, QStringLiteral("Decoding failed: %1").arg(avErrorText(sent)));
            }
        }
        av_packet_unref(s.packet);
    }
    return std::optional<Frame>();
}

} // namespace platform
