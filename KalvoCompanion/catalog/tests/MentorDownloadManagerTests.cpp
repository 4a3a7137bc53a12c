/*
 * Drives the download manager through whole runs against a local HTTP peer and checks what
 * listeners hear, what the saved queue holds and which files remain. The fixture gives each test
 * its own folder, defaults file and cache location, and makes the manager on first use, so
 * settings and a saved queue must be written before that. A recorder copies each callback into a
 * list; tests enqueue, wait for a companion's end and then compare the list. Two tests run the
 * queue in a separate process, to cover a restart and a kill.
 */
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
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace kalvo {
namespace {

using namespace catalog_test;
using Manager = MentorDownloadManager;
using Stage = Manager::DownloadState::Stage;
using testing_support::waitUntil;

// A snapshot of one callback. A default one, with the starting stage and no companion, also serves
// as the answer when nothing was recorded.
struct Event {
    Stage stage = Stage::mentorDownloadWillStart;
    QString mentor;
    double fraction = 0;
    bool cancelled = false;
    QString error;
    double overall = 0;
    std::vector<std::pair<QString, int64_t>> children; // id and completed units
};

// The manager holds listeners weakly, so a test must keep its own shared pointer for as long as it
// wants events.
class Recorder : public Manager::DownloadProgressListener {
public:
    std::vector<Event> events;

    void downloadStateChanged(const Manager::DownloadState& state, const MentorInfoRef& mentor,
        const std::shared_ptr<RBProgress>& progress) override
    {
        // Everything is copied during the call: the progress tree is shared and keeps moving, so
        // reading it later would show the end state for every event.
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
        // Start, progress, progress, finished gives three names. Only stages are compared, not
        // companions, so equal stages of two companions in a row also merge; tests with several
        // companions use last() or ended() for details.
        std::vector<std::string> names;
        for (const auto& event : events) {
            const std::string name = Manager::DownloadState::name(event.stage);
            if (names.empty() || names.back() != name)
                names.push_back(name);
        }
        return names;
    }
    Event last(const QString& mentor) const
    {
        // Searches from the back, so a companion that ran twice gives its latest event. For an
        // unknown one the empty Event makes a comparison fail instead of dereferencing the end.
        const auto found
            = std::find_if(events.rbegin(), events.rend(), [&](const Event& event) { return event.mentor == mentor; });
        return found == events.rend() ? Event {} : *found;
    }
    bool ended(const QString& mentor) const
    {
        // True for an end anywhere in the list, not just the latest run. A test that runs one id
        // again has to clear the events first.
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return e.mentor == mentor
                && (e.stage == Stage::mentorProcessingFinished || e.stage == Stage::mentorProcessingFailed);
        });
    }
};

// One face clip for the whole program: preparing its cache is the slow part.
const QByteArray& faceClip()
{
    // Both statics live until the program ends, and the folder is set up before the initializer
    // that writes into it. A failed encoding or read gives empty bytes, which stay empty for the
    // whole program and stop each test in SetUp().
    static QTemporaryDir folder;
    static const QByteArray bytes = [] {
        const QString path = folder.filePath(QStringLiteral("face.mp4"));
        if (!testing_support::makeAstronautVideo(folder.path(), path, 10, 192))
            return QByteArray();
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return bytes;
}

// Shared ground for the queue tests: a peer serving the clip, a backend that maps ids to video
// URLs, and defaults and cache folders below the test's own directory.
class DownloadQueueTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(faceClip().isEmpty()) << "ffmpeg did not make the clip";
        ASSERT_TRUE(catalogPeer().isRunning());
        resetCatalogPeer();
        setVideo(QStringLiteral("face.mp4"), faceClip());
        // Read before the two variables are overwritten below; TearDown() puts these values back.
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        m_oldTemp = qgetenv("TMPDIR");
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        // Unlike the cache folder, the temporary one is created here, so that TMPDIR names an
        // existing directory.
        QDir().mkpath(path("tmp"));
        qputenv("TMPDIR", path("tmp").toUtf8());
        // The file lies in the test's own folder, so no test restores a queue saved by another.
        m_defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
        recorder = std::make_shared<Recorder>();
    }
    void TearDown() override
    {
        // Tests that build their own manager may never have made this one.
        if (m_manager) {
            m_manager->reset();
            // The condition is never true, so this simply runs the event loop for 50 ms. The
            // stopped task can then unwind while the backend and the defaults it points to still
            // exist.
            waitUntil([] { return false; }, std::chrono::milliseconds(50));
        }
        qputenv("XDG_CACHE_HOME", m_oldCache);
        qputenv("TMPDIR", m_oldTemp);
    }

    // Made on the first call, which is when the saved queue is read. A test that prepares a saved
    // queue must do so before calling this or queued().
    Manager& manager()
    {
        if (!m_manager) {
            m_manager = Manager::create(configuration(m_defaults.get()));
            m_manager->addListener(recorder);
        }
        return *m_manager;
    }
    // Hands out plain pointers to the backend and the defaults, so both have to outlive the
    // manager made from the result. Tests change single fields of the returned copy, such as the
    // model path or the client.
    Manager::Configuration configuration(platform::UserDefaults* defaults, std::optional<QSslConfiguration> tls = {})
    {
        Manager::Configuration result;
        result.backend = &backend;
        result.userDefaults = defaults;
        result.faceDetectionModelPath = QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx");
        result.tls = std::move(tls);
        return result;
    }
    // The URL goes into the backend's table and not into the record. The query steers the peer for
    // this companion alone: status=404 makes its requests fail while others still get the clip.
    MentorInfoRef companion(const QString& id, const QString& query = {})
    {
        QUrl url = catalogPeer().url(QStringLiteral("/videos/face.mp4"));
        url.setQuery(query);
        backend.videos[id] = url;
        return makeCompanion(id);
    }
    // Reads what was written to the defaults, without going through the manager. A missing key and
    // a stored empty list both give an empty result. The companion in progress is included here,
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
    // The companions still waiting in the manager's memory, without the one in progress: with slow
    // running and second behind it, this gives second while storedQueue() gives both. Calling it
    // creates the manager.
    QStringList queued()
    {
        QStringList ids;
        for (const auto& mentor : manager().queue())
            ids << mentor->id();
        return ids;
    }
    static QString downloadsFolder() { return userCachesDirectory() + QStringLiteral("/DefaultVideos"); }
    // Counts fetches only: uploads go to a path with /video/ in it, which the filter for /videos/
    // does not match.
    static int videoRequests() { return int(requestedPaths().filter(QStringLiteral("/videos/")).size()); }

    TestBackend backend;
    std::shared_ptr<Recorder> recorder;
    std::unique_ptr<platform::UserDefaults> m_defaults;

