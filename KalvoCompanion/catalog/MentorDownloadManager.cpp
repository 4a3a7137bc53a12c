/*
 * Runs companion downloads one at a time from a queue that survives restarts. The companion in
 * work sits in processingMentor and the waiting ones in m_queue; storedQueue() joins both for the
 * user defaults. startNextDownload() moves the head into work, and stopCurrentDownload() moves it
 * back, leaving its caller to start the next. Each run has its own cancel token, and listeners
 * hear of progress through queued calls on the main loop.
 */
#include "MentorDownloadManager.h"

#include "MentorDownloadSupport.h"
#include "platform/core/Json.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace kalvo {

using mentordownload::isCancellation;
using mentordownload::sameCompanion;
using platform::describe;

const char* caseName(MentorDownloadManager::Failure failure)
{
    // Two-way choice: a further Failure value would be reported as failedToCreateCache until it is
    // handled here.
    return failure == MentorDownloadManager::Failure::failedToDownloadMentor ? "failedToDownloadMentor"
                                                                             : "failedToCreateCache";
}

bool MentorDownloadManager::DownloadState::isCancellation() const
{
    // Qualified because the plain name would find this member function instead of the helper.
    return error && kalvo::isCancellation(error);
}

QString MentorDownloadManager::DownloadState::errorDescription() const
{
    return describe(error);
}

const char* MentorDownloadManager::DownloadState::name(Stage stage)
{
    switch (stage) {
    case Stage::mentorDownloadWillStart:
        return "mentorDownloadWillStart";
    case Stage::mentorDownloadProgress:
        return "mentorDownloadProgress";
    case Stage::mentorDownloadFinished:
        return "mentorDownloadFinished";
    case Stage::mentorCachePreparationWillStart:
        return "mentorCachePreparationWillStart";
    case Stage::mentorCachePreparationPreviewInProgress:
        return "mentorCachePreparationPreviewInProgress";
    case Stage::mentorCachePreparationPreviewReady:
        return "mentorCachePreparationPreviewReady";
    case Stage::mentorCachePreparationProgress:
        return "mentorCachePreparationProgress";
    case Stage::mentorCachePreparationFinished:
        return "mentorCachePreparationFinished";
    case Stage::mentorProcessingFinished:
        return "mentorProcessingFinished";
    case Stage::mentorProcessingFailed:
        return "mentorProcessingFailed";
    }
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new stage is left out.
    return "";
}

std::shared_ptr<MentorDownloadManager> MentorDownloadManager::create(Configuration configuration)
{
    std::shared_ptr<MentorDownloadManager> manager(new MentorDownloadManager(std::move(configuration)));
    // The constructor only stores the configuration, so the saved queue comes back here. Nothing
    // starts downloading yet.
    manager->restoreQueue();
    return manager;
}

MentorDownloadManager::MentorDownloadManager(Configuration configuration)
    : m_configuration(std::move(configuration))
{
}

MentorDownloadManager::~MentorDownloadManager()
{
    // Only signals the run, which holds its own copy of the token. The queue is not written here;
    // the last save stands.
    if (m_processingTask)
        m_processingTask->cancel();
}

platform::UserDefaults& MentorDownloadManager::defaults() const
{
    return m_configuration.userDefaults ? *m_configuration.userDefaults : platform::UserDefaults::standard();
}

qint64 MentorDownloadManager::maximumVideoBytes() const
{
    const auto stored = defaults().integer(QLatin1String(maximumVideoBytesKey));
    // A missing, zero or negative setting falls back to the default, so the limit cannot be
    // switched off this way.
    return stored && *stored > 0 ? *stored : MentorInfo::defaultMaximumVideoBytes;
}

// With A in work and [B, C] waiting, prioritizing C stops A, giving [A, B, C], takes C out and
// puts it in front, giving [C, A, B], then starts C. Without priority a new companion goes to the
// end, and one already waiting keeps its place. The companion in work is left alone in both cases.
void MentorDownloadManager::enqueue(const MentorInfoRef& mentor, bool prioritize)
{
    if (!mentor || sameCompanion(processingMentor.value(), mentor))
        return;
    const auto queued = std::find_if(
        m_queue.begin(), m_queue.end(), [&](const MentorInfoRef& entry) { return sameCompanion(entry, mentor); });
    if (prioritize) {
        stopCurrentDownload();
        // Searched anew because stopCurrentDownload() may insert into m_queue, which invalidates
        // the iterator found above.
        const auto again = std::find_if(
            m_queue.begin(), m_queue.end(), [&](const MentorInfoRef& entry) { return sameCompanion(entry, mentor); });
        if (again != m_queue.end())
            m_queue.erase(again);
        m_queue.insert(m_queue.begin(), mentor);
        m_logger.logDebug(
            QStringLiteral("Prioritizing download for ") + mentor->details.mentorId + QStringLiteral(" download"));
    } else {
        if (queued != m_queue.end())
            return;
        m_queue.push_back(mentor);
    }
    if (state.value() == State::idle)
        startNextDownload();
    else
        saveQueue();
}

