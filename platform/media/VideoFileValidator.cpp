#include "VideoFileValidator.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

namespace {

using Code = VideoFileValidator::Code;

Error validationError(Code code, const QString& message)
{
    return { QStringLiteral("VideoFileValidator"), int64_t(code), message };
}

QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

struct FormatCloser {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecCloser {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

double seconds(int64_t value, AVRational base)
{
    return double(value) * av_q2d(base);
}

// A Matroska track's "DURATION" tag ("HH:MM:SS.nnnnnnnnn"): where the track ends, in seconds.
std::optional<double> durationTag(const AVStream* stream)
{
    const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    if (!entry)
        return std::nullopt;
    unsigned hours = 0, minutes = 0;
    double secondsPart = 0;
    if (std::sscanf(entry->value, "%u:%u:%lf", &hours, &minutes, &secondsPart) != 3 || minutes >= 60
        || !(secondsPart >= 0 && secondsPart < 60) || hours > 100000)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + secondsPart;
}

// The ends a container may declare: its timestamps count either from zero or from the start.
bool endsMatch(double actual, double duration, double start, double tolerance)
{
    return std::abs(actual - duration) <= tolerance || std::abs(actual - (start + duration)) <= tolerance;
}

} // namespace

Result<VideoFileValidator::Report> VideoFileValidator::validate(const QString& path, const Options& options)
{
    const auto stopped = [&] { return options.isCancelled && options.isCancelled(); };
    AVFormatContext* opened = nullptr;
    AVDictionary* dictionary = nullptr;
    if (!options.formatWhitelist.isEmpty())
        av_dict_set(&dictionary, "format_whitelist", options.formatWhitelist.toUtf8().constData(), 0);
    // Local files only: no protocol may pull in another file or a network stream.
    av_dict_set(&dictionary, "protocol_whitelist", "file", 0);
    const int openStatus = avformat_open_input(&opened, path.toUtf8().constData(), nullptr, &dictionary);
    av_dict_free(&dictionary);
    if (openStatus < 0)
        return validationError(
            notAContainer, QStringLiteral("%1 does not open: %2").arg(path, avErrorText(openStatus)));
    const std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
    // The probe may decode a frame to learn what the container leaves out: bounded like ours.
    const int maximumSide = std::max(options.maximumFrameSize.width(), options.maximumFrameSize.height());
    const int minimumSide = std::min(options.maximumFrameSize.width(), options.maximumFrameSize.height());
    // Decoders pad their pictures (a 160 x 96 H.264 frame takes 192 x 96): the exact bound is
    // checked on every decoded frame, this one only keeps allocations near it.
    const int64_t maximumPixels = int64_t(std::max(maximumSide, 0) + 128) * (std::max(minimumSide, 0) + 128);
    std::vector<AVDictionary*> probeOptions(format->nb_streams, nullptr);
    for (auto& streamOptions : probeOptions)
        av_dict_set_int(&streamOptions, "max_pixels", maximumPixels, 0);
    const int found = avformat_find_stream_info(format.get(), probeOptions.empty() ? nullptr : probeOptions.data());
    for (auto& streamOptions : probeOptions)
        av_dict_free(&streamOptions);
    if (found < 0)
        return validationError(
            notAContainer, QStringLiteral("%1 has no readable streams: %2").arg(path, avErrorText(found)));

    const AVStream* stream = nullptr;
    for (unsigned i = 0; i < format->nb_streams && !stream; ++i) {
        const AVStream* candidate = format->streams[i];
        if (candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
            && !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC))
            stream = candidate;
    }
    if (!stream)
        return validationError(noVideoTrack, QStringLiteral("%1 has no video track").arg(path));
    const AVCodecParameters* parameters = stream->codecpar;
    const QString name = QString::fromUtf8(avcodec_get_name(parameters->codec_id));
    if (!options.codecWhitelist.isEmpty() && !options.codecWhitelist.contains(name))
        return validationError(codecNotAccepted, QStringLiteral("The video codec %1 is not accepted").arg(name));

    // The decoder sizes its buffers from these: a bound checked before it opens costs nothing.
    const auto fits = [&](int width, int height) {
        return width > 0 && height > 0 && std::max(width, height) <= maximumSide
            && std::min(width, height) <= minimumSide;
    };
    if (!fits(parameters->width, parameters->height))
        return validationError(frameTooLarge,
            QStringLiteral("The video's frames (%1x%2) are outside the accepted size")
                .arg(parameters->width)
                .arg(parameters->height));

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        return validationError(codecNotAccepted, QStringLiteral("No decoder for %1").arg(name));
    const std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0)
        return validationError(codecNotAccepted, QStringLiteral("The %1 decoder cannot be set up").arg(name));
    codec->thread_count = std::max(1, options.decodeThreads);
    codec->pkt_timebase = stream->time_base;
    // The bitstream may name a larger size than the container: the decoder refuses to allocate it.
    codec->max_pixels = maximumPixels;
    if (const int status = avcodec_open2(codec.get(), decoder, nullptr); status < 0)
        return validationError(
            codecNotAccepted, QStringLiteral("The %1 decoder does not open: %2").arg(name, avErrorText(status)));