private:
    // Declared after the backend, the recorder and the defaults, so it is released before them; it
    // holds plain pointers to two of the three.
    std::shared_ptr<Manager> m_manager;
    QByteArray m_oldCache, m_oldTemp;
};

// Follows one companion through four runs that depend on each other: a full download, a ready
// record read back, a new record with the video already stored, and a cache whose files were
// removed. The request count must stay at 1 from the first run to the last.
TEST_F(DownloadQueueTest, NewCompanionIsDownloadedThenPreparedAndReadyRecordsAreNotFetchedAgain)
{
    auto alpha = companion("alpha");
    manager().enqueue(alpha, false);
    // No event loop turn lies between the call and this line, so the start must happen inside
    // enqueue().
    EXPECT_EQ(manager().state.value(), Manager::State::downloading) << "enqueueing while idle starts at once";
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(120)));

    const std::vector<std::string> head { "mentorDownloadWillStart", "mentorDownloadProgress", "mentorDownloadFinished",
        "mentorCachePreparationWillStart" };
    const auto stages = recorder->stages();
    // Guards the fixed indexes below: four opening stages plus an end make five.
    ASSERT_GE(stages.size(), head.size() + 1);
    EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 4), head);
    EXPECT_EQ(stages.back(), "mentorProcessingFinished");
    // Covers the stages between the opening four and the last. Writing n + 1 on the left avoids
    // subtracting from an unsigned size.
    for (size_t n = 4; n + 1 < stages.size(); ++n) {
        EXPECT_TRUE(stages[n] == "mentorCachePreparationPreviewInProgress"
            || stages[n] == "mentorCachePreparationPreviewReady" || stages[n] == "mentorCachePreparationProgress")
            << stages[n];
    }
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "mentorCachePreparationPreviewReady"), 1);

    // The tree: download 10 units, preparation 90, overall following both.
    const Event& last = recorder->events.back();
    ASSERT_EQ(last.children.size(), 2u);
    EXPECT_EQ(last.children[0].first, "DownloadingProgress");
    EXPECT_EQ(last.children[1].first, "CachingProgress");
    // A download at 100 units and preparation at 20 must give 0.1 + 0.18 = 0.28; the tolerance
    // covers floating-point rounding only.
    EXPECT_NEAR(last.overall, 0.1 * last.children[0].second / 100.0 + 0.9 * last.children[1].second / 100.0, 1e-9);
    // A finished download gives just 0.1, so this needs preparation beyond 88 units by the final
    // event.
    EXPECT_GT(last.overall, 0.9);
    double previous = 0;
    for (const auto& event : recorder->events) {
        if (event.stage == Stage::mentorDownloadProgress) {
            // The download owns a tenth of the range, so overall may reach 0.1 here but not pass
            // it; the fraction itself must not go backwards.
            EXPECT_LE(event.overall, 0.1 + 1e-9);
            EXPECT_GE(event.fraction, previous);
            previous = event.fraction;
        }
    }

    ASSERT_TRUE(alpha->cache);
    EXPECT_TRUE(alpha->cache->isValid());
    EXPECT_EQ(alpha->cache->preparationState, AvatarCache::PreparationState::finished);
    // Crops for either lip-sync model: without a fast HD model the player takes the original one.
    for (const char* folder : { "/wav2lip/frames_data.json", "/wav2lip_hd/frames_data.json" })
        EXPECT_TRUE(QFileInfo(alpha->cache->cacheURL + QLatin1String(folder)).isFile()) << folder;
    // Asks for a single frame with both crops, since not each frame has to yield a usable one.
    EXPECT_TRUE(std::any_of(alpha->cache->framesData.begin(), alpha->cache->framesData.end(),
        [](const auto& frame) { return frame->hasValidWav2LipFrame && frame->hasValidWav2LipHDFrame; }));
    EXPECT_TRUE(alpha->downloadedVideoURL());
    EXPECT_EQ(manager().state.value(), Manager::State::idle);
    EXPECT_FALSE(manager().processingMentor.value());
    EXPECT_TRUE(storedQueue().isEmpty());
    EXPECT_EQ(videoRequests(), 1);

    // The companion written out after preparation names its cache: read back after a restart,
    // it is ready without the backend or the network.
    const auto reread = backend.reread();
    // Exactly one record must have been written out, and it is used below as a new object in place
    // of alpha.
    ASSERT_EQ(reread.size(), 1u);
    ASSERT_TRUE(reread[0]->cache) << backend.written.toStdString();
    EXPECT_EQ(reread[0]->cache->cacheURL, alpha->cache->cacheURL);
    EXPECT_EQ(reread[0]->cache->preparationState, AvatarCache::PreparationState::finished);
    EXPECT_TRUE(reread[0]->cache->isValid());

    recorder->events.clear();
    // Compared after the run to show that a ready record does not cause a refresh.
    const int refreshes = backend.refreshes;
    manager().enqueue(reread[0], false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(60)));
    // Nothing stands between start and end, and the progress tree has no children, as there was no
    // work to share out.
    EXPECT_EQ(recorder->stages(), (std::vector<std::string> { "mentorDownloadWillStart", "mentorProcessingFinished" }));
    EXPECT_TRUE(recorder->events.back().children.empty());
    EXPECT_EQ(backend.refreshes, refreshes);

    // A fresh record of the same companion: the video on disk is taken, not fetched again.
    recorder->events.clear();
    // A record without a cache, so it has to be prepared, while its id and URL lead to the video
    // that is already stored.
    manager().enqueue(companion("alpha"), false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(120)));
    // A download would put its progress stage at index 1; here the finished stage follows the
    // start directly.
    EXPECT_EQ(recorder->stages()[1], "mentorDownloadFinished");
    EXPECT_EQ(recorder->stages().back(), "mentorProcessingFinished");
    EXPECT_EQ(videoRequests(), 1) << "a valid video on disk is not fetched again";
    // Refers to an element of the recorder's list, so it must not be used after the clear() below.
    const Event& fromDisk = recorder->events.back();
    ASSERT_EQ(fromDisk.children.size(), 1u) << "no download share when the video was on disk";
    EXPECT_EQ(fromDisk.children[0].first, "CachingProgress");
    EXPECT_NEAR(fromDisk.overall, fromDisk.children[0].second / 100.0, 1e-9);

    // A finished cache whose files are gone is built again, from the video on disk.
    recorder->events.clear();
    // The record keeps its cache object and finished state, and only the disk tells that the cache
    // is gone. The removal has to come before enqueueing, since the run would otherwise end as
    // ready.
    ASSERT_TRUE(QDir(alpha->cache->cacheURL).removeRecursively());
    backend.stored.clear();
    manager().enqueue(alpha, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(120)));
    EXPECT_EQ(recorder->stages()[1], "mentorDownloadFinished");
    EXPECT_EQ(recorder->stages().back(), "mentorProcessingFinished");
    EXPECT_TRUE(alpha->cache->isValid());
    EXPECT_EQ(videoRequests(), 1);
}

