/*
 * Decodes the first video track of a file frame by frame into numbered image files, in-memory
 * matrices or both, and builds settings maps for encoding the same media. `prepare` opens the
 * reader and picks the tracks, and has to succeed before `extractVideoFrames`, which can start
 * once per converter. Set `options` and `videoCropper` before `prepare`, because the derived
 * settings depend on them. Each frame goes through the optional processing handler, then the
 * optional cropper, then to the outputs, and last into the progress count. Failures come back as
 * error values with a domain and a code.
 */
#include "MediaConverter.h"

#include "platform/media/ImageCodecs.h"
#include "platform/media/PixelBufferErrors.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kalvo {

using platform::MediaTime;
using platform::VideoFileReader;

const char* const MediaConverter::failureDomain = "MediaConverter.Failure";

namespace {

// Packs four characters into one number, first character highest: "aac " becomes 0x61616320. The
// array size of 5 covers the terminator, and going through `uint8_t` keeps a negative `char` from
// spreading its sign bits.
constexpr uint32_t fourCharCode(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8)
        | uint32_t(uint8_t(text[3]));
}

// The lower 16 bits hold the channel count, 1 here and 2 in the stereo tag.
constexpr uint32_t layoutTagMono = (100u << 16) | 1;
constexpr uint32_t layoutTagStereo = (101u << 16) | 2;

// Indexed by the numeric value of `Failure`, so the order must match the enum in the header
// exactly. A value added there needs its name at the same position here.
const char* const failureNames[] = {
    "unableToGetAssetReaderOutput",
    "unableToGetAssetWriterInput",
    "wrongAssetReaderStatus",
    "wrongAssetWriterStatus",
    "unableToGetSampleTimingInfo",
    "unableToCreateVideoFormatDescription",
    "unableToCreateVideoSampleBuffer",
    "unableToCreateImageFromContentsOfURL",
    "unableToCreatePixelBuffer",
    "unsupportedOutputImageType",
    "outputURLIsNotSet",
    "outputDirectoryDoesNotExist",
    "assetIsNotReadable",
    "missingAssetTracks",
    "missingAssetReader",
    "unableToAddAssetReaderOutput",
    "unableToAddAssetWriterInput",
    "unableToStartAssetReader",
    "unableToStartAssetWriter",
    "unableToAppendSampleBuffer",
    "unableToGetImageBufferFromSampleBuffer",
    "unableToGetAssetWriterAdaptorPixelBufferPool",
    "unableToSetupCoreImageEnvironment",
};

// The containers and codecs a companion video comes in; nothing else is parsed.
VideoFileReader::Options readerOptions()
{
    return { QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2"), { QStringLiteral("h264"), QStringLiteral("hevc") }, 2 };
}

// Folds aliases into one extension and is case-sensitive. An unknown type gives an empty string,
// which the export turns into `unsupportedOutputImageType` when it is about to write a file.
QString extensionFor(const QString& imageType)
{
    if (imageType == QLatin1String("png"))
        return QStringLiteral("png");
    if (imageType == QLatin1String("jpg") || imageType == QLatin1String("jpeg"))
        return QStringLiteral("jpg");
    if (imageType == QLatin1String("heic") || imageType == QLatin1String("heif"))
        return QStringLiteral("heic");
    return {};
}

} // namespace

// The enum's position serves as the error code, so reordering `Failure` changes the codes callers
// see. The detail goes in parentheses, as in "unableToGetAssetReaderOutput(vide)".
platform::Error MediaConverter::makeError(Failure failure, const QString& detail)
{
    QString message = QLatin1String(failureNames[int(failure)]);
    if (!detail.isEmpty())
        message += QStringLiteral("(%1)").arg(detail);
    return { QLatin1String(failureDomain), int64_t(failure), message };
}

// The domain has to match too, because the cropper numbers its own failures from 0: code 2 is
// `wrongAssetReaderStatus` here but `unableToScaleImage` there.
bool MediaConverter::isFailure(const platform::Error& error, Failure failure)
{
    return error.domain == QLatin1String(failureDomain) && error.code == int64_t(failure);
}

platform::Error MediaConverter::cancellationError()
{
    return { QStringLiteral("Cancellation"), 0, QStringLiteral("cancelled") };
}

bool MediaConverter::isCancellation(const platform::Error& error)
{
    return error.domain == QLatin1String("Cancellation");
}

const char* const MediaConverter::VideoCropper::failureDomain = "MediaConverter.VideoCropper.Failure";

