/*
 * Ties a stored companion record to its folder of prepared frames and decides whether that folder
 * can be used. create and decode both settle the folder first and then call loadFrameIndex, which
 * fills framesData and derives preparationState from it. frameURLs goes through isValid, which
 * checks the files on disk again, before it hands out paths; updateValidFrames picks the frames
 * one model can use. Deletion runs through cleanup and removeUserCacheFolder, which limit it to
 * the user's Speakers folder.
 */
#include "AvatarCache.h"

#include "AvatarCacheFiles.h"
#include "platform/core/Json.h"
#include "platform/core/StandardFolders.h"
#include "platform/media/PixelBufferUtilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kalvo {

namespace pj = platform::json;

const char* const AvatarCache::failureDomain = "AvatarCache.Failure";

namespace {

QString userSpeakersFolder()
{
    return platform::cachesDirectory() + QStringLiteral("/Speakers");
}

const char* failureName(AvatarCache::Failure failure)
{
    switch (failure) {
    case AvatarCache::Failure::unsupportedOutputImageType:
        return "unsupportedOutputImageType";
    case AvatarCache::Failure::invalidCache:
        return "invalidCache";
    case AvatarCache::Failure::emptyCache:
        return "emptyCache";
    case AvatarCache::Failure::unableToExtractVideoFrames:
        return "unableToExtractVideoFrames";
    case AvatarCache::Failure::unableToDetectFaceRect:
        return "unableToDetectFaceRect";
    case AvatarCache::Failure::missingBundleResourceURL:
        return "missingBundleResourceURL";
    }
    return "";
}

// The bytes of a cache's small index file; nothing when it is not a plain file of the cache or
// is larger than any cache writes.
std::optional<QByteArray> readIndexFile(AvatarCacheFiles& files, const QString& path)
{
    // The size is checked before opening so that an oversized index is refused without being read.
    const qint64 size = files.fileSize(path);
    if (size < 0 || size > maximumFrameFileBytes)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The read has its own bound, since the file may grow after its size was taken.
    return file.read(maximumFrameFileBytes + 1);
}

} // namespace

platform::Error AvatarCache::makeError(Failure failure, const QString& detail)
{
    QString message = QLatin1String(failureName(failure));
    if (!detail.isEmpty())
        message += QStringLiteral("(%1)").arg(detail);
    // The code is the enumerator's position, so reordering Failure changes the codes. With a
    // detail the message reads like invalidCache(name).
    return { QLatin1String(failureDomain), int64_t(failure), message };
}

bool AvatarCache::isFailure(const platform::Error& error, Failure failure)
{
    // Compares the domain too, because other domains may use the same small numbers.
    return error.domain == QLatin1String(failureDomain) && error.code == int64_t(failure);
}

bool AvatarCache::isValidDirectoryName(const QString& directory)
{
    // The name becomes part of a path. A slash is not in the allowed set and the first character
    // cannot be a dot, so an empty name, ".." and "a/b" all fail, while "a.b" passes.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(directory).hasMatch();
}

platform::Result<QString> AvatarCache::resourceCachesURL()
{
    // A variable that is set but empty counts as unset and falls back to the install prefix.
    QString resources = qEnvironmentVariable("KALVO_RESOURCES_DIR");
    if (resources.isEmpty())
        resources = QStringLiteral(KALVO_INSTALL_PREFIX "/share/kalvo-companion");
    return resources + QStringLiteral("/Mentors/Caches");
}

// Stores the names without touching the disk; create and decode must call loadFrameIndex
// afterwards to fill the frames and the state.
AvatarCache::AvatarCache(QString directory, int64_t version, QString cacheURL)
    : directory(std::move(directory))
    , version(version)
    , cacheURL(std::move(cacheURL))
{
}

