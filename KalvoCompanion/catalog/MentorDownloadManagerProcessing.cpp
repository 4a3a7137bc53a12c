// MentorDownloadManager's processing of one companion: its video downloaded, its cache prepared.
#include "MentorDownloadManager.h"
#include "MentorDownloadSupport.h"
#include "platform/core/Async.h"
#include "platform/core/Channel.h"
#include "platform/media/VideoFileReader.h"
#include "platform/net/HttpError.h"

#include <QCryptographicHash>
#include <QUuid>

#include <cmath>

namespace kalvo {

using mentordownload::isCancellation;
using mentordownload::sameCompanion;
using platform::describe;

namespace {

using Stage = MentorDownloadManager::DownloadState::Stage;
const QString downloadingProgressId = QStringLiteral("DownloadingProgress");
const QString cachingProgressId = QStringLiteral("CachingProgress");

// One event; the fields a stage does not use stay empty.
MentorDownloadManager::DownloadState event(
    Stage stage, MentorInfoRef mentor = nullptr, std::exception_ptr error = nullptr)
{
    MentorDownloadManager::DownloadState state;
    state.stage = stage;
    state.mentor = std::move(mentor);
    state.error = std::move(error);
    return state;
}

MentorDownloadManager::DownloadState progressEvent(
    Stage stage, double fraction, qint64 bytesReceived, std::shared_ptr<AvatarCache> cache = nullptr)
{
    MentorDownloadManager::DownloadState state;
    state.stage = stage;
    state.fraction = fraction;
    state.bytesReceived = bytesReceived;
    state.cache = std::move(cache);
    return state;
}

// Rounds halves away from zero, as the progress units are counted.
int64_t units(double fraction)
{
    return int64_t(std::llround(fraction * 100.0));
}

bool hasUsableCache(const MentorInfo& mentor)
{
    // A finished cache whose files went away is built again, not taken as ready.
    return mentor.cache && mentor.cache->preparationState == AvatarCache::PreparationState::finished
        && mentor.cache->isValid();
}

// The video track's length; only local files of the companion video containers are opened.
double videoDuration(const QString& path)
{
    platform::VideoFileReader::Options options;
    options.formatWhitelist = QStringLiteral("mov,mp4,matroska,webm");
    options.decodeThreads = 1;
    auto reader = platform::VideoFileReader::open(path, options);
    if (!reader)
        throw platform::ErrorException(reader.error());
    for (const auto& track : reader.value()->tracks()) {
        if (track.mediaType == platform::VideoFileReader::MediaType::video)
            return track.timeRange.duration.seconds();
    }
    throw MentorDownloadManager::FailureError(MentorDownloadManager::Failure::failedToCreateCache);
}

// Cancels the token when the scope ends: a producer never outlives its consumer.
class StopOnExit {
public:
    explicit StopOnExit(platform::CancelToken token)
        : m_token(std::move(token))
    {
    }
    ~StopOnExit() { m_token.cancel(); }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

private:
    platform::CancelToken m_token;
};

bool isConnectionFailure(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const platform::HttpError& error) {
        return error.kind() == platform::HttpError::Kind::cannotConnect
            || error.kind() == platform::HttpError::Kind::timedOut;
    } catch (...) {
    }
    return false;
}

} // namespace