void MentorDownloadManager::cancelDownload(const MentorInfoRef& mentor)
{
    if (!mentor)
        return;
    // Stopping puts the companion back at the head, where the search below finds and removes it.
    // With A in work and [B] waiting, the queue goes to [A, B], then [B], and B starts.
    if (sameCompanion(processingMentor.value(), mentor))
        stopCurrentDownload();
    const auto queued = std::find_if(
        m_queue.begin(), m_queue.end(), [&](const MentorInfoRef& entry) { return sameCompanion(entry, mentor); });
    if (queued == m_queue.end())
        return;
    m_queue.erase(queued);
    // Idle here means that the cancelled companion was the one in work or that nothing was
    // running; otherwise the current download goes on and only the list is saved.
    if (state.value() == State::idle)
        startNextDownload();
    else
        saveQueue();
}

void MentorDownloadManager::startNextDownload()
{
    // Written before the head leaves the queue: a crash resumes the companion about to start.
    try {
        // Writes m_queue alone, not storedQueue(), so a companion still in processingMentor is
        // left out. An empty queue is written too, since reset() does not touch the stored list.
        defaults().set(QLatin1String(queueKey), platform::json::dumpBytes(encodeMentorList(m_queue)));
    } catch (const std::exception&) {
        // A queue that does not encode is not written.
    }
    if (m_queue.empty()) {
        reset();
        m_logger.logDebug(QStringLiteral("download queue is empty"));
        return;
    }
    const MentorInfoRef head = m_queue.front();
    m_queue.erase(m_queue.begin());
    // Marked busy before the run begins, so that an enqueue() during it appends instead of
    // starting a second one.
    state = State::downloading;
    processingMentor = head;
    // Cancelled before its token is replaced; afterwards nothing here could reach the earlier run.
    if (m_processingTask)
        m_processingTask->cancel();
    platform::CancelToken token;
    m_processingTask = token;
    // Runs on by itself; the token is its handle.
    processMentor(head, token);
}

void MentorDownloadManager::stopCurrentDownload()
{
    if (m_processingTask)
        m_processingTask->cancel();
    if (const auto mentor = processingMentor.value())
        m_queue.insert(m_queue.begin(), mentor);
    state = State::idle;
    // Cleared before saving: the companion is already back in m_queue, and storedQueue() would
    // otherwise list it twice.
    processingMentor = nullptr;
    saveQueue();
}

void MentorDownloadManager::reset()
{
    if (m_processingTask)
        m_processingTask->cancel();
    state = State::idle;
    processingMentor = nullptr;
    m_queue.clear();
}

nlohmann::json MentorDownloadManager::storedQueue() const
{
    // The companion in work comes first, so a restart takes it up again: A in work with [B, C]
    // waiting is stored as [A, B, C].
    MentorInfoList all;
    if (const auto mentor = processingMentor.value())
        all.push_back(mentor);
    all.insert(all.end(), m_queue.begin(), m_queue.end());
    return encodeMentorList(all);
}

void MentorDownloadManager::saveQueue() const
{
    try {
        defaults().set(QLatin1String(queueKey), platform::json::dumpBytes(storedQueue()));
    } catch (const std::exception&) {
        // A queue that does not encode is not written.
    }
}

void MentorDownloadManager::restoreQueue()
{
    m_queue.clear();
    const auto saved = defaults().data(QLatin1String(queueKey));
    if (!saved)
        return;
    try {
        for (auto& mentor : decodeMentorList(platform::json::parse(*saved))) {
            // Repeats are dropped and the first place is kept: [A, B, A] restores as [A, B].
            const bool queued = std::any_of(m_queue.begin(), m_queue.end(),
                [&](const MentorInfoRef& entry) { return sameCompanion(entry, mentor); });
            if (!queued)
                m_queue.push_back(mentor);
        }
    } catch (const std::exception&) {
        m_queue.clear();
    }
}

void MentorDownloadManager::addListener(const std::shared_ptr<DownloadProgressListener>& listener)
{
    if (!listener)
        return;
    for (const auto& entry : m_listeners) {
        if (entry.value.lock() == listener)
            return;
    }
    // The weak pointer leaves the listener's lifetime to its owner; the raw one lets
    // removeListener() compare identities without locking.
    m_listeners.push_back({ listener, listener.get() });
}

void MentorDownloadManager::removeListener(const DownloadProgressListener* listener)
{
    std::erase_if(
        m_listeners, [&](const WeakListener& entry) { return entry.value.expired() || entry.identity == listener; });
}

// The listener list is copied when the event is sent: one added later misses this event, while one
// removed later still gets it if alive. The progress object is shared, not copied, so a listener
// may see newer values than at sending. A QCoreApplication must exist.
void MentorDownloadManager::notifyListeners(
    const DownloadState& event, const MentorInfoRef& mentor, const std::shared_ptr<RBProgress>& progress)
{
    std::erase_if(m_listeners, [](const WeakListener& entry) { return entry.value.expired(); });
    // Each event in its own turn of the main loop, in the order sent.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [listeners = m_listeners, event, mentor, progress] {
            for (const auto& entry : listeners) {
                // Locked at delivery, which skips listeners that died meanwhile and keeps the
                // others alive during the call.
                if (const auto listener = entry.value.lock())
                    listener->downloadStateChanged(event, mentor, progress);
            }
        },
        Qt::QueuedConnection);
}

} // namespace kalvo