// A bad status, a short body and a body that is no video must each end in one failure that is not
// a cancellation, leave no file and let the next companion run.
TEST_F(DownloadQueueTest, AFailedCompanionIsReportedAndLeftOutAndTheQueueGoesOn)
{
    struct Case {
        const char* name;
        QString query;
        QByteArray body; // in place of the clip when set
    };
    // The first three cases steer the peer through the query. The last one gets a complete answer
    // with a good status, so only the content can fail it.
    const Case cases[] = {
        { "not found", QStringLiteral("status=404"), {} },
        { "server error", QStringLiteral("status=500"), {} },
        { "cut short", QStringLiteral("truncate=3000"), {} },
        { "not a video", {}, QByteArray(20000, 'x') },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        // Numbered ids keep the cases apart on disk: broken0 and broken0next, then broken1 and
        // broken1next.
        const QString id = QStringLiteral("broken%1").arg(n++);
        if (!c.body.isEmpty())
            setVideo(QStringLiteral("face.mp4"), c.body);
        auto broken = companion(id, c.query);
        auto next = makeCompanion(id + QStringLiteral("next"));
        // With a finished cache this companion needs neither backend nor video, so its success
        // does not depend on the peer's broken answers.
        next->cache = writeFinishedCache(next->id());
        manager().enqueue(broken, false);
        manager().enqueue(next, false);
        // Companions run one after another, so the end of the second implies that the first has
        // ended too.
        ASSERT_TRUE(waitUntil([&] { return recorder->ended(next->id()); }, std::chrono::seconds(60)));
        const auto stages = recorder->stages();
        EXPECT_EQ(stages.front(), "mentorDownloadWillStart");
        EXPECT_EQ(std::count(stages.begin(), stages.end(), "mentorDownloadFinished"), 0);
        const Event failed = recorder->last(id);
        EXPECT_EQ(failed.stage, Stage::mentorProcessingFailed);
        EXPECT_FALSE(failed.cancelled);
        EXPECT_FALSE(failed.error.isEmpty());
        EXPECT_EQ(recorder->last(next->id()).stage, Stage::mentorProcessingFinished) << "the queue went on";
        EXPECT_FALSE(broken->downloadedVideoURL()) << "no partial or bad file is kept as the video";
        // The downloads folder is shared by all companions, so a partial file from the failed one
        // would show up here.
        EXPECT_TRUE(QDir(downloadsFolder()).isEmpty());
        // The manager may still be finishing when the last event arrives, hence a wait before the
        // queue is read.
        ASSERT_TRUE(waitUntil([&] { return manager().state.value() == Manager::State::idle; }));
        EXPECT_TRUE(queued().isEmpty());
        EXPECT_TRUE(storedQueue().isEmpty());
        // Restores the shared file for the next case, whose URL names the same clip.
        setVideo(QStringLiteral("face.mp4"), faceClip());
    }

    // A failed refresh ends the task the same way.
    recorder->events.clear();
    backend.refreshFailures["offline"] = "backend unreachable";
    // Its video URL is good, so the refresh is the only step that can fail; the message must come
    // through word for word.
    auto offline = companion("offline");
    auto ready = makeCompanion("ready");
    ready->cache = writeFinishedCache(QStringLiteral("ready"));
    manager().enqueue(offline, false);
    manager().enqueue(ready, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("ready"); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->last("offline").stage, Stage::mentorProcessingFailed);
    EXPECT_EQ(recorder->last("offline").error, "backend unreachable");
    EXPECT_EQ(recorder->last("ready").stage, Stage::mentorProcessingFinished);
}

