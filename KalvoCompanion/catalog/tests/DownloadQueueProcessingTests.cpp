// A companion's way through the download queue: its video downloaded and its cache prepared,
// and each way that can fail, after which the queue goes on.
#include "DownloadQueueFixture.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace catalog_test;

// One companion goes through the queue four times: from nothing, as a record read back with its
// finished cache, as a fresh record with the video on disk, and with its cache files deleted. Each
// run builds on what the one before left on disk, so the parts cannot be reordered. The events are
// cleared before each later run, since ended() would otherwise be satisfied by the previous end.
TEST_F(DownloadQueueTest, NewCompanionIsDownloadedThenPreparedAndReadyRecordsAreNotFetchedAgain)
{
    auto alpha = companion("alpha");
    manager().enqueue(alpha, false);
    // Read before the event loop turns again, so enqueue() itself must have set the state.
    EXPECT_EQ(manager().state.value(), Manager::State::downloading) << "enqueueing while idle starts at once";
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(120)));

    const std::vector<std::string> head { "mentorDownloadWillStart", "mentorDownloadProgress", "mentorDownloadFinished",
        "mentorCachePreparationWillStart" };
    const auto stages = recorder->stages();
    // At least five stages, the four of head and an end, so that begin() + 4 and back() below stay
    // inside the vector.
    ASSERT_GE(stages.size(), head.size() + 1);
    EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 4), head);
    EXPECT_EQ(stages.back(), "mentorProcessingFinished");
    // Starts after the four head stages and leaves out the last one, checked above: with seven
    // stages it looks at indexes 4 and 5. Previews and progress may come in any order here, since
    // their interleaving is not fixed.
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
    // With the download at 100 units and preparation at 50, overall must be 0.1 + 0.45 = 0.55.
    EXPECT_NEAR(last.overall, 0.1 * last.children[0].second / 100.0 + 0.9 * last.children[1].second / 100.0, 1e-9);
    // With the download's 0.1 complete, this asks for more than 88 of the 100 preparation units at
    // the end.
    EXPECT_GT(last.overall, 0.9);
    double previous = 0;
    for (const auto& event : recorder->events) {
        if (event.stage == Stage::mentorDownloadProgress) {
            // Preparation has added nothing yet, so overall stays within the download's tenth; the
            // 1e-9 allows for rounding.
            EXPECT_LE(event.overall, 0.1 + 1e-9);
            EXPECT_GE(event.fraction, previous);
            previous = event.fraction;
        }
    }

    // An assertion that ends the test, because the lines below dereference the cache.
    ASSERT_TRUE(alpha->cache);
    EXPECT_TRUE(alpha->cache->isValid());
    EXPECT_EQ(alpha->cache->preparationState, AvatarCache::PreparationState::finished);
    // Crops for either lip-sync model: without a fast HD model the player takes the original one.
    for (const char* folder : { "/wav2lip/frames_data.json", "/wav2lip_hd/frames_data.json" })
        EXPECT_TRUE(QFileInfo(alpha->cache->cacheURL + QLatin1String(folder)).isFile()) << folder;
    // One frame usable by both models is enough; frames without a usable crop are allowed.
    EXPECT_TRUE(std::any_of(alpha->cache->framesData.begin(), alpha->cache->framesData.end(),
        [](const auto& frame) { return frame->hasValidWav2LipFrame && frame->hasValidWav2LipHDFrame; }));
    EXPECT_TRUE(alpha->downloadedVideoURL());
    EXPECT_EQ(manager().state.value(), Manager::State::idle);
    EXPECT_FALSE(manager().processingMentor.value());
    EXPECT_TRUE(storedQueue().isEmpty());
    // The same count of 1 is expected after the later runs too, which is how they show that the
    // video was not requested again.
    EXPECT_EQ(videoRequests(), 1);

    // The companion written out after preparation names its cache: read back after a restart,
    // it is ready without the backend or the network.
    const auto reread = backend.reread();
    ASSERT_EQ(reread.size(), 1u);
    ASSERT_TRUE(reread[0]->cache) << backend.written.toStdString();
    EXPECT_EQ(reread[0]->cache->cacheURL, alpha->cache->cacheURL);
    EXPECT_EQ(reread[0]->cache->preparationState, AvatarCache::PreparationState::finished);
    EXPECT_TRUE(reread[0]->cache->isValid());

    recorder->events.clear();
    // Taken before enqueueing and compared afterwards: an equal count means the ready record ended
    // without asking the backend for a refresh.
    const int refreshes = backend.refreshes;
    manager().enqueue(reread[0], false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(60)));
    // The exact list, not only its ends: a ready record goes from start to finish with no download
    // or preparation stage between.
    EXPECT_EQ(recorder->stages(), (std::vector<std::string> { "mentorDownloadWillStart", "mentorProcessingFinished" }));
    EXPECT_TRUE(recorder->events.back().children.empty());
    EXPECT_EQ(backend.refreshes, refreshes);

    // A fresh record of the same companion: the video on disk is taken, not fetched again.
    recorder->events.clear();
    // This record is a new object without the finished cache, so preparation runs again while the
    // download is skipped.
    manager().enqueue(companion("alpha"), false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(120)));
    // Index 1 is the stage right after the start. A fetched video has mentorDownloadProgress
    // there, as in the first run, so this tells the two ways apart.
    EXPECT_EQ(recorder->stages()[1], "mentorDownloadFinished");
    EXPECT_EQ(recorder->stages().back(), "mentorProcessingFinished");
    EXPECT_EQ(videoRequests(), 1) << "a valid video on disk is not fetched again";
    // A reference into the recorder's events, valid only until they are cleared for the next run.
    const Event& fromDisk = recorder->events.back();
    ASSERT_EQ(fromDisk.children.size(), 1u) << "no download share when the video was on disk";
    EXPECT_EQ(fromDisk.children[0].first, "CachingProgress");
    // Preparation is the only child and carries the whole range: 40 completed units give 0.4, not
    // the 0.46 of a run that had downloaded first.
    EXPECT_NEAR(fromDisk.overall, fromDisk.children[0].second / 100.0, 1e-9);

    // A finished cache whose files are gone is built again, from the video on disk.
    recorder->events.clear();
    // Only the files go; the record still holds its cache object with the finished state. The run
    // must therefore look at the disk and not rely on that state.
    ASSERT_TRUE(QDir(alpha->cache->cacheURL).removeRecursively());
    backend.stored.clear();
    manager().enqueue(alpha, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("alpha"); }, std::chrono::seconds(120)));
    EXPECT_EQ(recorder->stages()[1], "mentorDownloadFinished");
    EXPECT_EQ(recorder->stages().back(), "mentorProcessingFinished");
    EXPECT_TRUE(alpha->cache->isValid());
    EXPECT_EQ(videoRequests(), 1);
}

