/*
 * Makes the lip-sync crops that one model lacks in a cache, working from the frame images the
 * cache already holds. The paths are gathered on the main thread, the blocking part turns them
 * into a vector with one crop number per frame, and the main thread then sets the flags of the
 * records from that vector. The index in the list ties these steps together, so a frame without an
 * image keeps its place as an empty string.
 */
#include "KalvoCompanion/avatar/AvatarCacheCrops.h"

#include "KalvoCompanion/avatar/AvatarCacheFiles.h"
#include "KalvoCompanion/avatar/FaceDetectionModel.h"
#include "KalvoCompanion/avatar/Wav2LipCacheProcessor.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "platform/core/Logger.h"
#include "platform/core/StandardFolders.h"
#include "platform/core/StateFile.h"
#include "platform/media/ImageFileReader.h"
#include "platform/media/PixelBufferPool.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace kalvo {

namespace {

platform::Error cropsError(const QString& message)
{
    return { QStringLiteral("AvatarCacheCrops"), 1, message };
}

const platform::Logger& logger()
{
    static const platform::Logger instance("AvatarCache");
    return instance;
}

} // namespace

QStringList cropSourceFrames(const AvatarCache& cache)
{
    QStringList frames;
    AvatarCacheFiles files(cache.cacheURL);
    for (const auto& frame : cache.framesData) {
        // The frame as extracted when there is one; the shown image otherwise.
        std::optional<QString> url;
        if (frame->frameFileName && isSafeRelativeName(*frame->frameFileName))
            url = joinPath(cache.cacheURL, *frame->frameFileName);
        else
            url = frame->displayFileURL(cache.cacheURL);
        // A frame reached through a link out of the cache is no frame of it.
        frames << (url && files.isReadableFile(*url) ? *url : QString());
    }
    return frames;
}

platform::Result<std::vector<int>> makeCrops(const QString& cacheURL, const QStringList& frames,
    VideoProcessingMode mode, const QString& faceDetectionModelPath, const platform::CancelToken& token)
{
    // The model folder is deleted further down, so the place is checked before anything is
    // touched. The second check looks at the disk and turns down a link standing where the cache
    // should be.
    if (!AvatarCache::isInUserSpeakersFolder(cacheURL)
        || !AvatarCacheFiles::isRealFolderInside(cacheURL, platform::cachesDirectory() + QStringLiteral("/Speakers")))
        return cropsError(QStringLiteral("%1 is not a downloaded cache").arg(cacheURL));
    // One missing image refuses the whole job, since results are matched to frames by position.
    // Refusing an empty list also makes frames.first() valid below.
    if (frames.isEmpty() || std::any_of(frames.begin(), frames.end(), [](const QString& f) { return f.isEmpty(); }))
        return cropsError(QStringLiteral("%1 has a frame without an image").arg(cacheURL));
    // The first frame alone decides the buffer size used for the whole list.
    const QSize size = platform::ImageFileReader::size(frames.first());
    if (!size.isValid() || size.isEmpty())
        return cropsError(QStringLiteral("Unable to read %1").arg(frames.first()));

    const QString folder = cacheURL + QLatin1Char('/') + modelFolderName(mode);
    if (!AvatarCacheFiles::removeWithoutFollowingLinks(folder) || !QDir().mkpath(folder))
        return cropsError(QStringLiteral("Unable to create %1").arg(folder));
    const bool original = mode == VideoProcessingMode::wav2lip;
    // Only the model asked for gets a folder; nullopt stands for the other.
    auto processor = Wav2LipCacheProcessor::create(original ? std::optional(folder) : std::nullopt,
        original ? std::nullopt : std::optional(folder), 2, faceDetectionModelPath);
    if (!processor)
        return processor.error();
    const platform::PixelBufferPool pool({ size.width(), size.height(), platform::PixelFormat::bgra32, {} });
    auto positions = processor.value()->process(frames, pool, nullptr, {}, token);
    if (!positions) {
        // Half a folder is no use to anyone; the next attempt starts afresh.
        QDir(folder).removeRecursively();
        return positions.error();
    }
    // Positions are indices into the frame list, and crops are numbered in the order the positions
    // come back. With 5 frames and positions 0, 2, 3 the result is 0, -1, 1, 2, -1.
    std::vector<int> cropForFrame(size_t(frames.size()), -1);
    int next = 0;
    for (const int64_t position : positions.value())
        cropForFrame[size_t(position)] = next++;
    return cropForFrame;
}

std::optional<std::vector<int>> makeMissingCrops(const QString& cacheURL, const QStringList& frames,
    VideoProcessingMode mode, const std::vector<int>& crops, const std::vector<int>& otherCrops,
    const platform::ml::ModelStore& store)
{
    const auto any = [](const std::vector<int>& numbers) {
        return std::any_of(numbers.begin(), numbers.end(), [](int crop) { return crop >= 0; });
    };
    // Without the model the crops would be made for nothing: the other model plays if it can.
    const char* model = mode == VideoProcessingMode::wav2lip ? originalModelName : hdModelName;
    // Existing crops are left as they are: a single number of 0 or more in `crops` ends it here.
    if (any(crops) || !any(otherCrops) || !store.resolve(model))
        return std::nullopt;
    logger().logInfo(
        QStringLiteral("%1 has no %2 crops: making them from its frames").arg(cacheURL, modelFolderName(mode)));
    const auto detector = store.resolve(S3fdFaceDetectionModel::modelName);
    // An unresolved detector becomes an empty path. No cancel token is passed, so the call runs
    // until it succeeds or fails.
    auto made = makeCrops(
        cacheURL, frames, mode, detector ? QString::fromStdString(detector.value().onnxPath.string()) : QString());
    if (!made) {
        logger().logError(QStringLiteral("Unable to make the %1 crops of %2: %3")
                              .arg(modelFolderName(mode), cacheURL, made.error().message));
        return std::nullopt;
    }
    return std::move(made.value());
}

void adoptMadeCrops(AvatarCache& cache, VideoProcessingMode mode, const std::vector<int>& cropForFrame)
{
    // The loop ends with the shorter list, and records beyond it keep their flags. The crop number
    // itself is not stored, only whether there is one; -1 clears the flag.
    for (size_t n = 0; n < cache.framesData.size() && n < cropForFrame.size(); ++n) {
        auto& frame = *cache.framesData[n];
        (mode == VideoProcessingMode::wav2lip ? frame.hasValidWav2LipFrame : frame.hasValidWav2LipHDFrame)
            = cropForFrame[n] >= 0;
    }
    if (const auto failure
        = platform::writeStateFile(cache.cacheURL + QStringLiteral("/frames.json"), encodeFrameList(cache.framesData)))
        logger().logError(QStringLiteral("Unable to store the frame list of %1: %2").arg(cache.cacheURL, *failure));
}

} // namespace kalvo