// An outage is not the companion's fault: nothing queued is dropped, the failed one stays first.
TEST_F(DownloadQueueTest, WithoutAConnectionTheQueueKeepsEveryCompanionAndWaits)
{
    // Opening and closing a listener finds a port with no server behind it, which gives a refused
    // connection and not a slow timeout.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    backend.videos[QStringLiteral("unreachable")]
        = QUrl(QStringLiteral("http://127.0.0.1:%1/videos/face.mp4").arg(port));
    auto unreachable = makeCompanion(QStringLiteral("unreachable"));
    // Has a working URL on purpose: if the queue moved on after the refusal, this companion would
    // end and the last check would fail.
    auto next = companion(QStringLiteral("waiting"));
    manager().enqueue(unreachable, false);
    manager().enqueue(next, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended(QStringLiteral("unreachable")); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->last(QStringLiteral("unreachable")).stage, Stage::mentorProcessingFailed);
    // Idle with a queue that is not empty: the manager has stopped by itself and does not retry in
    // a loop.
    ASSERT_TRUE(waitUntil([&] { return manager().state.value() == Manager::State::idle; }));
    EXPECT_EQ(storedQueue(), QStringList({ QStringLiteral("unreachable"), QStringLiteral("waiting") }));
    EXPECT_FALSE(recorder->ended(QStringLiteral("waiting")));
}

// Download and preparation fail separately: the video arrives here, but the detector cannot be
// loaded. A companion that is already prepared must still finish after it.
TEST_F(DownloadQueueTest, AFaceModelThatDoesNotLoadFailsThatPreparationAndTheQueueGoesOn)
{
    // A readable file with the wrong content, so the check covers loading the model and not just
    // finding it.
    QFile broken(path("broken.onnx"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a model");
    broken.close();
    auto settings = configuration(m_defaults.get());
    settings.faceDetectionModelPath = path("broken.onnx");
    auto withBrokenModel = Manager::create(settings);
    // Owns nothing: the deleter stops the manager and lets the loop run for 50 ms, while the
    // shared pointer above keeps the object alive. Being declared later, it runs first, also after
    // a failed assertion.
    const std::unique_ptr<Manager, void (*)(Manager*)> stopAtEnd(withBrokenModel.get(), [](Manager* manager) {
        manager->reset();
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
    });
    withBrokenModel->addListener(recorder);
    auto first = companion("first");
    auto ready = makeCompanion("ready");
    ready->cache = writeFinishedCache(QStringLiteral("ready"));
    withBrokenModel->enqueue(first, false);
    withBrokenModel->enqueue(ready, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("ready"); }, std::chrono::seconds(120)));
    EXPECT_EQ(recorder->last("first").stage, Stage::mentorProcessingFailed);
    EXPECT_FALSE(recorder->last("first").cancelled);
    EXPECT_EQ(recorder->last("ready").stage, Stage::mentorProcessingFinished);
    // Passes with no cache or with one that is not valid; the null check has to come first.
    EXPECT_FALSE(first->cache && first->cache->isValid());
}