MediaConverter::VideoCropper::VideoCropper(QRectF cropRect, QSizeF cropSize)
    : m_cropRect(cropRect)
    , m_cropSize(cropSize)
{
}

// Turns the fractional rectangle into pixels, flips it to a top-left origin and scales that part
// into a pooled buffer. The first frame to get that far fixes the output size and pixel format for
// the later ones.
platform::Result<platform::PixelBufferRef> MediaConverter::VideoCropper::crop(const platform::PixelBufferRef& buffer)
{
    auto failure = [](Failure kind, int64_t status) {
        return platform::Error { QLatin1String(failureDomain), int64_t(kind), QStringLiteral("status %1").arg(status) };
    };
    // The matrices below are declared as four 8-bit channels, so any other pixel size would be
    // misread.
    if (!buffer || platform::bytesPerPixel(buffer->pixelFormat()) != 4)
        return failure(Failure::unableToGetPixelBufferBaseAddress, 0);
    const double W = buffer->width(), H = buffer->height();
    // The origin is rounded down while the size is rounded to nearest. On a width of 5 with x and
    // width both 0.5, this gives 2 + 3 = 5; rounding both would give 6 and leave the frame.
    const int x = int(std::floor(W * m_cropRect.x()));
    const int y = int(std::floor(H * m_cropRect.y())); // from the lower edge
    const int cw = int(std::round(W * m_cropRect.width()));
    const int ch = int(std::round(H * m_cropRect.height()));
    // Stored in the member, so later frames are scaled to this size and `cropSize()` reports it
    // from now on.
    if (m_cropSize.isEmpty())
        m_cropSize = QSizeF(cw, ch);
    // OpenCV counts rows from the top. For the upper half of a 1080-line frame (y 0.5, height
    // 0.5), the lower-edge offset is 540 and the top row is 1080 - 540 - 540 = 0.
    const cv::Rect cut(x, int(H) - y - ch, cw, ch);
    // A cut outside the frame would read past the buffer.
    if (cw <= 0 || ch <= 0 || cut.x < 0 || cut.y < 0 || cut.x + cut.width > int(W) || cut.y + cut.height > int(H))
        return failure(Failure::unableToScaleImage, -21773);
    if (!m_pool) {
        m_pool = std::make_shared<platform::PixelBufferPool>(platform::PixelBufferAttributes {
            int(m_cropSize.width()), int(m_cropSize.height()), buffer->pixelFormat(), {} });
    }
    auto output = m_pool->makePixelBuffer();
    if (!output)
        return failure(Failure::unableToCreateOutputPixelBuffer, platform::CVReturn::invalidSize);
    // Both matrices wrap the buffers' memory without copying. The row length is passed because
    // rows may be padded beyond width times 4.
    const cv::Mat source(buffer->height(), buffer->width(), CV_8UC4, buffer->data(), size_t(buffer->bytesPerRow()));
    cv::Mat target(output.value()->height(), output.value()->width(), CV_8UC4, output.value()->data(),
        size_t(output.value()->bytesPerRow()));
    // `target` already has the requested size and type, so OpenCV writes straight into the output
    // buffer and does not allocate another. Area interpolation averages source pixels when
    // shrinking.
    cv::resize(source(cut), target, target.size(), 0, 0, cv::INTER_AREA);
    return output.value();
}

MediaConverter::MediaConverter(int64_t options)
    : options(options)
{
}

