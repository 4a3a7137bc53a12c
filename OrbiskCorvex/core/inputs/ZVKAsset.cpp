#include "OrbiskCorvex/core/inputs/ZVKAsset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <numbers>

namespace {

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
    const auto* matrix = reinterpret_cast<const int32_t*>(side);
    const auto fixed = [](int32_t v) { return double(v) / 65536.0; };
    return { fixed(matrix[0]), fixed(matrix[1]), fixed(matrix[3]), fixed(matrix[4]), fixed(matrix[6]),
        fixed(matrix[7]) };
}

// The end of the stream's last packet, on its own time base.
platform::MediaTime streamEnd(AVFormatContext* format, const AVStream* stream)
{
    const AVRational tb = stream->time_base;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        return platform::MediaTime::make((start + stream->duration) * tb.num, tb.den);
    }
    (void)format;
    return platform::MediaTime::invalid();
}

} // namespace

ZVKAsset::ZVKAsset(Private) { }

std::shared_ptr<ZVKAsset> ZVKAsset::assetWithPath(const std::string& path)
{
    auto asset = std::make_shared<ZVKAsset>(Private {});
    asset->m_path = path;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return asset;
    const std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return asset;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* stream = raw->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        const bool video
            = parameters->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
        const bool audio = parameters->codec_type == AVMEDIA_TYPE_AUDIO;
        if (!video && !audio)
            continue;
        Track track;
        track.assetTrack = std::make_shared<ZVKAssetTrack>(
            ZVKAssetTrack { path, std::int32_t(i + 1), video ? ZVKMediaTypeVideo : ZVKMediaTypeAudio });
        track.streamIndex = int(i);
        track.naturalSize
            = video ? platform::Size { double(parameters->width), double(parameters->height) } : platform::Size {};
        track.naturalTimeScale = stream->time_base.num == 1 ? stream->time_base.den : 0;
        track.preferredTransform = video ? transformOf(stream) : platform::AffineTransform::identity();
        track.duration = streamEnd(raw, stream);
        if (track.duration.isNumeric() && track.duration > asset->m_duration)
            asset->m_duration = track.duration;
        asset->m_tracks.push_back(std::move(track));
    }
    if (asset->m_duration == platform::MediaTime::zero() && raw->duration != AV_NOPTS_VALUE)
        asset->m_duration = platform::MediaTime::make(raw->duration, AV_TIME_BASE);
    asset->m_isPlayable = !asset->m_tracks.empty();
    return asset;
}

std::vector<ZVKAsset::Track> ZVKAsset::tracksWithMediaType(const std::string& mediaType) const
{
    std::vector<Track> matching;
    for (const Track& track : m_tracks)
        if (track.assetTrack->mediaType == mediaType)
            matching.push_back(track);
    return matching;
}

std::int64_t ZVKAsset::orientationOfTransform(const platform::AffineTransform& transform)
{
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