// Runs the queue in a second process twice over the same defaults file. The first start must
// report both failures and finish the third companion; the second must find an empty queue and
// print nothing.
TEST_F(DownloadQueueTest, ACompanionThatAlwaysFailsNoLongerHoldsTheSavedQueueAcrossStarts)
{
    // Saved by an earlier run: a companion whose video is gone, one whose id names no folder,
    // then one that works.
    MentorInfoList saved { makeCompanion("gone"), makeCompanion("../x"), makeCompanion("works") };
    {
        // The inner scope ends this object before another process opens the same file.
        platform::UserDefaults defaults(path("runner.json"));
        defaults.set(QLatin1String(Manager::queueKey), platform::json::dumpBytes(encodeMentorList(saved)));
    }
    // The failing status is part of this companion's own URL; the other two use the common one.
    QUrl gone = catalogPeer().url(QStringLiteral("/videos/face.mp4"));
    gone.setQuery(QStringLiteral("status=404"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    // No ids follow the options, so the runner can only work on the saved queue. It cuts
    // gone=URL?status=404 at the first equals sign, index 4, which leaves the one in the query
    // inside the URL.
    const QStringList arguments { path("runner.json"), catalogPeer().url(QStringLiteral("/videos/face.mp4")).toString(),
        QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx"),
        QStringLiteral("--video=gone=") + gone.toString() };

    // Runs the program to its end and returns its output lines, each an event name and a companion
    // id. Errors go to the test's own stderr, so they do not mix with the events.
    const auto start = [&] {
        QProcess runner;
        runner.setProcessEnvironment(environment);
        runner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        runner.start(QStringLiteral(DOWNLOAD_QUEUE_RUNNER), arguments);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // has to return its lines.
        EXPECT_TRUE(runner.waitForFinished(60000)) << "the queue did not run to its end";
        EXPECT_EQ(runner.exitCode(), 0);
        return QString::fromUtf8(runner.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    const QStringList first = start();
    EXPECT_TRUE(first.contains("mentorProcessingFailed gone")) << first.join('\n').toStdString();
    EXPECT_TRUE(first.contains("mentorProcessingFailed ../x")) << first.join('\n').toStdString();
    EXPECT_TRUE(first.contains("mentorProcessingFinished works")) << first.join('\n').toStdString();
    // Read from the file after the runner has exited. value() throws if the key is gone, so the
    // queue must have been stored as an empty list.
    platform::UserDefaults after(path("runner.json"));
    EXPECT_TRUE(decodeMentorList(platform::json::parse(after.data(QLatin1String(Manager::queueKey)).value())).empty());

    // The next start has nothing left to do.
    EXPECT_TRUE(start().isEmpty());
}

// The bound is changed while one manager stays in use, so the test also shows that it is read for
// each download and not kept from the start.
TEST_F(DownloadQueueTest, TheVideoSizeBoundIsASetting)
{
    // The face clip is some tens of kilobytes: a bound below it fails the companion.
    m_defaults->set(QLatin1String(Manager::maximumVideoBytesKey), qint64(faceClip().size() / 2));
    auto bounded = companion("bounded");
    manager().enqueue(bounded, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("bounded"); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->last("bounded").stage, Stage::mentorProcessingFailed);
    // The message must contain the bound itself. Integer division matches the setting above: 30001
    // bytes give 15000 in both.
    EXPECT_TRUE(recorder->last("bounded").error.contains(QString::number(faceClip().size() / 2)))
        << recorder->last("bounded").error.toStdString();
    EXPECT_FALSE(bounded->downloadedVideoURL());

    // A value that is not a positive integer reads as the default (2 GiB).
    for (const QVariant& value : { QVariant(QStringLiteral("1000")), QVariant(qint64(0)) }) {
        // The text 1000 would be too small for the clip if it were converted, and 0 would refuse
        // any body, so a finished download proves the fallback to the default.
        recorder->events.clear();
        m_defaults->set(QLatin1String(Manager::maximumVideoBytesKey), value);
        // The value becomes part of the id, so the second companion cannot reuse the first one's
        // stored video.
        auto fits = companion(QStringLiteral("fits") + value.toString());
        manager().enqueue(fits, false);
        ASSERT_TRUE(waitUntil([&] { return recorder->ended(fits->id()); }, std::chrono::seconds(120)));
        // Third place, behind start and progress, which also rules out a video taken from disk.
        EXPECT_EQ(recorder->stages()[2], "mentorDownloadFinished") << value.toString().toStdString();
    }
}

// Walks one queue through repeated enqueueing, a priority request during a transfer, and
// cancelling. The manager's state must change within each call, while the event for the stopped
// task arrives later and has to be waited for.
TEST_F(DownloadQueueTest, PriorityPreemptsAndCancelStopsTheTransferWithoutKeepingPartialFiles)
{
    // Three chunks 1.5 s apart: slow enough to act in the middle of a download.
    auto slow = companion("slow", QStringLiteral("delay=1500"));
    auto second = companion("second", QStringLiteral("delay=1500"));
    // Already prepared, so it ends quickly and the pre-empted companion gets its turn again.
    auto urgent = makeCompanion("urgent");
    urgent->cache = writeFinishedCache(QStringLiteral("urgent"));
    manager().enqueue(slow, false);
    manager().enqueue(second, false);
    // The saved list includes the companion in progress, so a restart would not lose it.
    EXPECT_EQ(storedQueue(), (QStringList { "slow", "second" }));

    // Unchanged: the companion in progress, with or without priority, and one already queued.
    manager().enqueue(makeCompanion("slow"), true);
    manager().enqueue(makeCompanion("second"), false);
    // Compares pointers: the object first enqueued stays in progress, and the new record with the
    // same id is dropped.
    EXPECT_EQ(manager().processingMentor.value(), slow);
    EXPECT_EQ(queued(), QStringList { "second" });

    // Only slow has been started so far, so any progress event is its own and its transfer is
    // under way.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(recorder->events.begin(), recorder->events.end(),
            [](const Event& e) { return e.stage == Stage::mentorDownloadProgress; });
    }));
    manager().enqueue(urgent, true);
    // Read straight after the call: the switch does not wait for the stopped transfer to unwind.
    EXPECT_EQ(manager().processingMentor.value(), urgent);
    EXPECT_EQ(queued(), (QStringList { "slow", "second" })) << "the pre-empted companion runs next";
    ASSERT_TRUE(
        waitUntil([&] { return recorder->ended("slow") && recorder->ended("urgent"); }, std::chrono::seconds(60)));
    // An iterator into the recorder's vector, which a new event could reallocate; no event loop
    // turn comes before its last use.
    const auto slowEnd = std::find_if(recorder->events.begin(), recorder->events.end(),
        [](const Event& e) { return e.mentor == "slow" && e.stage == Stage::mentorProcessingFailed; });
    ASSERT_NE(slowEnd, recorder->events.end());
    // Pre-emption is reported as a failure too, and only this flag tells it from a real one.
    EXPECT_TRUE(slowEnd->cancelled);
    EXPECT_FALSE(slow->downloadedVideoURL());

    // "slow" starts again after "urgent"; cancelling it moves on to "second".
    ASSERT_TRUE(waitUntil([&] { return manager().processingMentor.value() == slow; }));
    // The count includes the entries for the folder itself and its parent, so more than 2 means
    // that a partial file exists and the cancel hits a running transfer.
    ASSERT_TRUE(waitUntil([&] { return QDir(downloadsFolder()).count() > 2; }));
    // The pre-emption already recorded an end for slow, which would satisfy the wait below.
    recorder->events.clear();
    manager().cancelDownload(slow);
    // The next companion starts inside cancelDownload(), before the cancelled one has reported its
    // end.
    EXPECT_EQ(manager().processingMentor.value(), second);
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_EQ(storedQueue(), QStringList { "second" });
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("slow"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(recorder->last("slow").cancelled);
    EXPECT_FALSE(slow->downloadedVideoURL());

    // Cancelling a companion that is neither queued nor in progress changes nothing.
    manager().cancelDownload(makeCompanion("stranger"));
    // An unknown id must not disturb the transfer in progress.
    EXPECT_EQ(manager().processingMentor.value(), second);
    manager().cancelDownload(second);
    // Idle is set at once, though the transfer may still be winding down; hence the wait for the
    // folder to empty.
    EXPECT_EQ(manager().state.value(), Manager::State::idle);
    EXPECT_TRUE(storedQueue().isEmpty());
    // The transfers stop with their consumer: no temporary file stays behind.
    EXPECT_TRUE(waitUntil([&] { return QDir(downloadsFolder()).isEmpty(); }));
}

// Covers restoring a saved queue, starting it by hand, and the rules for listeners: one added
// twice hears events once, and one that its owner released is not kept alive.
TEST_F(DownloadQueueTest, QueueIsRestoredInOrderAndListenersAreHeldWeakly)
{
    // Only the ids matter here; the manager will decode records of its own from the stored bytes.
    MentorInfoList saved { makeCompanion("one"), makeCompanion("two"), makeCompanion("three") };
    m_defaults->set(QLatin1String(Manager::queueKey), platform::json::dumpBytes(encodeMentorList(saved)));
    // The first call that creates the manager, which is why the queue was stored before it.
    EXPECT_EQ(queued(), (QStringList { "one", "two", "three" }));
    EXPECT_EQ(manager().state.value(), Manager::State::idle) << "a restored queue waits for the start";

    auto twice = std::make_shared<Recorder>();
    auto released = std::make_shared<Recorder>();
    manager().addListener(twice);
    manager().addListener(twice);
    manager().addListener(released);
    // Taken before the last owner lets go, so that expiry can be checked after the run.
    std::weak_ptr<Recorder> releasedWeak = released;
    released.reset();
    for (const auto& mentor : saved)
        mentor->cache = writeFinishedCache(mentor->id());
    // The restored records are separate objects: give them the caches through the queue's own.
    for (const auto& mentor : manager().queue())
        mentor->cache = writeFinishedCache(mentor->id());
    // A restored queue does not start by itself; this call begins with its first entry.
    manager().startNextDownload();
    // The list is still complete after the start, so being killed at this point would not lose the
    // first companion.
    EXPECT_EQ(storedQueue(), (QStringList { "one", "two", "three" })) << "the companion about to start is kept";
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("three"); }, std::chrono::seconds(60)));
    // Both recorders were added before the start, so equal sizes mean the second registration had
    // no effect.
    EXPECT_EQ(twice->events.size(), recorder->events.size()) << "a listener added twice hears each event once";
    EXPECT_TRUE(releasedWeak.expired());
    QStringList order;
    for (const auto& event : recorder->events) {
        if (event.stage == Stage::mentorProcessingFinished)
            order << event.mentor;
    }
    EXPECT_EQ(order, (QStringList { "one", "two", "three" }));

    // The first value cannot be parsed at all; the second is valid JSON, but its record lacks the
    // required fields. Both must give an empty queue and not an exception.
    for (const QByteArray& bad : { QByteArray("not json"), QByteArray(R"([{"details":{}}])") }) {
        platform::UserDefaults other(path("other.json"));
        other.set(QLatin1String(Manager::queueKey), bad);
        // Declared after the defaults it points to, so each pass destroys the manager first.
        auto fresh = Manager::create(configuration(&other));
        EXPECT_TRUE(fresh->queue().empty()) << bad.constData();
    }
}