platform::Result<std::shared_ptr<AvatarCache>> AvatarCache::create(
    const QString& directory, std::optional<int64_t> version)
{
    // Checked before the name is joined to a path.
    if (!isValidDirectoryName(directory))
        return makeError(Failure::invalidCache, directory);
    // Uses new because the constructor is private and std::make_shared could not reach it. No
    // folder is made here; if one of this name already exists, its frames are picked up and the
    // state may be finished at once.
    std::shared_ptr<AvatarCache> cache(new AvatarCache(
        directory, version.value_or(currentVersion), userSpeakersFolder() + QLatin1Char('/') + directory));
    cache->loadFrameIndex();
    return cache;
}

std::shared_ptr<AvatarCache> AvatarCache::decode(const nlohmann::json& object)
{
    const auto directory = pj::required<QString>(object, "directory");
    // Any version is accepted here; isValid later turns down one that differs from currentVersion.
    const auto version = pj::required<int64_t>(object, "version");
    std::optional<QRectF> faceRect;
    // A missing or null rectangle is allowed and leaves faceRect empty; one that is present must
    // have the form [[x, y], [width, height]].
    if (object.contains("face_rect") && !object.at("face_rect").is_null()) {
        // at and get throw on a short list or a wrong type. Rethrowing as DecodingError names the
        // key and gives callers one kind of exception for a bad record.
        try {
            const auto& r = object.at("face_rect");
            const double x = r.at(0).at(0).get<double>(), y = r.at(0).at(1).get<double>();
            const double w = r.at(1).at(0).get<double>(), h = r.at(1).at(1).get<double>();
            faceRect = QRectF(x, y, w, h);
        } catch (const nlohmann::json::exception& error) {
            throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch, error.what(), { "face_rect" });
        }
    }
    // The folder name joins a path: a stored "../x" must not reach outside the caches.
    if (!isValidDirectoryName(directory))
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
            "Not a cache folder name: " + directory.toStdString(), { "directory" });
    // A folder in the user's caches wins over a shipped one of the same name. The shipped path is
    // taken without checking that it exists; if it does not, no frames load and the state stays
    // initial.
    QString folder = userSpeakersFolder() + QLatin1Char('/') + directory;
    if (!QFileInfo(folder).isDir()) {
        auto resources = resourceCachesURL();
        if (!resources)
            throw platform::ErrorException(resources.error());
        folder = resources.value() + QLatin1Char('/') + directory;
    }
    std::shared_ptr<AvatarCache> cache(new AvatarCache(directory, version, folder));
    cache->faceRect = faceRect;
    cache->loadFrameIndex();
    return cache;
}

// The folder path is left out of the record, so decode looks it up afresh and a cache can move
// between the user's and the shipped location.
nlohmann::json AvatarCache::encode() const
{
    nlohmann::json object = nlohmann::json::object();
    object["directory"] = directory;
    object["version"] = version;
    // Pairs that begin with a number become nested arrays, not an object, which is the [[x, y],
    // [width, height]] form decode reads.
    if (faceRect)
        object["face_rect"] = { { faceRect->x(), faceRect->y() }, { faceRect->width(), faceRect->height() } };
    return object;
}

bool AvatarCache::isInUserSpeakersFolder(const QString& cacheURL)
{
    // cleanPath resolves ".." in the text alone, so "Speakers/../x" cannot pass the prefix test.
    // Links are not looked at here; removeUserCacheFolder deals with those.
    const QString folder = QDir::cleanPath(cacheURL);
    const QString speakers = QDir::cleanPath(userSpeakersFolder());
    // The added slash keeps a sibling such as "SpeakersOld" from matching. What follows must be a
    // single valid name, so the Speakers folder itself and anything nested deeper are refused.
    return folder.startsWith(speakers + QLatin1Char('/')) && isValidDirectoryName(folder.mid(speakers.size() + 1));
}

bool AvatarCache::removeUserCacheFolder(const QString& folder)
{
    if (!isInUserSpeakersFolder(folder))
        return false;
    // A real folder must resolve to itself inside the caches; a link in its place goes alone.
    if (AvatarCacheFiles(folder).isRealFolder() && !AvatarCacheFiles::isRealFolderInside(folder, userSpeakersFolder()))
        return false;
    return AvatarCacheFiles::removeWithoutFollowingLinks(folder);
}