// Each case queues a companion that cannot succeed and behind it one with a finished cache. The
// second needs no video, so its end shows that the queue has passed the first.
TEST_F(DownloadQueueTest, AFailedCompanionIsReportedAndLeftOutAndTheQueueGoesOn)
{
    // The query asks the peer to misbehave for this URL, and the body replaces the served file; a
    // case uses one or the other.
    struct Case {
        const char* name;
        QString query;
        QByteArray body; // in place of the clip when set
    };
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
        // The ids differ per case, broken0 with broken0next, then broken1 with broken1next, so no
        // case finds the files or cache of an earlier one.
        const QString id = QStringLiteral("broken%1").arg(n++);
        if (!c.body.isEmpty())
            setVideo(QStringLiteral("face.mp4"), c.body);
        auto broken = companion(id, c.query);
        auto next = makeCompanion(id + QStringLiteral("next"));
        next->cache = writeFinishedCache(next->id());
        manager().enqueue(broken, false);
        manager().enqueue(next, false);
        // Waits for the second companion: the queue is sequential, so the first one's failure has
        // been recorded by then.
        ASSERT_TRUE(waitUntil([&] { return recorder->ended(next->id()); }, std::chrono::seconds(60)));
        const auto stages = recorder->stages();
        EXPECT_EQ(stages.front(), "mentorDownloadWillStart");
        // Also holds for the body that arrives whole but is no video: it fails before the download
        // is reported as finished.
        EXPECT_EQ(std::count(stages.begin(), stages.end(), "mentorDownloadFinished"), 0);
        const Event failed = recorder->last(id);
        EXPECT_EQ(failed.stage, Stage::mentorProcessingFailed);
        EXPECT_FALSE(failed.cancelled);
        EXPECT_FALSE(failed.error.isEmpty());
        EXPECT_EQ(recorder->last(next->id()).stage, Stage::mentorProcessingFinished) << "the queue went on";
        EXPECT_FALSE(broken->downloadedVideoURL()) << "no partial or bad file is kept as the video";
        EXPECT_TRUE(QDir(downloadsFolder()).isEmpty());
        // The end event and the idle state are separate signals, so the state is waited for before
        // the queue is read.
        ASSERT_TRUE(waitUntil([&] { return manager().state.value() == Manager::State::idle; }));
        EXPECT_TRUE(queued().isEmpty());
        EXPECT_TRUE(storedQueue().isEmpty());
        // The peer's file is shared by the cases, so a replaced body has to be put back.
        setVideo(QStringLiteral("face.mp4"), faceClip());
    }

    // A failed refresh ends the task the same way.
    recorder->events.clear();
    // The video of this companion is reachable, so only the refresh can fail it, and its text must
    // arrive unchanged as the event's error.
    backend.refreshFailures["offline"] = "backend unreachable";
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