// Kills the runner while it downloads, inspects what it left on disk, then starts it again without
// ids. The interrupted companion must come from the saved queue and be downloaded whole.
TEST_F(DownloadQueueTest, KilledMidDownloadTheNextStartResumesAndNeverTakesThePartialVideo)
{
    const QString video = catalogPeer().url(QStringLiteral("/videos/face.mp4")).toString();
    // The delay is set on the peer's file and not in the URL's query, so it can be lifted for the
    // second run while the URL stays the same.
    peerPost(QStringLiteral("/__catalog/delay/face.mp4"), "3000");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The runner and this test share one cache location, which lets downloadsFolder() and the
    // record below find the runner's files.
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    environment.insert(QStringLiteral("TMPDIR"), path("tmp"));
    const QStringList arguments { path("runner.json"), video,
        QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx") };

    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The ids are passed to this run only; the second has to find them in the defaults file.
    first.start(QStringLiteral(DOWNLOAD_QUEUE_RUNNER), arguments + QStringList { "killed", "later" });
    ASSERT_TRUE(first.waitForStarted());
    QByteArray output;
    // Output is collected across reads, since a line can arrive in pieces. The progress line shows
    // that the transfer has begun, and the delay leaves time to kill it.
    ASSERT_TRUE(waitUntil(
        [&] {
            first.waitForReadyRead(50);
            output += first.readAllStandardOutput();
            return output.contains("mentorDownloadProgress killed");
        },
        std::chrono::seconds(30)))
        << output.constData();
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished());
    // A run that had ended by itself would report a normal exit, and the rest of the test would
    // prove nothing.
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);

    // What the killed run left: the queue with the interrupted companion first, a partial
    // download in the downloads' folder, and no video in the companion's folder.
    platform::UserDefaults saved(path("runner.json"));
    const auto queue = decodeMentorList(platform::json::parse(saved.data(QLatin1String(Manager::queueKey)).value()));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]->id(), "killed");
    EXPECT_EQ(queue[1]->id(), "later");
    // Filled by hand with the common video URL, so the record can name its file location without a
    // backend refresh.
    auto killed = makeCompanion("killed");
    killed->modelParameters = MentorModelParameters {};
    killed->modelParameters->videos = { MentorModelParameters::Video {} };
    killed->modelParameters->videos[0].originalVideoURL = QUrl(video);
    EXPECT_FALSE(killed->downloadedVideoURL());
    // A download in progress has the final video's file name but lies in the downloads folder,
    // apart from the companion's own.
    const QFileInfo partial(downloadsFolder() + QLatin1Char('/') + QFileInfo(killed->videoFileLocation()).fileName());
    ASSERT_TRUE(partial.exists());
    // Smaller than the clip, so the kill did come in the middle of the transfer.
    EXPECT_LT(partial.size(), faceClip().size());

    // The next start resumes at the interrupted companion and downloads its video whole.
    peerPost(QStringLiteral("/__catalog/delay/face.mp4"), "0");
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(DOWNLOAD_QUEUE_RUNNER), arguments);
    // Covers two full preparations, so the limit is longer than that of the first run.
    ASSERT_TRUE(second.waitForFinished(120000));
    const QByteArray log = second.readAllStandardOutput();
    EXPECT_EQ(second.exitCode(), 0) << log.constData();
    const QList<QByteArray> lines = log.split('\n');
    ASSERT_FALSE(lines.isEmpty());
    // The interrupted companion is first again, ahead of later.
    EXPECT_EQ(lines.first(), "mentorDownloadWillStart killed");
    EXPECT_TRUE(log.contains("mentorDownloadProgress killed")) << "the partial file is not taken as the video";
    EXPECT_TRUE(log.contains("mentorProcessingFinished killed"));
    EXPECT_TRUE(log.contains("mentorProcessingFinished later"));
    QFile downloaded(killed->videoFileLocation());
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    // Compares all bytes: a file continued wrongly or cut short would differ from the clip.
    EXPECT_EQ(downloaded.readAll(), faceClip());
    // Asks the file system by path, because the QFileInfo made before the second run may still
    // hold its old answer.
    EXPECT_FALSE(QFile::exists(partial.filePath()));
}

