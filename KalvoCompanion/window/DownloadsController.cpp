/*
 * Follows the shown companion through the download queue and turns its events into overlay state,
 * playback and idle mode changes. Events come in through the listener, or from downloadDidFinish,
 * and meet in downloadStateChanged, which drops those of other companions and ends in
 * finishDownload or failDownload. The companion and player are read from the session at each use,
 * so with a null session events are ignored. Two flags pair every attach of an overlay with one
 * detach. The coroutines keep a lifetime token and their own environment reference, because the
 * controller may be gone when they resume.
 */
#include "DownloadsController.h"

#include <QApplication>
#include <QIcon>

namespace kalvo {

using Stage = MentorDownloadManager::DownloadState::Stage;

// The queue holds its listeners weakly and by shared pointer: this one lives with the controller.
class DownloadsController::DownloadListener : public MentorDownloadManager::DownloadProgressListener {
public:
    explicit DownloadListener(DownloadsController& controller)
        : m_controller(controller)
    {
    }
    void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>& progress) override
    {
        m_controller.downloadStateChanged(state, mentor, progress);
    }

private:
    DownloadsController& m_controller;
};

DownloadsController::DownloadsController(std::shared_ptr<DownloadsEnvironment> environment,
    MentorViewController& window, MentorLiveSession* session, Window hooks)
    : m_environment(std::move(environment))
    , m_window(window)
    , m_session(session)
    , m_hooks(std::move(hooks))
{
}

DownloadsController::~DownloadsController()
{
    // Expires the tokens before the members go, so a coroutine still waiting returns without
    // touching them.
    m_alive.reset();
}

std::optional<QImage> DownloadsController::appIcon()
{
    const QIcon icon = QApplication::windowIcon();
    const QList<QSize> sizes = icon.availableSizes();
    // The empty check must come before max_element, whose result is dereferenced.
    if (icon.isNull() || sizes.isEmpty())
        return std::nullopt;
    // Sizes are compared by area: 128 x 128 (16384) wins over 16 x 16 (256).
    const QSize largest = *std::max_element(
        sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() * a.height() < b.width() * b.height(); });
    const QImage image = icon.pixmap(largest).toImage();
    return image.isNull() ? std::nullopt : std::optional<QImage>(image);
}

void DownloadsController::showAppIcon()
{
    m_progressIndicator.icon = appIcon();
}

// The listener is made once and kept after stopObservingDownloads, so observing can start again
// with the same object. The overlay's picture loads on its own; this call does not wait for it.
void DownloadsController::startObservingDownloads()
{
    if (!m_downloadListener)
        m_downloadListener = std::make_shared<DownloadListener>(*this);
    m_environment->addDownloadListener(m_downloadListener);
    m_progressIndicator.icon = std::nullopt;
    updateDownloadOverlay();
}

void DownloadsController::stopObservingDownloads()
{
    if (m_downloadListener)
        m_environment->removeDownloadListener(m_downloadListener.get());
}

QCoro::Task<> DownloadsController::updateDownloadOverlay()
{
    // The reference is held locally because the session may switch to another companion during the
    // wait below.
    const MentorInfoRef shown = mentor();
    if (!shown)
        co_return;
    auto alive = m_alive.token();
    auto environment = m_environment;
    const QString name = shown->details.firstName + QLatin1Char(' ') + shown->details.lastName;
    std::optional<QImage> icon;
    if (shown->details.previewUrl) {
        auto loading = environment->previewImage(*shown->details.previewUrl);
        icon = co_await std::move(loading);
    }
    if (alive.expired())
        co_return;
    // Picture and name are set together after the wait. Without a preview address, or when loading
    // fails, the picture is cleared and the name still appears.
    m_downloadOverlay.icon = icon;
    m_downloadOverlay.name = name;
}

// Runs on every event of the shown companion, so attaching happens once and later calls change
// nothing. The picture is considered only when the gauge is first attached: once a preview has
// removed it, further progress does not bring it back.
void DownloadsController::showDownloadProgress()
{
    if (!m_isProgressIndicatorAttached) {
        // Until the companion's own frames play, its picture and name lie under the gauge.
        if (!m_isDownloadOverlayAttached && !(player() && player()->hasCache())) {
            m_isDownloadOverlayAttached = true;
            m_environment->attachDownloadOverlay();
        }
        m_isProgressIndicatorAttached = true;
        m_environment->attachProgressIndicator();
        // Starts a new gauge at zero. The caller must therefore set the event's own fraction after
        // this method, not before.
        m_progressIndicator.progress = 0.0;
    }
    if (forcedlyShowContainerInfo.value())
        return;
    forcedlyShowContainerInfo = true;
}