TEST_F(DownloadQueueTest, WithoutAConnectionTheQueueKeepsEveryCompanionAndWaits)
{
    // Listening and closing again yields a port number where nothing answers, so the connection is
    // refused at once instead of timing out.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    backend.videos[QStringLiteral("unreachable")]
        = QUrl(QStringLiteral("http://127.0.0.1:%1/videos/face.mp4").arg(port));
    auto unreachable = makeCompanion(QStringLiteral("unreachable"));
    // This one has a reachable video: had the queue gone on, it would have been processed, and the
    // last check would see its end.
    auto next = companion(QStringLiteral("waiting"));
    manager().enqueue(unreachable, false);
    manager().enqueue(next, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended(QStringLiteral("unreachable")); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->last(QStringLiteral("unreachable")).stage, Stage::mentorProcessingFailed);
    ASSERT_TRUE(waitUntil([&] { return manager().state.value() == Manager::State::idle; }));
    // Unlike the failures above, this one leaves the companion in the saved queue, still ahead of
    // the other.
    EXPECT_EQ(storedQueue(), QStringList({ QStringLiteral("unreachable"), QStringLiteral("waiting") }));
    EXPECT_FALSE(recorder->ended(QStringLiteral("waiting")));
}

TEST_F(DownloadQueueTest, AFaceModelThatDoesNotLoadFailsThatPreparationAndTheQueueGoesOn)
{
    // The file exists and can be read, so the failure comes from its content and not from a
    // missing path.
    QFile broken(path("broken.onnx"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a model");
    broken.close();
    auto settings = configuration(m_defaults.get());
    settings.faceDetectionModelPath = path("broken.onnx");
    auto withBrokenModel = Manager::create(settings);
    // Declared after the manager and so destroyed before it, also when an assertion leaves the
    // test early.
    const StopAtEnd stopAtEnd(withBrokenModel);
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
    // Either outcome is accepted, no cache at all or one that is not valid; the first operand
    // guards the dereference.
    EXPECT_FALSE(first->cache && first->cache->isValid());
}

TEST_F(DownloadQueueTest, TheVideoSizeBoundIsASetting)
{
    // The face clip is some tens of kilobytes: a bound below it fails the companion.
    m_defaults->set(QLatin1String(Manager::maximumVideoBytesKey), qint64(faceClip().size() / 2));
    auto bounded = companion("bounded");
    manager().enqueue(bounded, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("bounded"); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->last("bounded").stage, Stage::mentorProcessingFailed);
    // The error has to name the bound in bytes. Both places use the same integer division: a clip
    // of 40001 bytes gives 20000 in the setting and in the text.
    EXPECT_TRUE(recorder->last("bounded").error.contains(QString::number(faceClip().size() / 2)))
        << recorder->last("bounded").error.toStdString();
    EXPECT_FALSE(bounded->downloadedVideoURL());

    // A value that is not a positive integer reads as the default (2 GiB).
    for (const QVariant& value : { QVariant(QStringLiteral("1000")), QVariant(qint64(0)) }) {
        // Both values would fail the clip if taken as a bound: 1000 is below its size, though
        // given as text, and 0 admits nothing. The same manager is used throughout, so the setting
        // must be read again for each download.
        recorder->events.clear();
        m_defaults->set(QLatin1String(Manager::maximumVideoBytesKey), value);
        // Gives the ids fits1000 and fits0, so the second value does not meet the first one's
        // video on disk.
        auto fits = companion(QStringLiteral("fits") + value.toString());
        manager().enqueue(fits, false);
        ASSERT_TRUE(waitUntil([&] { return recorder->ended(fits->id()); }, std::chrono::seconds(120)));
        // Index 2, after the start and the progress: the bytes came over the network and passed
        // the bound.
        EXPECT_EQ(recorder->stages()[2], "mentorDownloadFinished") << value.toString().toStdString();
    }
}

// The same URL is tried twice, first by a manager without the peer's authority and then by one
// configured with it, so the authority is what decides between failure and success.
TEST_F(DownloadQueueTest, HttpsVideosAreTrustedOnlyWithTheConfiguredAuthority)
{
    testing_support::Peer secure(testing_support::Peer::peersDirectory() + QStringLiteral("/backend/server.py"),
        { QStringLiteral("--tls-dir"), path("tls") });
    ASSERT_TRUE(secure.isRunning());
    QFile authority(path("tls/ca.pem"));
    ASSERT_TRUE(authority.open(QIODevice::ReadOnly));
    // A copy of the default configuration: adding the authority here does not change what the
    // first manager uses.
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromData(authority.readAll()));
    {
        QNetworkAccessManager network;
        QNetworkRequest upload(secure.url(QStringLiteral("/__catalog/video/face.mp4"), QStringLiteral("https")));
        upload.setSslConfiguration(tls);
        // Declared after the client, so the reply is deleted first; the client would otherwise
        // delete it as its child, and the pointer would delete it again.
        std::unique_ptr<QNetworkReply> reply(network.post(upload, faceClip()));
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        ASSERT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    }
    backend.videos["secure"] = secure.url(QStringLiteral("/videos/face.mp4"), QStringLiteral("https"));

    auto untrusting = makeCompanion("secure");
    manager().enqueue(untrusting, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("secure"); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->stages().back(), "mentorProcessingFailed");
    EXPECT_FALSE(recorder->events.back().cancelled);
    EXPECT_FALSE(untrusting->downloadedVideoURL());

    // Both runs use the id secure, so the old failure would end the next wait at once.
    recorder->events.clear();
    // A client of its own: connections made without the authority are not reused.
    QNetworkAccessManager network;
    auto settings = configuration(m_defaults.get(), tls);
    // The manager gets a plain pointer; the client is declared earlier and therefore outlives it.
    settings.network = &network;
    auto trusting = Manager::create(settings);
    // However the test ends, the task stops before the client and the backend go away.
    const StopAtEnd stopAtEnd(trusting);
    trusting->addListener(recorder);
    EXPECT_TRUE(trusting->queue().empty()) << "the failed companion left the queue";
    trusting->enqueue(makeCompanion("secure"), false);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("secure"); }, std::chrono::seconds(120)));
    const auto stages = recorder->stages();
    ASSERT_GE(stages.size(), 3u);
    // A progress stage shows that the bytes came over the network and not from a file left by the
    // refused attempt.
    EXPECT_EQ(stages[1], "mentorDownloadProgress");
    EXPECT_EQ(stages.back(), "mentorProcessingFinished") << recorder->events.back().error.toStdString();
    // The location is asked of the first record: having the same id and video URL, it names the
    // file that the second run stored.
    QFile video(untrusting->videoFileLocation());
    ASSERT_TRUE(video.open(QIODevice::ReadOnly));
    EXPECT_EQ(video.readAll(), faceClip());
}

} // namespace
} // namespace kalvo