// Serves the clip over TLS from a peer with its own authority. A manager without that authority
// must fail and keep no file, and one configured with it must store the clip.
TEST_F(DownloadQueueTest, HttpsVideosAreTrustedOnlyWithTheConfiguredAuthority)
{
    testing_support::Peer secure(testing_support::Peer::peersDirectory() + QStringLiteral("/backend/server.py"),
        { QStringLiteral("--tls-dir"), path("tls") });
    // The authority file is opened only once the peer is known to run, as the peer was given that
    // folder for its TLS files.
    ASSERT_TRUE(secure.isRunning());
    QFile authority(path("tls/ca.pem"));
    ASSERT_TRUE(authority.open(QIODevice::ReadOnly));
    // Works on a copy, so the first manager, made without a TLS setting, does not see the added
    // authority.
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromData(authority.readAll()));
    {
        QNetworkAccessManager network;
        QNetworkRequest upload(secure.url(QStringLiteral("/__catalog/video/face.mp4"), QStringLiteral("https")));
        upload.setSslConfiguration(tls);
        // The reply is a child of the client; declared after it, it is deleted first and not
        // twice. The upload goes to this peer because setVideo() served the clip from another one.
        std::unique_ptr<QNetworkReply> reply(network.post(upload, faceClip()));
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        ASSERT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    }
    backend.videos["secure"] = secure.url(QStringLiteral("/videos/face.mp4"), QStringLiteral("https"));

    auto untrusting = makeCompanion("secure");
    manager().enqueue(untrusting, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("secure"); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->stages().back(), "mentorProcessingFailed");
    // A refused certificate is reported as an ordinary failure, not as a cancellation.
    EXPECT_FALSE(recorder->events.back().cancelled);
    EXPECT_FALSE(untrusting->downloadedVideoURL());

    // The second run has the same id, so the earlier failure must go before ended() is asked
    // again.
    recorder->events.clear();
    // A client of its own: connections made without the authority are not reused.
    QNetworkAccessManager network;
    auto settings = configuration(m_defaults.get(), tls);
    // Passed as a plain pointer, so the client is declared before the manager and outlives it.
    settings.network = &network;
    auto trusting = Manager::create(settings);
    // However the test ends, the task stops before the client and the backend go away.
    const std::unique_ptr<Manager, void (*)(Manager*)> stopAtEnd(trusting.get(), [](Manager* manager) {
        manager->reset();
        // Keeps the loop running for 50 ms so that the stopped task ends before the objects above
        // it are destroyed.
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
    });
    trusting->addListener(recorder);
    // This manager restores from the same defaults, so an empty queue means the refused companion
    // was also removed from the saved list.
    EXPECT_TRUE(trusting->queue().empty()) << "the failed companion left the queue";
    trusting->enqueue(makeCompanion("secure"), false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("secure"); }, std::chrono::seconds(120)));
    const auto stages = recorder->stages();
    ASSERT_GE(stages.size(), 3u);
    // Progress directly after the start rules out a video left on disk by the first attempt.
    EXPECT_EQ(stages[1], "mentorDownloadProgress");
    EXPECT_EQ(stages.back(), "mentorProcessingFinished") << recorder->events.back().error.toStdString();
    // Both records have the same id and URL, so the first one's location is where the second run
    // stored the clip.
    QFile video(untrusting->videoFileLocation());
    ASSERT_TRUE(video.open(QIODevice::ReadOnly));
    EXPECT_EQ(video.readAll(), faceClip());
}

} // namespace
} // namespace kalvo