void AvatarCache::loadFrameIndex()
{
    // Cleared first, so a missing or malformed index leaves no frames from an earlier load.
    // Neither case is reported; both end in the state initial.
    framesData.clear();
    AvatarCacheFiles files(cacheURL);
    if (const auto bytes = readIndexFile(files, cacheURL + QStringLiteral("/frames.json"))) {
        try {
            framesData = decodeFrameList(*bytes);
        } catch (const std::exception&) {
            framesData.clear();
        }
    }
    // frameURLs and updateValidFrames keep this order. The stable sort leaves frames that compare
    // equal as the index listed them.
    std::stable_sort(
        framesData.begin(), framesData.end(), [](const FrameDataRef& a, const FrameDataRef& b) { return *a < *b; });
    // No frames means initial, one frame flagged for either model is enough for finished, and
    // frames without flags can only be previewed. Just the flags are consulted; whether the images
    // exist is left to isValid.
    if (framesData.empty())
        preparationState = PreparationState::initial;
    else if (std::any_of(framesData.begin(), framesData.end(),
                 [](const FrameDataRef& f) { return f->hasValidWav2LipFrame || f->hasValidWav2LipHDFrame; }))
        preparationState = PreparationState::finished;
    else
        preparationState = PreparationState::readyToPreview;
}

bool AvatarCache::isValid() const
{
    // Needs no disk access, so it comes before the file checks.
    if (version != currentVersion || framesData.empty())
        return false;
    // Everything is read through the cache folder itself, never through a link out of it.
    AvatarCacheFiles files(cacheURL);
    if (!files.isRealFolder())
        return false;
    for (const auto& frame : framesData) {
        // A frame without a display path is passed over here and in frameURLs; if no frame has
        // one, frameURLs reports emptyCache.
        const auto display = frame->displayFileURL(cacheURL);
        if (display && !files.isReadableFile(*display))
            return false;
    }
    // The crops the flags promise must be there: a player would otherwise lip-sync a frame
    // without its face images.
    for (const auto mode : { VideoProcessingMode::wav2lip, VideoProcessingMode::wav2lipHD }) {
        const auto valid = std::count_if(framesData.begin(), framesData.end(), [&](const FrameDataRef& f) {
            return mode == VideoProcessingMode::wav2lip ? f->hasValidWav2LipFrame : f->hasValidWav2LipHDFrame;
        });
        // A model with no flagged frames needs no crop folder.
        if (valid == 0)
            continue;
        const QString folder = cacheURL + QLatin1Char('/') + modelFolderName(mode);
        const auto index = readIndexFile(files, folder + QStringLiteral("/frames_data.json"));
        const auto crops = index ? decodeCropIndex(*index) : std::nullopt;
        if (!crops || qsizetype(crops->size()) < valid)
            return false;
        // Crop images are looked up by running number, not by frame number: with frames 0, 3 and 7
        // flagged, the files needed are 0, 1 and 2, each with a face and a mask. Extra entries in
        // the crop index do no harm.
        for (qsizetype n = 0; n < valid; ++n) {
            if (!files.isReadableFile(QStringLiteral("%1/%2_face.png").arg(folder).arg(n))
                || !files.isReadableFile(QStringLiteral("%1/%2_mask.png").arg(folder).arg(n)))
                return false;
        }
    }
    return true;
}

platform::Result<QStringList> AvatarCache::frameURLs()
{
    if (!isValid())
        return makeError(Failure::invalidCache);
    QStringList urls;
    for (const auto& frame : framesData) {
        if (const auto display = frame->displayFileURL(cacheURL))
            urls << *display;
    }
    if (urls.isEmpty())
        return makeError(Failure::emptyCache);
    // An empty result here does not fail the call; the paths are returned without a rectangle.
    wav2LipFaceRect = loadWav2LipFaceRect(urls.first());
    return urls;
}