QCoro::Task<> MentorDownloadManager::processMentor(MentorInfoRef mentor, platform::CancelToken token)
{
    const auto self = shared_from_this();
    const auto isCurrent = [this, token] { return m_processingTask && *m_processingTask == token; };
    const QString id = mentor->details.mentorId;
    auto root = std::make_shared<RBProgress>(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The cache this task builds, cleaned when the task is cancelled before it is done.
    auto preparing = std::make_shared<std::shared_ptr<AvatarCache>>();
    std::exception_ptr failure;
    try {
        // The task starts on a later turn of the loop, as a task of its own.
        auto turn = platform::sleepFor(std::chrono::milliseconds(0));
        co_await std::move(turn);
        m_logger.logDebug(QStringLiteral("starting ") + id + QStringLiteral(" download"));
        notifyListeners(event(Stage::mentorDownloadWillStart), mentor, root);
        if (hasUsableCache(*mentor)) {
            notifyListeners(event(Stage::mentorProcessingFinished, mentor), mentor, root);
            if (isCurrent())
                startNextDownload();
            co_return;
        }
        token.checkCancelled();
        auto video = downloadVideo(mentor, root, token);
        co_await std::move(video);
        token.checkCancelled();
        auto preparation = prepareCache(mentor, root, token, preparing);
        co_await std::move(preparation);
        notifyListeners(event(Stage::mentorProcessingFinished, mentor), mentor, root);
        if (isCurrent())
            startNextDownload();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Another task may have taken the companion over; its files are not ours to delete then.
    const bool takenOver = sameCompanion(processingMentor.value(), mentor) && !isCurrent();
    if (token.isCancelled() || isCancellation(failure)) {
        m_logger.logDebug(QStringLiteral("cancelled task for ") + id + QLatin1Char(' ') + describe(failure));
        // A stop keeps the complete video (it is only ever moved into place whole) and drops
        // the unfinished cache, which the next run builds again.
        if (!takenOver && *preparing && !(*preparing)->isValid() && !mentor->details.isBundled)
            (*preparing)->cleanup();
        notifyListeners(event(Stage::mentorProcessingFailed, mentor, failure), mentor, root);
        co_return;
    }
    m_logger.logDebug(QStringLiteral("failed to download ") + id + QStringLiteral(": ") + describe(failure));
    if (!takenOver) {
        try {
            mentor->removeDownloadedData();
        } catch (const std::exception&) {
            // Nothing more to do about files that do not go away.
        }
    }
    notifyListeners(event(Stage::mentorProcessingFailed, mentor, failure), mentor, root);
    // Without a connection every companion would fail alike: the queue keeps them all, this one
    // still first, and waits for its next start.
    if (isCurrent() && isConnectionFailure(failure)) {
        stopCurrentDownload();
        co_return;
    }
    // Any other failure is the companion's own: it is reported and left out, the queue goes on.
    if (isCurrent()) {
        processingMentor = nullptr;
        startNextDownload();
    }
}

QCoro::Task<> MentorDownloadManager::downloadVideo(
    MentorInfoRef mentor, std::shared_ptr<RBProgress> root, platform::CancelToken token)
{
    token.checkCancelled();
    if (!m_configuration.backend)
        throw FailureError(Failure::failedToDownloadMentor);
    auto refresh = m_configuration.backend->refreshMentorDetails(mentor, token);
    co_await std::move(refresh);
    token.checkCancelled();
    m_configuration.backend->storeCachedMentor(mentor);

    {
        platform::CancelToken producer;
        const auto forward = token.onCancel([producer] { producer.cancel(); });
        const StopOnExit stopProducer(producer);
        const auto stream = mentor->downloadVideo(producer, m_configuration.network,
            m_configuration.tls ? &*m_configuration.tls : nullptr, maximumVideoBytes());
        while (true) {
            auto next = stream.next(token);
            const auto element = co_await std::move(next);
            if (!element)
                break;
            using Kind = MentorInfo::VideoDownloadingState::Kind;
            switch (element->kind) {
            case Kind::downloading:
                m_logger.logDebug(QStringLiteral("downloading video for ") + mentor->details.mentorId
                    + QStringLiteral(": ") + QString::number(element->fraction));
                if (const auto child = root->childProgress(downloadingProgressId))
                    child->setCompletedUnitCount(units(element->fraction));
                notifyListeners(progressEvent(Stage::mentorDownloadProgress, element->fraction, element->bytesReceived),
                    mentor, root);
                break;
            case Kind::downloadingStarted:
                root->addChildProgress(std::make_shared<RBProgress>(downloadingProgressId), 10);
                break;
            case Kind::alreadyDownloaded:
                break;
            }
            token.checkCancelled();
        }
    }
    token.checkCancelled();
    if (!mentor->downloadedVideoURL())
        throw FailureError(Failure::failedToDownloadMentor);
    notifyListeners(event(Stage::mentorDownloadFinished), mentor, root);
}

QCoro::Task<> MentorDownloadManager::prepareCache(MentorInfoRef mentor, std::shared_ptr<RBProgress> root,
    platform::CancelToken token, std::shared_ptr<std::shared_ptr<AvatarCache>> preparing)
{
    const auto video = mentor->downloadedVideoURL();
    if (!video)
        throw FailureError(Failure::failedToCreateCache);
    token.checkCancelled();
    const QString id = mentor->details.mentorId;

    if (m_configuration.backend) {
        for (const auto& cached : m_configuration.backend->cachedMentors()) {
            if (!sameCompanion(cached, mentor))
                continue;
            if (hasUsableCache(*cached)) {
                mentor->cache = cached->cache;
                m_configuration.backend->storeCachedMentor(mentor);
                m_logger.logDebug(QStringLiteral("cache already exists for ") + id);
                co_return;
            }
            break;
        }
    }

    notifyListeners(event(Stage::mentorCachePreparationWillStart), mentor, root);
    auto caching = std::make_shared<RBProgress>(cachingProgressId);
    root->addChildProgress(caching, root->childProgress(downloadingProgressId) ? 90 : 100);
    const double previewTime = videoDuration(*video) * 0.5;
    const QString directory
        = QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Md5).toHex());
    auto created = AvatarCache::create(directory);
    if (!created)
        throw platform::ErrorException(created.error());
    token.checkCancelled();
    const auto cache = created.value();
    *preparing = cache;
    auto preview = std::make_shared<std::shared_ptr<AvatarCache>>();

    AvatarCache::PreparationOptions options;
    // Crops for both models, made in the same pass: the player falls back to the original
    // model when the HD one is missing or cannot keep up, and needs that model's crops then.
    options.modes = { VideoProcessingMode::wav2lipHD, VideoProcessingMode::wav2lip };
    options.untilSeconds = previewTime;
    options.cancelToken = token;
    options.faceDetectionModelPath = m_configuration.faceDetectionModelPath;
    const std::weak_ptr<MentorDownloadManager> weakSelf = weak_from_this();
    options.progressHandler = [weakSelf, root, cache, preview, mentor](const platform::Progress& progress) {
        const auto self = weakSelf.lock();
        if (!self)
            return;
        const double fraction = progress.fractionCompleted();
        if (const auto child = root->childProgress(cachingProgressId))
            child->setCompletedUnitCount(units(fraction));
        if (!cache->faceRect)
            self->notifyListeners(event(Stage::mentorCachePreparationPreviewInProgress), mentor, root);
        else
            self->notifyListeners(
                progressEvent(Stage::mentorCachePreparationProgress, fraction, 0, *preview), mentor, root);
        self->m_logger.logDebug(QStringLiteral("generating cache for ") + mentor->details.mentorId
            + QStringLiteral(": ") + QString::number(fraction));
    };
    options.previewHandler = [weakSelf, token, root, cache, preview, mentor]() -> QCoro::Task<void> {
        token.checkCancelled();
        *preview = cache;
        mentor->cache = cache;
        if (const auto self = weakSelf.lock())
            self->notifyListeners(progressEvent(Stage::mentorCachePreparationPreviewReady, 0, 0, cache), mentor, root);
        co_return;
    };
    auto preparation = cache->prepare(*video, std::move(options));
    co_await std::move(preparation);
    token.checkCancelled();
    if (!cache->isValid())
        throw FailureError(Failure::failedToCreateCache);
    m_logger.logDebug(QStringLiteral("validated cache for ") + id);
    mentor->cache = cache;
    // The saved companions list names the new cache, so it is found after a restart. A failed
    // write keeps the cache: the record in memory has it and the list is written again on quit.
    if (m_configuration.backend) {
        try {
            m_configuration.backend->storeCachedMentor(mentor);
        } catch (...) {
            m_logger.logError(QStringLiteral("Unable to store the prepared companion ") + id + QStringLiteral(": ")
                + describe(std::current_exception()));
        }
    }
    m_logger.logDebug(QStringLiteral("done mentor ") + id);
}

} // namespace kalvo
