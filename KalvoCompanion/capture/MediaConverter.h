#pragma once

#include "platform/core/CancelToken.h"
#include "platform/core/Error.h"
#include "platform/core/Logger.h"
#include "platform/core/MediaTime.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/Progress.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/VideoFileReader.h"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace kalvo {

// Pulls a video's frames out as numbered image files and/or images, upright, with the video's
// displayed size and time range, and derives the encoding settings an output of the same media
// would use. One asset and one export per converter; its operations block and are meant for a
// worker thread.
class MediaConverter {
public:
    struct Options {
        enum : int64_t { audio = 1, video = 2, imageSequence = 4, logging = 8 };
    };
    struct FrameExportOptions {
        enum : int { writeFiles = 1, returnURLs = 2, returnImages = 4 };
    };
    struct MediaInfo {
        int64_t videoFrameWidth = 0;
        int64_t videoFrameHeight = 0;
        platform::MediaTimeRange videoTrackTimeRange;
    };
    enum class Failure {
        unableToGetAssetReaderOutput,
        unableToGetAssetWriterInput,
        wrongAssetReaderStatus,
        wrongAssetWriterStatus,
        unableToGetSampleTimingInfo,
        unableToCreateVideoFormatDescription,
        unableToCreateVideoSampleBuffer,
        unableToCreateImageFromContentsOfURL,
        unableToCreatePixelBuffer,
        unsupportedOutputImageType,
        outputURLIsNotSet,
        outputDirectoryDoesNotExist,
        assetIsNotReadable,
        missingAssetTracks,
        missingAssetReader,
        unableToAddAssetReaderOutput,
        unableToAddAssetWriterInput,
        unableToStartAssetReader,
        unableToStartAssetWriter,
        unableToAppendSampleBuffer,
        unableToGetImageBufferFromSampleBuffer,
        unableToGetAssetWriterAdaptorPixelBufferPool,
        unableToSetupCoreImageEnvironment,
    };
    static const char* const failureDomain; // "MediaConverter.Failure"
    static platform::Error makeError(Failure failure, const QString& detail = {});
    static bool isFailure(const platform::Error& error, Failure failure);
    // A cancelled export fails with this (domain "Cancellation").
    static platform::Error cancellationError();
    static bool isCancellation(const platform::Error& error);

    struct ExportResult {
        std::optional<QStringList> urls;
        std::optional<std::vector<cv::Mat>> images; // BGRA
    };
    using ProgressHandler = std::function<void(const platform::Progress&)>;
    using FramesProcessingHandler = std::function<platform::Result<platform::PixelBufferRef>(platform::PixelBufferRef)>;

    // Cuts a part of every frame (fractions of the frame, origin at the lower left) and scales it
    // to `cropSize` (zero: the cut's own size, fixed by the first frame).
    class VideoCropping {
    public:
        virtual ~VideoCropping() = default;
        virtual QRectF cropRect() const = 0;
        virtual QSizeF cropSize() const = 0;
        virtual platform::Result<platform::PixelBufferRef> crop(const platform::PixelBufferRef& buffer) = 0;
    };
    class VideoCropper : public VideoCropping {
    public:
        enum class Failure {
            unableToCreatePixelBufferPool,
            unableToCreateOutputPixelBuffer,
            unableToScaleImage,
            unableToGetPixelBufferBaseAddress
        };
        static const char* const failureDomain; // "MediaConverter.VideoCropper.Failure"

        VideoCropper(QRectF cropRect, QSizeF cropSize = {});
        QRectF cropRect() const override { return m_cropRect; }
        QSizeF cropSize() const override { return m_cropSize; }
        platform::Result<platform::PixelBufferRef> crop(const platform::PixelBufferRef& buffer) override;
        const std::shared_ptr<platform::PixelBufferPool>& pixelBufferPool() const { return m_pool; }

    private:
        QRectF m_cropRect;
        QSizeF m_cropSize;
        std::shared_ptr<platform::PixelBufferPool> m_pool;
    };

    explicit MediaConverter(int64_t options);

    int64_t options;
    std::optional<QString> outputURL;
    std::optional<QVariantMap> audioEncodingSettings;
    std::optional<QVariantMap> videoEncodingSettings;
    std::optional<std::vector<platform::VideoFileReader::Track>> tracks;
    FramesProcessingHandler videoFramesProcessingHandler;
    std::shared_ptr<VideoCropping> videoCropper;

    // Opens the file (mp4/mov with H.264 or HEVC video), selects the tracks the options ask for
    // and derives their encoding settings. assetIsNotReadable when the file does not open.
    std::optional<platform::Error> prepare(const QString& assetPath);

    // Reads the selected video track frame by frame: writes "%06d.<ext>" files into outputURL
    // (imageType "png", "jpg" or "heic"), returns their paths and/or the images, fills
    // `mediaInfo` before the first frame, and ends after the first frame later than `until`.
    platform::Result<ExportResult> extractVideoFrames(int outputs, const QString& imageType,
        std::optional<double> compressionQuality, std::optional<platform::MediaTime> until, MediaInfo* mediaInfo,
        platform::Progress* progress, const ProgressHandler& progressHandler,
        const platform::CancelToken& cancelToken = {});

    // AAC (by default) settings: more than two channels are downmixed to stereo.
    QVariantMap makeAudioSettings(std::optional<uint32_t> formatID = std::nullopt,
        std::optional<int> numberOfChannels = std::nullopt, std::optional<double> sampleRate = std::nullopt,
        std::optional<int64_t> bitRate = std::nullopt) const;

private:
    void deriveAudioEncodingSettings(const platform::VideoFileReader::Track& track);
    void deriveVideoEncodingSettings(const platform::VideoFileReader::Track& track);

    platform::Logger m_logger { "MediaConverter" };
    QString m_assetPath;
    std::unique_ptr<platform::VideoFileReader> m_reader;
    std::optional<platform::VideoFileReader::Track> m_videoTrack;
    bool m_started = false;
};

} // namespace kalvo