// Returns an empty optional on success. Settings the caller has already assigned are kept; only
// unset ones are derived from the tracks.
std::optional<platform::Error> MediaConverter::prepare(const QString& assetPath)
{
    auto opened = VideoFileReader::open(assetPath, readerOptions());
    if (!opened)
        return makeError(Failure::assetIsNotReadable, opened.error().message);
    m_reader = std::move(opened.value());
    m_assetPath = assetPath;
    std::vector<VideoFileReader::Track> selected;
    const auto& all = m_reader->tracks();
    auto ofType = [&](VideoFileReader::MediaType type) {
        std::vector<VideoFileReader::Track> found;
        for (const auto& track : all) {
            if (track.mediaType == type)
                found.push_back(track);
        }
        return found;
    };
    bool considerVideo;
    // An image sequence rules out audio: with `audio | imageSequence` the other branch runs and
    // just the video is considered. With `audio` alone, video is skipped.
    if ((options & Options::audio) && !(options & Options::imageSequence)) {
        const auto audioTracks = ofType(VideoFileReader::MediaType::audio);
        if ((options & Options::logging) && audioTracks.size() >= 2)
            m_logger.logInfo(QStringLiteral("Asset contains %1 audio tracks. Only the first one will be exported.")
                                 .arg(audioTracks.size()));
        if (!audioTracks.empty()) {
            if (!audioEncodingSettings)
                deriveAudioEncodingSettings(audioTracks.front());
            selected.push_back(audioTracks.front());
        }
        considerVideo = options & Options::video;
    } else {
        considerVideo = options & (Options::video | Options::imageSequence);
    }
    if (considerVideo) {
        const auto videoTracks = ofType(VideoFileReader::MediaType::video);
        if ((options & Options::logging) && videoTracks.size() >= 2)
            m_logger.logInfo(QStringLiteral("Asset contains %1 video tracks. Only the first one will be exported.")
                                 .arg(videoTracks.size()));
        if (!videoTracks.empty()) {
            if (!videoEncodingSettings)
                deriveVideoEncodingSettings(videoTracks.front());
            if (auto error = m_reader->selectVideoTrack(videoTracks.front().streamIndex))
                return makeError(Failure::assetIsNotReadable, error->message);
            // Recorded after the reader has accepted the track, since the export takes this member
            // as the sign that there is video to read.
            m_videoTrack = videoTracks.front();
            selected.push_back(videoTracks.front());
        }
    }
    // Audio comes before video in this list. It may be empty and `prepare` still succeeds; a
    // missing video track is reported by `extractVideoFrames`.
    tracks = selected;
    return std::nullopt;
}

// An unknown channel count is passed on as empty, which `makeAudioSettings` turns into stereo.
void MediaConverter::deriveAudioEncodingSettings(const VideoFileReader::Track& track)
{
    std::optional<int> channels;
    if (track.channelCount > 0)
        channels = track.channelCount;
    else
        m_logger.logError(QStringLiteral(
            "Unable to retrive number of channels from the input audio track. Default value will be used."));
    audioEncodingSettings = makeAudioSettings(std::nullopt, channels);
}

// Missing arguments fall back to AAC, two channels, 48000 Hz and 192000 bits per second. A
// six-channel source yields a count of 2 with the stereo tag, so the count and the layout agree.
QVariantMap MediaConverter::makeAudioSettings(std::optional<uint32_t> formatID, std::optional<int> numberOfChannels,
    std::optional<double> sampleRate, std::optional<int64_t> bitRate) const
{
    const uint32_t format = formatID.value_or(fourCharCode("aac "));
    int channels = numberOfChannels.value_or(2);
    uint32_t tag;
    if (channels > 2) {
        m_logger.logDebug(
            QStringLiteral("Unable to encode track with (%1) audio channels. The channels will be downmixed to stereo.")
                .arg(channels));
        tag = layoutTagStereo;
        channels = 2;
    } else if (channels == 1) {
        tag = layoutTagMono;
    } else {
        tag = layoutTagStereo;
    }
    // Tag, bitmap 0, no channel descriptions, one zeroed description slot: 32 bytes.
    QByteArray layout(32, '\0');
    // The tag fills the first four bytes in the machine's own byte order.
    std::memcpy(layout.data(), &tag, sizeof tag);
    QVariantMap settings {
        { QStringLiteral("AVFormatIDKey"), QVariant::fromValue(format) },
        { QStringLiteral("AVSampleRateKey"), sampleRate.value_or(48000.0) },
        { QStringLiteral("AVChannelLayoutKey"), layout },
        { QStringLiteral("AVNumberOfChannelsKey"), QVariant::fromValue(uint32_t(channels)) },
    };
    // Uncompressed audio is described by its sample format, fixed here to interleaved 32-bit
    // little-endian integers, so `bitRate` is ignored. Other formats get a bit rate instead.
    if (format == fourCharCode("lpcm")) {
        settings.insert(QStringLiteral("AVLinearPCMBitDepthKey"), qint64(32));
        settings.insert(QStringLiteral("AVLinearPCMIsFloatKey"), false);
        settings.insert(QStringLiteral("AVLinearPCMIsBigEndianKey"), false);
        settings.insert(QStringLiteral("AVLinearPCMIsNonInterleaved"), false);
    } else {
        settings.insert(QStringLiteral("AVEncoderBitRateKey"), qint64(bitRate.value_or(192000)));
    }
    return settings;
}