// Can be called with nothing attached, as the failure path does after finishDownload has already
// hidden everything.
void DownloadsController::hideDownloadProgress()
{
    if (m_isProgressIndicatorAttached) {
        m_isProgressIndicatorAttached = false;
        m_environment->detachProgressIndicator();
    }
    forcedlyShowContainerInfo = false;
    detachDownloadOverlay();
}

void DownloadsController::detachDownloadOverlay()
{
    if (m_isDownloadOverlayAttached) {
        m_isDownloadOverlayAttached = false;
        m_environment->detachDownloadOverlay();
    }
}

// Works in two steps around the favourites request, with the activity read again after it. A call
// still being initiated passes the first check, but is queued only if it has become a conversation
// by the time the answer arrives. A voice session is queued at the head whether or not the
// companion is a favourite.
QCoro::Task<> DownloadsController::queueShownMentorDownloadIfNeeded()
{
    using Activity = MentorViewController::Activity;
    const MentorInfoRef shown = mentor();
    if (!shown || (shown->cache && shown->cache->isValid()))
        co_return;
    const Activity activity = m_window.activity();
    if (activity != Activity::talkingToMentor && activity != Activity::initiatingCall
        && activity != Activity::talkingToUser)
        co_return;
    auto alive = m_alive.token();
    auto environment = m_environment;
    auto fetching = environment->favoriteCompanionIdentifiers();
    const std::optional<QStringList> favorites = co_await std::move(fetching);
    // A failed request leaves the flag as it was, so the last known value decides below.
    if (favorites)
        shown->isFavorite = favorites->contains(shown->details.mentorId);
    if (alive.expired())
        co_return;
    if (m_window.activity() == Activity::talkingToUser) {
        if (shown->isFavorite)
            environment->queueDownload(shown, environment->isCaller());
    } else if (m_window.activity() == Activity::talkingToMentor) {
        environment->queueDownload(shown, true);
    }
}

void DownloadsController::downloadStateChanged(const MentorDownloadManager::DownloadState& state,
    const MentorInfoRef& companion, const std::shared_ptr<RBProgress>& progress)
{
    const MentorInfoRef shown = mentor();
    if (!shown || !companion || shown->id() != companion->id())
        return;
    // Idle mode is held off from the first event on; finishDownload and failDownload start the
    // observer again.
    m_environment->stopIdleObserver();
    m_environment->setIdleModeActive(false);
    switch (state.stage) {
    case Stage::mentorDownloadWillStart:
    case Stage::mentorDownloadProgress:
    case Stage::mentorDownloadFinished:
    case Stage::mentorCachePreparationWillStart:
    case Stage::mentorCachePreparationPreviewInProgress:
        m_progressIndicator.icon = appIcon();
        break;
    default:
        break;
    }
    // Must stand between the two switches: it may reset the progress to zero, and the final stages
    // below hide what it attached.
    showDownloadProgress();
    switch (state.stage) {
    case Stage::mentorDownloadWillStart:
    case Stage::mentorDownloadFinished:
    case Stage::mentorCachePreparationWillStart:
    case Stage::mentorCachePreparationFinished:
        break;
    case Stage::mentorDownloadProgress:
    case Stage::mentorCachePreparationPreviewInProgress:
        if (progress)
            m_progressIndicator.progress = progress->fractionCompleted();
        break;
    case Stage::mentorCachePreparationPreviewReady:
        if (!state.cache)
            break;
        // The companion's own frames replace both the icon and the picture, while the gauge stays.
        // If they cannot play, the download counts as failed.
        if (player() && player()->play(state.cache)) {
            m_progressIndicator.icon = std::nullopt;
            detachDownloadOverlay();
        } else {
            failDownload(std::make_exception_ptr(
                             platform::ErrorException(AvatarCache::makeError(AvatarCache::Failure::invalidCache))),
                shown);
        }
        break;
    case Stage::mentorCachePreparationProgress: {
        m_progressIndicator.progress = state.fraction;
        if (!state.cache || !player())
            break;
        const auto current = player()->currentCache();
        // Progress events repeat with the same cache, so frames already playing from that
        // directory are not started again.
        if (current && current->directory == state.cache->directory)
            break;
        if (player()->play(state.cache)) {
            m_progressIndicator.icon = std::nullopt;
            detachDownloadOverlay();
        } else {
            // Unlike the preview stage, a refusal here is only logged, and a later progress event
            // tries again.
            m_logger.logDebug(QStringLiteral("Can't show cache preview for processing mentor: %1 %2 id: %3")
                                  .arg(shown->details.firstName, shown->details.lastName, shown->details.mentorId));
        }
        break;
    }
    case Stage::mentorProcessingFinished:
        finishDownload(state.mentor ? state.mentor : companion);
        break;
    case Stage::mentorProcessingFailed:
        failDownload(state.error, companion);
        break;
    }
}