std::optional<QRectF> AvatarCache::loadWav2LipFaceRect(const QString& firstFrameURL) const
{
    QString path = cacheURL + QStringLiteral("/wav2lip_hd/frames_data.json");
    if (!QFileInfo(path).isFile())
        path = cacheURL + QStringLiteral("/wav2lip/frames_data.json");
    // Having neither index is an ordinary case and is not logged, unlike an index that cannot be
    // read or parsed below.
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    AvatarCacheFiles files(cacheURL);
    if (!files.isReadableFile(firstFrameURL))
        return std::nullopt;
    const auto image = platform::loadImage(firstFrameURL);
    if (!image || image.value().cols <= 0 || image.value().rows <= 0)
        return std::nullopt;
    const auto index = readIndexFile(files, path);
    if (!index) {
        m_logger.logFault(QStringLiteral("Unable to read ") + path);
        return std::nullopt;
    }
    const QByteArray& bytes = *index;
    // The parsed value is thrown away: decodeCropIndex only returns nothing on failure, while this
    // parse supplies the reason for the log.
    try {
        (void)pj::parse(bytes);
    } catch (const std::exception& error) {
        m_logger.logFault(error);
        return std::nullopt;
    }
    const auto crops = decodeCropIndex(bytes);
    if (!crops || crops->empty())
        return std::nullopt;
    const double W = image.value().cols, H = image.value().rows;
    double x = 0, y = 0, w = 0, h = 0;
    // Taking the smaller edge and the absolute size lets a crop with swapped edges count like a
    // normal one.
    for (const auto& crop : *crops) {
        x += std::min(crop.left(), crop.right());
        y += std::min(crop.top(), crop.bottom());
        w += std::abs(crop.width());
        h += std::abs(crop.height());
    }
    const double n = double(crops->size());
    x /= n, y /= n, w /= n, h /= n;
    // Pixel rows run downwards but the result has its origin at the lower left, so y becomes 1
    // minus the bottom edge. For a 500 x 1000 image and a mean crop at (100, 200) of 250 x 300,
    // the result is (0.2, 0.5, 0.5, 0.3).
    return QRectF(x / W, 1 - y / H - h / H, w / W, h / H);
}

// Rebuilds the list for one model and fills in the paths of the chosen frames. It writes to the
// frame objects framesData refers to, so call it again after a reload or a change of model.
void AvatarCache::updateValidFrames(VideoProcessingMode mode)
{
    validFramesData.clear();
    for (const auto& frame : framesData) {
        const bool valid
            = mode == VideoProcessingMode::wav2lipHD ? frame->hasValidWav2LipHDFrame : frame->hasValidWav2LipFrame;
        if (!valid)
            continue;
        frame->frameFileURL = frame->displayFileURL(cacheURL);
        // A missing or unsafe mask name clears the path, so none from an earlier call survives.
        if (frame->maskFileName && isSafeRelativeName(*frame->maskFileName))
            frame->maskFileURL = joinPath(cacheURL, *frame->maskFileName);
        else
            frame->maskFileURL.reset();
        validFramesData.push_back(frame);
    }
}

void AvatarCache::cleanup()
{
    if (preparationState == PreparationState::initial)
        return;
    // Only a downloaded cache is ours to delete; a shipped one stays.
    const QString folder = QDir(cacheURL).absolutePath();
    // The folder must be exactly the one this cache's name gives in the user's caches. This test
    // comes first, so for a shipped cache the removal is not even tried.
    if (folder != QDir::cleanPath(userSpeakersFolder() + QLatin1Char('/') + directory)
        || !removeUserCacheFolder(folder)) {
        m_logger.logFault(QStringLiteral("Unable to cleanup obsolete cache"));
        return;
    }
    // Reached only once the folder is gone; after a failed removal the state stays as it was, and
    // a later call tries again.
    preparationState = PreparationState::initial;
}

} // namespace kalvo