// Works from the displayed size, so a 1920 by 1080 track rotated by 90 degrees counts as 1080 by
// 1920 and gets a bit rate of 4 * 1080 * 1920 = 8294400.
void MediaConverter::deriveVideoEncodingSettings(const VideoFileReader::Track& track)
{
    const bool sideways = track.rotationDegrees == 90 || track.rotationDegrees == 270;
    double fullWidth = sideways ? track.naturalSize.height() : track.naturalSize.width();
    double fullHeight = sideways ? track.naturalSize.width() : track.naturalSize.height();
    if (videoCropper) {
        // Uses the crop fractions and rounds as the cropper does; a separate `cropSize` has no
        // influence on these settings. Keeping the lower half of a 1080 by 1920 picture gives 1080
        // by 960, where the width is logged because 1080 leaves 8 when divided by 16.
        fullWidth = std::round(fullWidth * videoCropper->cropRect().width());
        fullHeight = std::round(fullHeight * videoCropper->cropRect().height());
        if ((options & Options::logging) && !(options & Options::imageSequence)) {
            if (std::fmod(fullWidth, 16.0) != 0)
                m_logger.logInfo(
                    QStringLiteral("Video width %1 is not divisible by 16. It may decrease encoding efficiency.")
                        .arg(fullWidth));
            if (std::fmod(fullHeight, 16.0) != 0)
                m_logger.logInfo(
                    QStringLiteral("Video height %1 is not divisible by 16. It may decrease encoding efficiency.")
                        .arg(fullHeight));
        }
    }
    const qint64 width = qint64(fullWidth);
    const qint64 height = qint64(fullHeight);
    videoEncodingSettings = QVariantMap {
        { QStringLiteral("AVVideoCompressionPropertiesKey"),
            QVariantMap {
                { QStringLiteral("ExpectedFrameRate"), float(track.nominalFrameRate) },
                { QStringLiteral("AverageBitRate"), double(4 * width * height) },
                { QStringLiteral("ProfileLevel"), QStringLiteral("H264_High_AutoLevel") },
            } },
        { QStringLiteral("AVVideoCodecKey"), QStringLiteral("avc1") },
        { QStringLiteral("AVVideoWidthKey"), width },
        { QStringLiteral("AVVideoHeightKey"), height },
    };
}

