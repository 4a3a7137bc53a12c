/*
 * Runs a real queue inside the test process against the local peer. The first call of manager()
 * builds the queue from whatever the settings hold, companion() registers the video URL for an id
 * in the backend given to that queue, and the recorder turns each state change into an Event for
 * later checks. SetUp points the cache and temporary folders into the test's own folder through
 * environment variables; TearDown has to end the queue before it puts them back.
 */
#pragma once

// The download queue against the catalog peer: a recorder of its events, one face clip for every
// test and a fixture with its own caches, temporary folder and settings.

#include "CacheFixture.h"
#include "CatalogPeer.h"
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "QueueFixture.h"
#include "platform/core/Json.h"
#include "platform/core/UserDefaults.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kalvo::catalog_test {

using Manager = MentorDownloadManager;
using Stage = Manager::DownloadState::Stage;
using testing_support::waitUntil;

// A copy of one callback's values, taken while it runs, because the progress tree can go on
// changing afterwards.
struct Event {
    Stage stage = Stage::mentorDownloadWillStart;
    QString mentor;
    double fraction = 0;
    bool cancelled = false;
    QString error;
    double overall = 0;
    std::vector<std::pair<QString, int64_t>> children; // id and completed units
};

class Recorder : public Manager::DownloadProgressListener {
public:
    std::vector<Event> events;

    void downloadStateChanged(const Manager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>& progress) override
    {
        Event event;
        event.stage = state.stage;
        event.mentor = mentor->id();
        event.fraction = state.fraction;
        event.cancelled = state.isCancellation();
        event.error = state.errorDescription();
        event.overall = progress->fractionCompleted();
        for (const auto& child : progress->childProgresses())
            event.children.emplace_back(child->id, child->completedUnitCount());
        events.push_back(event);
    }
    // Stage names with runs of one stage written once.
    std::vector<std::string> stages() const
    {
        std::vector<std::string> names;
        for (const auto& event : events) {
            const std::string name = Manager::DownloadState::name(event.stage);
            // Only neighbours are compared, so a stage that comes back after another one is listed
            // again.
            if (names.empty() || names.back() != name)
                names.push_back(name);
        }
        return names;
    }
    // The newest event of this companion. With none recorded it is a default Event, whose stage
    // reads mentorDownloadWillStart, so check ended() first where that matters.
    Event last(const QString& mentor) const
    {
        const auto found
            = std::find_if(events.rbegin(), events.rend(), [&](const Event& event) { return event.mentor == mentor; });
        return found == events.rend() ? Event {} : *found;
    }
    // Looks only at what events holds now, so clearing it starts the wait afresh. A cancelled run
    // counts too, as it ends in mentorProcessingFailed.
    bool ended(const QString& mentor) const
    {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return e.mentor == mentor
                && (e.stage == Stage::mentorProcessingFinished || e.stage == Stage::mentorProcessingFailed);
        });
    }
};

// One face clip for the whole program: preparing its cache is the slow part.
inline const QByteArray& faceClip()
{
    static QTemporaryDir folder;
    // Made on the first call only. If the clip cannot be made or read, the bytes stay empty for
    // every later test, and SetUp fails on that.
    static const QByteArray bytes = [] {
        const QString path = folder.filePath(QStringLiteral("face.mp4"));
        if (!testing_support::makeAstronautVideo(folder.path(), path, 10, 192))
            return QByteArray();
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return bytes;
}

// Stops the queue and lets go of it, then waits until it is gone: its running task holds it
// until the task has ended, so nothing of the task runs on after this.
inline void stopAndRelease(std::shared_ptr<Manager>& manager)
{
    // Taken before the shared pointer is let go, or there would be nothing left to watch.
    const std::weak_ptr<Manager> gone = manager;
    // This is the queue's own reset(), called while the object is still held; the next line resets
    // the pointer.
    manager->reset();
    manager.reset();
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, std::chrono::seconds(30))) << "a task outlived its queue";
}

