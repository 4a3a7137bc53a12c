#pragma once

#include "MentorInfo.h"
#include "RBProgress.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Failure.h"
#include "platform/core/Logger.h"
#include "platform/core/Progress.h"
#include "platform/core/Published.h"

#include <QSslConfiguration>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

class QNetworkAccessManager;

namespace platform {
class UserDefaults;
}

namespace kalvo {

// What the queue needs of the signed-in account: the companion's fresh details and model
// parameters, and the cached companions.
class MentorDownloadBackend {
public:
    virtual ~MentorDownloadBackend() = default;
    // Replaces the record's details and model parameters with the backend's (always fetched).
    virtual QCoro::Task<> refreshMentorDetails(MentorInfoRef mentor, platform::CancelToken token) = 0;
    // Throws when the record cannot be stored.
    virtual void storeCachedMentor(const MentorInfoRef& mentor) = 0;
    virtual MentorInfoList cachedMentors() const = 0;
};

// The download-and-prepare queue of companions: one companion at a time, head first, its video
// downloaded and its lip-sync cache built, every step reported to the listeners. The queue is
// kept under "mentorQueue" in the user defaults and survives a restart. Main thread only: the
// task is a coroutine on the main thread; the heavy work runs on the cache preparation's threads.
class MentorDownloadManager : public std::enable_shared_from_this<MentorDownloadManager> {
public:
    enum class State { idle, downloading };
    enum class Failure { failedToDownloadMentor, failedToCreateCache };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    // One event of a companion's task; ordered by stage alone.
    struct DownloadState {
        enum class Stage {
            mentorDownloadWillStart = 1,
            mentorDownloadProgress,
            mentorDownloadFinished,
            mentorCachePreparationWillStart,
            mentorCachePreparationPreviewInProgress,
            mentorCachePreparationPreviewReady,
            mentorCachePreparationProgress,
            mentorCachePreparationFinished, // never sent by the queue
            mentorProcessingFinished,
            mentorProcessingFailed,
        };
        Stage stage = Stage::mentorDownloadWillStart;
        // mentorDownloadProgress (0 while the length is unknown), mentorCachePreparationProgress.
        double fraction = 0;
        // mentorDownloadProgress: bytes received so far, the progress of a download of unknown length.
        qint64 bytesReceived = 0;
        // mentorCachePreparationPreviewReady; mentorCachePreparationProgress once the preview is there.
        std::shared_ptr<AvatarCache> cache;
        // mentorProcessingFinished, mentorProcessingFailed.
        MentorInfoRef mentor;
        std::exception_ptr error; // mentorProcessingFailed

        bool isCancellation() const;
        QString errorDescription() const;
        static const char* name(Stage stage);
        friend bool operator<(const DownloadState& a, const DownloadState& b) { return a.stage < b.stage; }
    };

    class DownloadProgressListener {
    public:
        virtual ~DownloadProgressListener() = default;
        // Always on the main thread.
        virtual void downloadStateChanged(
            const DownloadState& state, const MentorInfoRef& mentor, const std::shared_ptr<RBProgress>& progress)
            = 0;
    };

    struct Configuration {
        MentorDownloadBackend* backend = nullptr;
        platform::UserDefaults* userDefaults = nullptr; // the standard defaults when none
        QNetworkAccessManager* network = nullptr; // the shared client's when none
        QString faceDetectionModelPath; // the installed model when empty
        // TLS settings of the video downloads in place of the defaults (tests add their CA).
        std::optional<QSslConfiguration> tls;
    };

    static constexpr const char* queueKey = "mentorQueue";
    // The setting that bounds a companion video's download, in bytes (an integer above zero;
    // MentorInfo::defaultMaximumVideoBytes when absent or of another type). Read at each download.
    static constexpr const char* maximumVideoBytesKey = "maximumVideoDownloadBytes";

    // Restores the queue saved under "mentorQueue"; starts nothing.
    static std::shared_ptr<MentorDownloadManager> create(Configuration configuration);
    ~MentorDownloadManager();
    MentorDownloadManager(const MentorDownloadManager&) = delete;
    MentorDownloadManager& operator=(const MentorDownloadManager&) = delete;

    // At the end, or with priority at the head, pre-empting the companion being processed.
    void enqueue(const MentorInfoRef& mentor, bool prioritize);
    void cancelDownload(const MentorInfoRef& mentor);
    void startNextDownload();
    // Cancels the task; the companion goes back to the head of the queue. A task that fails on
    // its own is reported (mentorProcessingFailed) and its companion leaves the queue, which goes
    // on with the next: a companion that always fails never holds the others back.
    void stopCurrentDownload();
    void reset();

    // Held weakly; a listener added twice is called once.
    void addListener(const std::shared_ptr<DownloadProgressListener>& listener);
    void removeListener(const DownloadProgressListener* listener);

    platform::Published<State> state { State::idle };
    platform::Published<MentorInfoRef> processingMentor;
    // Waiting companions, head first; never the one being processed.
    const MentorInfoList& queue() const { return m_queue; }
    // What is saved: the companion being processed (so a crash resumes it), then the queue.
    nlohmann::json storedQueue() const;
    // Writes storedQueue() under "mentorQueue".
    void saveQueue() const;

private:
    explicit MentorDownloadManager(Configuration configuration);
    void restoreQueue();
    void notifyListeners(
        const DownloadState& state, const MentorInfoRef& mentor, const std::shared_ptr<RBProgress>& progress);
    QCoro::Task<> processMentor(MentorInfoRef mentor, platform::CancelToken token);
    QCoro::Task<> downloadVideo(
        MentorInfoRef mentor, std::shared_ptr<RBProgress> progress, platform::CancelToken token);
    QCoro::Task<> prepareCache(MentorInfoRef mentor, std::shared_ptr<RBProgress> progress, platform::CancelToken token,
        std::shared_ptr<std::shared_ptr<AvatarCache>> preparing);
    platform::UserDefaults& defaults() const;
    qint64 maximumVideoBytes() const;

    struct WeakListener {
        std::weak_ptr<DownloadProgressListener> value;
        const DownloadProgressListener* identity = nullptr;
    };

    Configuration m_configuration;
    MentorInfoList m_queue;
    // The running task's cancellation; a fresh token per task.
    std::optional<platform::CancelToken> m_processingTask;
    std::vector<WeakListener> m_listeners;
    platform::Logger m_logger { "MentorDownloadManager" };
};

} // namespace kalvo
