// The download queue's order: priorities and cancellation, and the queue kept across starts,
// crashes and kills.
#include "DownloadQueueFixture.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace kalvo {
namespace {

using namespace catalog_test;

// Runs the queue twice in a separate process over one settings file. A failed companion must leave
// the saved list just as a finished one does, so the first run ends with an empty list and the
// second prints nothing.
TEST_F(DownloadQueueTest, ACompanionThatAlwaysFailsNoLongerHoldsTheSavedQueueAcrossStarts)
{
    // Saved by an earlier run: a companion whose video is gone, one whose id names no folder,
    // then one that works.
    MentorInfoList saved { makeCompanion("gone"), makeCompanion("../x"), makeCompanion("works") };
    {
        // Kept in its own scope, so that this object is gone before the runner opens the same
        // file.
        platform::UserDefaults defaults(path("runner.json"));
        defaults.set(QLatin1String(Manager::queueKey), platform::json::dumpBytes(encodeMentorList(saved)));
    }
    QUrl gone = catalogPeer().url(QStringLiteral("/videos/face.mp4"));
    gone.setQuery(QStringLiteral("status=404"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    // Both runs get the same arguments: the settings file, the clip's URL, the model and a
    // separate URL for "gone" that asks the peer for a 404.
    const QStringList arguments { path("runner.json"), catalogPeer().url(QStringLiteral("/videos/face.mp4")).toString(),
        QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx"),
        QStringLiteral("--video=gone=") + gone.toString() };

    // Waits up to 60 s for one run and returns its output lines. Blank ones are dropped, so a run
    // that prints nothing gives an empty list.
    const auto start = [&] {
        QProcess runner;
        runner.setProcessEnvironment(environment);
        // Error output passes through to the test's own, which keeps it out of the lines returned
        // below.
        runner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        runner.start(QStringLiteral(DOWNLOAD_QUEUE_RUNNER), arguments);
        EXPECT_TRUE(runner.waitForFinished(60000)) << "the queue did not run to its end";
        EXPECT_EQ(runner.exitCode(), 0);
        return QString::fromUtf8(runner.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    const QStringList first = start();
    EXPECT_TRUE(first.contains("mentorProcessingFailed gone")) << first.join('\n').toStdString();
    EXPECT_TRUE(first.contains("mentorProcessingFailed ../x")) << first.join('\n').toStdString();
    EXPECT_TRUE(first.contains("mentorProcessingFinished works")) << first.join('\n').toStdString();
    // Opened after the run has ended, to read what the runner wrote. The key must still be there
    // and decode to an empty list.
    platform::UserDefaults after(path("runner.json"));
    EXPECT_TRUE(decodeMentorList(platform::json::parse(after.data(QLatin1String(Manager::queueKey)).value())).empty());

    // The next start has nothing left to do.
    EXPECT_TRUE(start().isEmpty());
}

// Takes one queue through a whole sequence: "slow" is running, "urgent" pushes it back, "slow"
// starts again, and then "slow" and "second" are cancelled in turn until the queue is idle.
TEST_F(DownloadQueueTest, PriorityPreemptsAndCancelStopsTheTransferWithoutKeepingPartialFiles)
{
    // Three chunks 1.5 s apart: slow enough to act in the middle of a download.
    auto slow = companion("slow", QStringLiteral("delay=1500"));
    auto second = companion("second", QStringLiteral("delay=1500"));
    auto urgent = makeCompanion("urgent");
    // Given a finished cache, so that it can end without a video from the peer.
    urgent->cache = writeFinishedCache(QStringLiteral("urgent"));
    manager().enqueue(slow, false);
    manager().enqueue(second, false);
    // The first enqueue starts its companion without a call of startNextDownload. The saved list
    // keeps that one as well as the waiting one.
    EXPECT_EQ(storedQueue(), (QStringList { "slow", "second" }));

    // Unchanged: the companion in progress, with or without priority, and one already queued.
    manager().enqueue(makeCompanion("slow"), true);
    // This call and the one before it pass new records with known ids, so the queue has to match
    // by id and not by object.
    manager().enqueue(makeCompanion("second"), false);
    EXPECT_EQ(manager().processingMentor.value(), slow);
    EXPECT_EQ(queued(), QStringList { "second" });

    // Only "slow" is running, so a progress event means that its transfer is under way when
    // "urgent" arrives.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(recorder->events.begin(), recorder->events.end(),
            [](const Event& e) { return e.stage == Stage::mentorDownloadProgress; });
    }));
    manager().enqueue(urgent, true);
    // Checked without waiting: the switch happens inside enqueue, while the end of the stopped
    // task is waited for below.
    EXPECT_EQ(manager().processingMentor.value(), urgent);
    EXPECT_EQ(queued(), (QStringList { "slow", "second" })) << "the pre-empted companion runs next";
    ASSERT_TRUE(
        waitUntil([&] { return recorder->ended("slow") && recorder->ended("urgent"); }, std::chrono::seconds(60)));
    // Searched from the front and not with last(), because "slow" may have started again by now
    // and added newer events.
    const auto slowEnd = std::find_if(recorder->events.begin(), recorder->events.end(),
        [](const Event& e) { return e.mentor == "slow" && e.stage == Stage::mentorProcessingFailed; });
    ASSERT_NE(slowEnd, recorder->events.end());
    EXPECT_TRUE(slowEnd->cancelled);
    EXPECT_FALSE(slow->downloadedVideoURL());

    // "slow" starts again after "urgent"; cancelling it moves on to "second".
    ASSERT_TRUE(waitUntil([&] { return manager().processingMentor.value() == slow; }));
    // QDir::count() includes "." and "..", so more than 2 means that the transfer's temporary file
    // exists. isEmpty(), used at the end, leaves those two out.
    ASSERT_TRUE(waitUntil([&] { return QDir(downloadsFolder()).count() > 2; }));
    // Cleared so that the earlier pre-emption of "slow" cannot satisfy the wait for its
    // cancellation.
    recorder->events.clear();
    manager().cancelDownload(slow);
    EXPECT_EQ(manager().processingMentor.value(), second);
    // "second" has moved from waiting to running, so the live queue is empty while the saved list
    // still names it.
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_EQ(storedQueue(), QStringList { "second" });
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("slow"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(recorder->last("slow").cancelled);
    EXPECT_FALSE(slow->downloadedVideoURL());

    // Cancelling a companion that is neither queued nor in progress changes nothing.
    manager().cancelDownload(makeCompanion("stranger"));
    EXPECT_EQ(manager().processingMentor.value(), second);
    manager().cancelDownload(second);
    // No companion is waiting, so cancelling the current one leaves the queue idle and the saved
    // list empty by the time the call returns.
    EXPECT_EQ(manager().state.value(), Manager::State::idle);
    EXPECT_TRUE(storedQueue().isEmpty());
    // The transfers stop with their consumer: no temporary file stays behind.
    EXPECT_TRUE(waitUntil([&] { return QDir(downloadsFolder()).isEmpty(); }));
}

TEST_F(DownloadQueueTest, QueueIsRestoredInOrderAndListenersAreHeldWeakly)
{
    MentorInfoList saved { makeCompanion("one"), makeCompanion("two"), makeCompanion("three") };
    // Has to come before queued(), whose first call of manager() creates the queue and restores
    // this list.
    m_defaults->set(QLatin1String(Manager::queueKey), platform::json::dumpBytes(encodeMentorList(saved)));
    EXPECT_EQ(queued(), (QStringList { "one", "two", "three" }));
    EXPECT_EQ(manager().state.value(), Manager::State::idle) << "a restored queue waits for the start";

    auto twice = std::make_shared<Recorder>();
    auto released = std::make_shared<Recorder>();
    manager().addListener(twice);
    manager().addListener(twice);
    manager().addListener(released);
    std::weak_ptr<Recorder> releasedWeak = released;
    // Drops the last strong reference outside the queue; if the queue held one of its own,
    // releasedWeak would not expire.
    released.reset();
    for (const auto& mentor : saved)
        mentor->cache = writeFinishedCache(mentor->id());
    // The restored records are separate objects: give them the caches through the queue's own.
    for (const auto& mentor : manager().queue())
        mentor->cache = writeFinishedCache(mentor->id());
    manager().startNextDownload();
    // Starting takes nothing off the saved list, so a run broken off at this point would begin
    // with "one" again.
    EXPECT_EQ(storedQueue(), (QStringList { "one", "two", "three" })) << "the companion about to start is kept";
    // "three" is last in the queue, so its end stands for the end of all of them; the order itself
    // is checked below.
    ASSERT_TRUE(waitUntil([&] { return recorder->ended("three"); }, std::chrono::seconds(60)));
    EXPECT_EQ(twice->events.size(), recorder->events.size()) << "a listener added twice hears each event once";
    EXPECT_TRUE(releasedWeak.expired());
    QStringList order;
    for (const auto& event : recorder->events) {
        if (event.stage == Stage::mentorProcessingFinished)
            order << event.mentor;
    }
    EXPECT_EQ(order, (QStringList { "one", "two", "three" }));

    // The first value is not JSON at all, the second is valid JSON whose one record does not
    // decode. Either must give an empty queue and not an exception.
    for (const QByteArray& bad : { QByteArray("not json"), QByteArray(R"([{"details":{}}])") }) {
        // Declared before the queue that points to it, so it is destroyed later.
        platform::UserDefaults other(path("other.json"));
        other.set(QLatin1String(Manager::queueKey), bad);
        auto fresh = Manager::create(configuration(&other));
        EXPECT_TRUE(fresh->queue().empty()) << bad.constData();
    }
}

// Kills one runner in the middle of a transfer and starts another on the same settings and
// folders. The partial file must not pass for the finished video, nor be left over once the whole
// one is in place.
TEST_F(DownloadQueueTest, KilledMidDownloadTheNextStartResumesAndNeverTakesThePartialVideo)
{
    const QString video = catalogPeer().url(QStringLiteral("/videos/face.mp4")).toString();
    // The long delay keeps the transfer open while the test reads the output and kills the runner.
    peerPost(QStringLiteral("/__catalog/delay/face.mp4"), "3000");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The runner and this process must agree on these folders, because downloadsFolder() is used
    // below to find the runner's partial file.
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    environment.insert(QStringLiteral("TMPDIR"), path("tmp"));
    const QStringList arguments { path("runner.json"), video,
        QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx") };

    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Only this run is given ids to queue; the second has just the saved list to go by.
    first.start(QStringLiteral(DOWNLOAD_QUEUE_RUNNER), arguments + QStringList { "killed", "later" });
    ASSERT_TRUE(first.waitForStarted());
    QByteArray output;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Reads in steps of up to 50 ms and gathers the output, because a line can arrive in
            // pieces.
            first.waitForReadyRead(50);
            output += first.readAllStandardOutput();
            return output.contains("mentorDownloadProgress killed");
        },
        std::chrono::seconds(30)))
        << output.constData();
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished());
    // SIGKILL cannot be caught, so the runner had no chance to save or tidy up. What is checked
    // next was written before the kill.
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);

    // What the killed run left: the queue with the interrupted companion first, a partial
    // download in the downloads' folder, and no video in the companion's folder.
    platform::UserDefaults saved(path("runner.json"));
    const auto queue = decodeMentorList(platform::json::parse(saved.data(QLatin1String(Manager::queueKey)).value()));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]->id(), "killed");
    EXPECT_EQ(queue[1]->id(), "later");
    // The runner's record lived in another process, so this one is built by hand with the same id
    // and video URL to ask where the video belongs.
    auto killed = makeCompanion("killed");
    killed->modelParameters = MentorModelParameters {};
    killed->modelParameters->videos = { MentorModelParameters::Video {} };
    killed->modelParameters->videos[0].originalVideoURL = QUrl(video);
    EXPECT_FALSE(killed->downloadedVideoURL());
    // The partial file already bears the video's final name, so its folder, not its name, tells it
    // from a finished one.
    const QFileInfo partial(downloadsFolder() + QLatin1Char('/') + QFileInfo(killed->videoFileLocation()).fileName());
    ASSERT_TRUE(partial.exists());
    // Shows that the kill came before the transfer was complete; with a whole file here the rest
    // would prove nothing about partial ones.
    EXPECT_LT(partial.size(), faceClip().size());

    // The next start resumes at the interrupted companion and downloads its video whole.
    peerPost(QStringLiteral("/__catalog/delay/face.mp4"), "0");
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(DOWNLOAD_QUEUE_RUNNER), arguments);
    // This run has two companions to download and prepare, so it gets a longer limit than the runs
    // in the first test.
    ASSERT_TRUE(second.waitForFinished(120000));
    const QByteArray log = second.readAllStandardOutput();
    EXPECT_EQ(second.exitCode(), 0) << log.constData();
    const QList<QByteArray> lines = log.split('\n');
    ASSERT_FALSE(lines.isEmpty());
    // The saved order decides what runs first, so the interrupted companion comes before "later".
    EXPECT_EQ(lines.first(), "mentorDownloadWillStart killed");
    EXPECT_TRUE(log.contains("mentorDownloadProgress killed")) << "the partial file is not taken as the video";
    EXPECT_TRUE(log.contains("mentorProcessingFinished killed"));
    EXPECT_TRUE(log.contains("mentorProcessingFinished later"));
    QFile downloaded(killed->videoFileLocation());
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    // Comparing every byte also rules out a video made by adding a new transfer to the old partial
    // file.
    EXPECT_EQ(downloaded.readAll(), faceClip());
    EXPECT_FALSE(QFile::exists(partial.filePath()));
}

} // namespace
} // namespace kalvo