// Checks its preconditions, then loops until the reader runs out, `until` is passed, an error
// occurs or the token is cancelled. Files already written stay on disk after an error or
// cancellation, while the collected result is dropped.
platform::Result<MediaConverter::ExportResult> MediaConverter::extractVideoFrames(int outputs, const QString& imageType,
    std::optional<double> compressionQuality, std::optional<MediaTime> until, MediaInfo* mediaInfo,
    platform::Progress* progress, const ProgressHandler& progressHandler, const platform::CancelToken& cancelToken)
{
    if (!m_reader)
        return makeError(Failure::missingAssetReader);
    const bool writeFiles = outputs & FrameExportOptions::writeFiles;
    if (writeFiles) {
        if (!outputURL)
            return makeError(Failure::outputURLIsNotSet);
        if (!QFileInfo(*outputURL).isDir())
            return makeError(Failure::outputDirectoryDoesNotExist);
    }
    if (m_started)
        return makeError(Failure::unableToStartAssetReader);
    // The checks above return before this point, so a missing output folder can be corrected and
    // the call repeated. From here on any failure uses up the converter.
    m_started = true;
    if (!m_videoTrack)
        return makeError(Failure::unableToGetAssetReaderOutput, QStringLiteral("vide"));
    const auto& track = *m_videoTrack;

    if (mediaInfo) {
        // This is the displayed size of the track before any cropping, so exported images may be
        // smaller.
        const bool sideways = track.rotationDegrees == 90 || track.rotationDegrees == 270;
        mediaInfo->videoFrameWidth = sideways ? track.naturalSize.height() : track.naturalSize.width();
        mediaInfo->videoFrameHeight = sideways ? track.naturalSize.width() : track.naturalSize.height();
        mediaInfo->videoTrackTimeRange = track.timeRange;
    }
    // Progress is counted in ticks of this timescale. With `until` at value 90, the total is 90
    // and a frame whose converted time is 45 reports 45 of 90.
    const int32_t limitTimescale = until ? until->timescale : track.timeRange.duration.timescale;
    const int64_t total = until ? until->value : track.timeRange.duration.value;
    if (progress)
        progress->setTotalUnitCount(total);
    auto report = [&] {
        if (progress && progressHandler)
            progressHandler(*progress);
    };

    ExportResult result;
    // An engaged list means URLs were asked for. Paths are added where files are written, so
    // without `writeFiles` the list stays empty.
    if (outputs & FrameExportOptions::returnURLs)
        result.urls = QStringList();
    if (outputs & FrameExportOptions::returnImages)
        result.images = std::vector<cv::Mat>();
    const QString extension = extensionFor(imageType);
    int64_t frameIndex = 0;
    while (true) {
        // Checked once per frame, so a cancellation waits for the frame in progress to finish.
        if (cancelToken.isCancelled())
            return cancellationError();
        auto next = m_reader->nextFrame();
        if (!next)
            return next.error();
        // A successful result without a frame marks the end of the track.
        if (!next.value())
            break;
        platform::PixelBufferRef buffer = next.value()->buffer;
        if (!buffer)
            return makeError(Failure::unableToGetImageBufferFromSampleBuffer);
        if (videoFramesProcessingHandler) {
            auto processed = videoFramesProcessingHandler(buffer);
            if (!processed)
                return processed.error();
            buffer = processed.value();
            // The handler may return a different buffer, so its format is checked again before it
            // is wrapped as four channels below.
            if (!buffer || platform::bytesPerPixel(buffer->pixelFormat()) != 4)
                return makeError(Failure::unableToGetImageBufferFromSampleBuffer);
        }
        if (videoCropper) {
            // Runs after the handler, so the crop fractions apply to the size the handler
            // returned.
            auto cropped = videoCropper->crop(buffer);
            if (!cropped)
                return cropped.error();
            buffer = cropped.value();
        }
        // Borrows the buffer's memory, so it is valid only while `buffer` is held.
        const cv::Mat bgra(buffer->height(), buffer->width(), CV_8UC4, buffer->data(), size_t(buffer->bytesPerRow()));
        if (writeFiles) {
            // Tested here because the type matters just for files; an export that returns only
            // images accepts any `imageType`.
            if (extension.isEmpty())
                return makeError(Failure::unsupportedOutputImageType, imageType);
            // Pads to at least six digits: frame 7 as PNG becomes "000007.png". Numbering starts
            // at 0.
            const QString name = QStringLiteral("%1.%2").arg(frameIndex, 6, 10, QLatin1Char('0')).arg(extension);
            const QString path = QDir(*outputURL).filePath(name);
            if (result.urls)
                result.urls->append(path);
            std::vector<int> parameters;
            // Quality is a fraction that applies to JPEG alone: 0.8 becomes 80. Rounding matters,
            // since 0.29 * 100 falls just under 29 in floating point and would be cut to 28.
            if (extension == QLatin1String("png"))
                parameters = { cv::IMWRITE_PNG_COMPRESSION, 1 };
            else if (extension == QLatin1String("jpg") && compressionQuality)
                parameters = { cv::IMWRITE_JPEG_QUALITY, int(std::lround(*compressionQuality * 100)) };
            cv::Mat opaque;
            // Drops the alpha channel for the file; the returned images keep theirs.
            cv::cvtColor(bgra, opaque, cv::COLOR_BGRA2BGR);
            if (!platform::ImageCodecs::write(path.toStdString(), opaque, parameters))
                return platform::Error { QStringLiteral("ImageWriter"), 1,
                    QStringLiteral("Unable to write %1").arg(path) };
        }
        // A deep copy, because the matrix points into a buffer that is let go after this pass. All
        // returned frames stay in memory together, which adds up on long videos.
        if (result.images)
            result.images->push_back(bgra.clone());
        // Brought to the timescale of `total`, so that the two values can be compared directly.
        const MediaTime time = next.value()->presentationTime.convertScale(limitTimescale);
        if (progress) {
            // The last frame may lie past `until`: progress stops at its total, never goes back.
            progress->setCompletedUnitCount(std::min(time.value, total));
            report();
        }
        ++frameIndex;
        // Tested after the output, so the first frame beyond the limit is still exported. With a
        // limit of 90 and frames at 60, 90 and 120, all three come out and the loop ends after
        // 120.
        if (until && time > *until)
            break;
    }
    // Catches a cancellation that arrived during the last frame, which would otherwise be returned
    // as a success.
    if (cancelToken.isCancelled())
        return cancellationError();
    if (progress) {
        // A last frame normally starts before the track ends, for example at 29 of 30 ticks, so
        // the count is brought to its total here.
        progress->setCompletedUnitCount(total);
        report();
    }
    return result;
}

} // namespace kalvo
