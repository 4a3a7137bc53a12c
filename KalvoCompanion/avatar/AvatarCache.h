#pragma once

#include "FrameData.h"
#include "VideoProcessingMode.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Error.h"
#include "platform/core/Logger.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/Progress.h"

#include <QRectF>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// One companion's prepared lip-sync material on disk ("<caches>/Speakers/<directory>", or a
// cache shipped with the application) and the small record that names it. Shared by reference;
// no lock: the preparation and its readers take turns on the main thread.
class AvatarCache : public std::enable_shared_from_this<AvatarCache> {
public:
    enum class PreparationState { initial = 0, preparingPreview = 1, readyToPreview = 2, finished = 3 };

    enum class Failure {
        unsupportedOutputImageType,
        invalidCache,
        emptyCache,
        unableToExtractVideoFrames,
        unableToDetectFaceRect,
        missingBundleResourceURL,
    };
    static const char* const failureDomain; // "AvatarCache.Failure"
    static platform::Error makeError(Failure failure, const QString& detail = {});
    static bool isFailure(const platform::Error& error, Failure failure);

    static constexpr int64_t currentVersion = 2;

    // A new cache in the user caches folder. The directory must be a plain folder name (the
    // download task passes the MD5 of the companion id); anything else is invalidCache.
    static platform::Result<std::shared_ptr<AvatarCache>> create(
        const QString& directory, std::optional<int64_t> version = std::nullopt);
    // The stored record {"directory", "version", "face_rect"}; throws platform::DecodingError.
    static std::shared_ptr<AvatarCache> decode(const nlohmann::json& object);
    nlohmann::json encode() const;

    // "<share>/kalvo-companion/Mentors/Caches" ($KALVO_RESOURCES_DIR in place of the share folder).
    static platform::Result<QString> resourceCachesURL();
    static bool isValidDirectoryName(const QString& directory);

    const QString directory;
    const int64_t version;
    const QString cacheURL;
    std::optional<QRectF> faceRect; // normalised, origin lower left
    PreparationState preparationState = PreparationState::initial;
    std::optional<QRectF> wav2LipFaceRect; // normalised, origin lower left
    std::vector<FrameDataRef> framesData;
    std::vector<FrameDataRef> validFramesData;

    // Version 2, frames known, every frame's display image readable, and for each model the
    // crop index and the face and mask images of every flagged frame present (computed afresh).
    bool isValid() const;
    // The display images in frame order; sets wav2LipFaceRect. invalidCache or emptyCache.
    platform::Result<QStringList> frameURLs();
    // The mean crop of the lip-sync folder ("wav2lip_hd" first), normalised against the first
    // frame's size; nothing when anything is missing or malformed.
    std::optional<QRectF> loadWav2LipFaceRect(const QString& firstFrameURL) const;
    void updateValidFrames(VideoProcessingMode mode);
    // Removes the folder (only under the user caches "Speakers" folder); never fails. A link in
    // the folder's place is removed, never followed.
    void cleanup();
    // `cacheURL` names a cache folder directly in the user caches "Speakers" folder.
    static bool isInUserSpeakersFolder(const QString& cacheURL);
    // Removes such a folder without following links; false when it is not one, when it resolves
    // outside the "Speakers" folder, or when something is left.
    static bool removeUserCacheFolder(const QString& folder);

    // Builds the cache from a video: frames, face rectangle, crops per mode. See
    // AvatarCachePreparation.cpp. Runs on the main thread; the heavy stages run on the
    // preparation's own threads.
    using PreviewHandler = std::function<QCoro::Task<void>()>;
    using ProgressHandler = std::function<void(const platform::Progress&)>;
    struct PreparationOptions {
        std::vector<VideoProcessingMode> modes { VideoProcessingMode::wav2lipHD };
        std::optional<double> untilSeconds;
        PreviewHandler previewHandler;
        ProgressHandler progressHandler;
        platform::CancelToken cancelToken;
        // A face-detection model in place of the installed one (tests).
        QString faceDetectionModelPath;
    };
    QCoro::Task<void> prepare(QString assetPath, PreparationOptions options);

    // The relative name of frame `index` ("frames/%06d<suffix>.<ext>") written as `type`
    // ("png", "jpg" or "heic"; anything else: unsupportedOutputImageType).
    platform::Result<QString> saveFrame(const platform::PixelBuffer& buffer, int64_t index, const QString& suffix,
        const QString& type, std::optional<double> compressionQuality) const;
    // The sample positions of the face rectangle: 0, N/4, N/2, 3N/4, N-1, each once.
    static std::vector<int64_t> faceSamplePositions(int64_t frameCount);
    // The platform face finder on one frame: normalised, origin lower left; unableToDetectFaceRect.
    static platform::Result<QRectF> detectFaceRect(const platform::PixelBuffer& buffer);

private:
    AvatarCache(QString directory, int64_t version, QString cacheURL);
    void loadFrameIndex();
    platform::Logger m_logger { "AvatarCache" };
};

} // namespace kalvo