    const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        return validationError(decodingFailed, QStringLiteral("Out of memory"));

    Report report;
    report.frameSize = QSize(parameters->width, parameters->height);
    bool anyFrameEnd = false;
    double lastFrameSeconds = 0;
    double fileEnd = 0; // the end of the last packet of any stream
    bool anyPacketEnd = false;
    const double nominalFrameSeconds
        = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? 1.0 / av_q2d(stream->avg_frame_rate) : 0.0;

    // Takes every frame the decoder has ready; an error ends the check.
    const auto drain = [&]() -> std::optional<Error> {
        while (true) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return std::nullopt;
            if (received < 0)
                return validationError(
                    decodingFailed, QStringLiteral("Decoding failed: %1").arg(avErrorText(received)));
            const int width = frame->width, height = frame->height;
            const int64_t pts
                = frame->best_effort_timestamp == AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            const int64_t duration = frame->pkt_duration;
            av_frame_unref(frame.get());
            if (!fits(width, height))
                return validationError(frameTooLarge,
                    QStringLiteral("A frame (%1x%2) is outside the accepted size").arg(width).arg(height));
            ++report.frameCount;
            if (pts == AV_NOPTS_VALUE)
                continue;
            const double start = seconds(pts, stream->time_base);
            const double length = duration > 0 ? seconds(duration, stream->time_base) : nominalFrameSeconds;
            if (length > 0)
                lastFrameSeconds = length;
            const double end = start + (length > 0 ? length : 0);
            if (std::isfinite(end)) {
                report.decodedEndSeconds = anyFrameEnd ? std::max(report.decodedEndSeconds, end) : end;
                anyFrameEnd = true;
            }
        }
    };

    while (true) {
        if (stopped())
            return validationError(cancelled, QStringLiteral("The check was cancelled"));
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF || read < 0) {
            // The end, or a file cut short: the durations below tell the two apart.
            avcodec_send_packet(codec.get(), nullptr);
            if (auto error = drain())
                return *error;
            break;
        }
        const AVStream* owner = format->streams[packet->stream_index];
        const int64_t timestamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (timestamp != AV_NOPTS_VALUE) {
            const double end = seconds(timestamp + std::max<int64_t>(packet->duration, 0), owner->time_base);
            if (std::isfinite(end)) {
                fileEnd = anyPacketEnd ? std::max(fileEnd, end) : end;
                anyPacketEnd = true;
            }
        }
        if (owner == stream) {
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged packet is skipped as players skip it; the frame count and the
            // durations still have to add up.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                return validationError(decodingFailed, QStringLiteral("Decoding failed: %1").arg(avErrorText(sent)));
            if (auto error = drain())
                return *error;
        } else {
            av_packet_unref(packet.get());
        }
    }
    if (report.frameCount == 0 || !anyFrameEnd)
        return validationError(noFrames, QStringLiteral("%1 has no decodable frame").arg(path));

    // A frame or two either way is a container's rounding; a long frame widens it at most a little.
    const double tolerance = 0.25 + 2 * std::min(1.0, std::max(lastFrameSeconds, nominalFrameSeconds));
    const double start = stream->start_time == AV_NOPTS_VALUE ? 0 : seconds(stream->start_time, stream->time_base);
    // The track's own length where the container keeps one; else the whole file's, met by the
    // end of the packets of all its tracks (a longer sound track then counts).
    double actualEnd = report.decodedEndSeconds;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const double duration = seconds(stream->duration, stream->time_base);
        report.declaredEndSeconds = start + duration;
        if (endsMatch(actualEnd, duration, start, tolerance))
            return report;
    } else if (const auto tagged = durationTag(stream)) {
        report.declaredEndSeconds = *tagged;
        if (endsMatch(actualEnd, *tagged, 0, tolerance))
            return report;
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        const double duration = double(format->duration) / AV_TIME_BASE;
        const double fileStart = format->start_time == AV_NOPTS_VALUE ? 0 : double(format->start_time) / AV_TIME_BASE;
        report.declaredEndSeconds = fileStart + duration;
        actualEnd = fileEnd;
        if (anyPacketEnd && endsMatch(actualEnd, duration, fileStart, tolerance))
            return report;
    } else {
        return validationError(noDuration, QStringLiteral("%1 declares no duration").arg(path));
    }
    return validationError(durationMismatch,
        QStringLiteral("%1 ends at %2 s where its container says %3 s")
            .arg(path)
            .arg(actualEnd, 0, 'f', 3)
            .arg(report.declaredEndSeconds, 0, 'f', 3));
}

} // namespace platform