void DownloadsController::finishDownload(const MentorInfoRef& record)
{
    if (!record->cache) {
        failDownload(std::make_exception_ptr(
                         MentorDownloadManager::FailureError(MentorDownloadManager::Failure::failedToCreateCache)),
            record);
        return;
    }
    hideDownloadProgress();
    // The record replaces the shown one: the same companion, now with its frames.
    if (m_session)
        m_session->mentor = record;
    m_environment->setCurrentMentor(record);
    if (AvatarPlayback* playback = player()) {
        if (!playback->play(record->cache)) {
            failDownload(std::make_exception_ptr(
                             platform::ErrorException(AvatarCache::makeError(AvatarCache::Failure::invalidCache))),
                record);
            return;
        }
        playback->prepareHDInference(record->cache);
    }
    if (!record->cache->isValid())
        selectMostRecentValidMentor();
    // When a postponed action runs, the idle observer stays stopped. The hook may be empty, and
    // calling an empty std::function would throw.
    if (m_hooks.performPostponedAction && m_hooks.performPostponedAction(record))
        return;
    m_environment->startIdleObserver();
}

// Rethrows the error to sort it by type; a null one keeps "unknown error". Cancellation releases
// the player's resources and shows no alert. For other errors the description goes only to the
// log, and the alert has a fixed text with the companion's name.
void DownloadsController::failDownload(std::exception_ptr error, const MentorInfoRef& companion)
{
    bool cancelled = false;
    QString description = QStringLiteral("unknown error");
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        cancelled = true;
    } catch (const platform::ErrorException& failure) {
        description = failure.error().description();
    } catch (const std::exception& failure) {
        description = QString::fromUtf8(failure.what());
    } catch (...) {
    }
    if (cancelled) {
        m_logger.logFault(QStringLiteral("Avatar download cancelled"));
        if (AvatarPlayback* playback = player())
            playback->releaseResources();
        hideDownloadProgress();
        m_environment->startIdleObserver();
        return;
    }
    hideDownloadProgress();
    m_logger.logFault(QStringLiteral("Avatar preparing failed: %1").arg(description));
    m_environment->startIdleObserver();
    Alert alert;
    alert.messageText
        = QStringLiteral("Can't download mentor %1 %2.").arg(companion->details.firstName, companion->details.lastName);
    alert.informativeText = QStringLiteral("Try again later or choose another mentor.");
    m_environment->presentAlert(alert, true, {});
}

void DownloadsController::selectMostRecentValidMentor()
{
    MentorInfoList cached = m_environment->cachedMentors();
    sortByLastUsedTime(cached);
    if (cached.empty())
        return;
    // Only the front of the sorted list is tested. If its cache is missing or not valid, the
    // current companion stays.
    const MentorInfoRef first = cached.front();
    if (first->cache && first->cache->isValid()) {
        // With no direction set, the new companion appears without sliding in.
        m_window.mentorChangeAnimationDirection.reset();
        m_environment->setCurrentMentor(first);
    }
}

// Builds the queue's final event by hand, so the record passes the same filter and clean-up. That
// stage never reads the progress, so null is fine.
void DownloadsController::downloadDidFinish(const MentorInfoRef& record)
{
    MentorDownloadManager::DownloadState state;
    state.stage = Stage::mentorProcessingFinished;
    state.mentor = record;
    downloadStateChanged(state, record, nullptr);
}

void DownloadsController::updateProgressIndicatorMode(WindowMode mode)
{
    // The overlay is laid out for the other size: the compact window shows the expanded gauge.
    switch (mode) {
    case WindowMode::compact:
        m_progressIndicator.mode = ProgressIndicatorMode::expanded();
        break;
    case WindowMode::expanded:
        m_progressIndicator.mode = ProgressIndicatorMode::compact();
        break;
    case WindowMode::external:
        m_progressIndicator.mode = ProgressIndicatorMode::veyra(
            m_environment->firstVeyraDeviceVersion().value_or(VeyraDevice::Version::unknown));
        break;
    }
}

} // namespace kalvo