// Stops a queue of the test's own when the test ends, however it ends.
class StopAtEnd {
public:
    explicit StopAtEnd(std::shared_ptr<Manager>& manager)
        : m_manager(manager)
    {
    }
    ~StopAtEnd()
    {
        if (m_manager)
            stopAndRelease(m_manager);
    }
    StopAtEnd(const StopAtEnd&) = delete;
    StopAtEnd& operator=(const StopAtEnd&) = delete;

private:
    // A reference, so the guard sees a pointer that the test has already released. Declare the
    // guard after that pointer, so that it is destroyed first.
    std::shared_ptr<Manager>& m_manager;
};

class DownloadQueueTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(faceClip().isEmpty()) << "ffmpeg did not make the clip";
        ASSERT_TRUE(catalogPeer().isRunning());
        resetCatalogPeer();
        setVideo(QStringLiteral("face.mp4"), faceClip());
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        m_oldTemp = qgetenv("TMPDIR");
        // Set before a queue exists, so that its files land in the test's folder.
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        QDir().mkpath(path("tmp"));
        qputenv("TMPDIR", path("tmp").toUtf8());
        m_defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
        recorder = std::make_shared<Recorder>();
    }
    void TearDown() override
    {
        // The queue goes first: a task still running would otherwise meet the restored folders.
        if (m_manager)
            stopAndRelease(m_manager);
        qputenv("XDG_CACHE_HOME", m_oldCache);
        qputenv("TMPDIR", m_oldTemp);
    }

    // Put a saved queue into m_defaults before the first call, because it is read when the queue
    // is created. The recorder is attached before the test can start anything.
    Manager& manager()
    {
        if (!m_manager) {
            m_manager = Manager::create(configuration(m_defaults.get()));
            m_manager->addListener(recorder);
        }
        return *m_manager;
    }
    // The queue gets plain pointers to the backend and the settings, so both must outlive it.
    Manager::Configuration configuration(platform::UserDefaults* defaults, std::optional<QSslConfiguration> tls = {})
    {
        Manager::Configuration result;
        result.backend = &backend;
        result.userDefaults = defaults;
        result.faceDetectionModelPath = QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx");
        result.tls = std::move(tls);
        return result;
    }
    // The query steers how the peer answers, such as "delay=1500" for a slow transfer. A second
    // call with the same id replaces the URL.
    MentorInfoRef companion(const QString& id, const QString& query = {})
    {
        QUrl url = catalogPeer().url(QStringLiteral("/videos/face.mp4"));
        url.setQuery(query);
        backend.videos[id] = url;
        return makeCompanion(id);
    }
    // Reads the saved list and not the live queue, so the companion in progress is included,
    // unlike in queued().
    QStringList storedQueue() const
    {
        QStringList ids;
        const auto saved = m_defaults->data(QLatin1String(Manager::queueKey));
        if (saved) {
            for (const auto& mentor : decodeMentorList(platform::json::parse(*saved)))
                ids << mentor->id();
        }
        return ids;
    }
    // Lists the waiting companions; the one in progress is in processingMentor. Creates the queue
    // if there is none yet.
    QStringList queued()
    {
        QStringList ids;
        for (const auto& mentor : manager().queue())
            ids << mentor->id();
        return ids;
    }
    static QString downloadsFolder() { return userCachesDirectory() + QStringLiteral("/DefaultVideos"); }
    // Counts since the peer's last reset. The upload made by setVideo goes to "/__catalog/video/"
    // and does not match.
    static int videoRequests() { return int(requestedPaths().filter(QStringLiteral("/videos/")).size()); }

    TestBackend backend;
    // Owned here because the queue holds its listeners weakly.
    std::shared_ptr<Recorder> recorder;
    std::unique_ptr<platform::UserDefaults> m_defaults;

private:
    std::shared_ptr<Manager> m_manager;
    QByteArray m_oldCache, m_oldTemp;
};

} // namespace kalvo::catalog_test
