// Lip-synced frames made side by side on lanes: shown strictly in the order of their ticks, each
// on its own tick or not at all, a run's first frame alone on the full session, and nothing of an
// answer shown once it was stopped while the lanes were busy.
#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/DecodedFrame.h"
#include "KalvoCompanion/avatar/LipSyncLanes.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace kalvo;
using testing_support::AvatarPlayerTest;
using testing_support::expectSpeakingFrom;
using Kind = PlayerPresentation::Kind;

namespace {

// A job of generation 1 for the cache's second frame (`url`) at `position`, due `due` from now.
LipSyncJob secondFrameJob(const std::shared_ptr<LipSyncMaterial>& lipSync, const QString& url,
    platform::TickClock& clock, int64_t position, std::chrono::milliseconds due)
{
    LipSyncJob job;
    job.generation = 1;
    job.samplePosition = position;
    job.frameIndex = 1;
    job.crop = 1;
    job.frameURL = url;
    job.faceRect = lipSync->crops[1];
    job.audio = testing_support::speechSamples(4800);
    job.material = lipSync;
    job.queued = clock.now();
    job.deadline = clock.now() + due;
    job.expires = job.deadline;
    return job;
}

// Threads of this process by name.
int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        count += std::getline(comm, line) && line == name;
    }
    return count;
}

} // namespace

// Given its lip-sync, a player has its lanes' threads take every step of a frame but the model
// before an answer comes: the first frames do not wait for threads to start or for memory and
// libraries to be used a first time.
TEST_F(AvatarPlayerTest, APlayerGivenItsLipSyncStartsItsLanesBeforeTheFirstAnswerWithoutRunningTheModel)
{
    auto lipSync = laneMaterial(2, true);
    openGates(); // they count the frames each session makes
    // Threads started by these threads take their names (the image library's, say).
    const int infer = threadsNamed("avatar-infer");
    const int lane = threadsNamed("avatar-lane1");
    start(lipSync);
    EXPECT_GT(threadsNamed("avatar-infer"), infer);
    EXPECT_GT(threadsNamed("avatar-lane1"), lane);
    EXPECT_EQ(gate->entered(), 0);
    for (const auto& laneGate : laneGates)
        EXPECT_EQ(laneGate->entered(), 0);
}

TEST_F(AvatarPlayerTest, FramesMadeSideBySideShowOnTheirOwnTicksEachOnceAsOneSessionMakesThem)
{
    start(laneMaterial(2, true));
    openGates(); // the gates only count the frames each session makes
    const auto speech = testing_support::speechSamples(4800 + 640 * 24);
    player->appendAudio(speech);
    player->settle();
    // The run's first frame at once, then one a tick: 25 windows.
    std::vector<PlayerPresentation> records = taken();
    std::vector<QImage> shown { shownImage() };
    for (int k = 0; k < 24; ++k) {
        tick();
        const auto more = taken();
        ASSERT_EQ(more.size(), 1u) << k;
        records.push_back(more[0]);
        shown.push_back(shownImage());
    }
    ASSERT_EQ(records.size(), 25u);
    auto reference = tinyInference(laneOptions());
    int index = 1;
    int direction = 1;
    for (size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(records[k].kind, Kind::speaking);
        EXPECT_EQ(records[k].samplePosition, int64_t(k) * 640);
        EXPECT_EQ(records[k].frameIndex, index);
        // The face of this tick's window in this tick's frame, not another lane's.
        const DecodedFrame frame = readFrameImage(urls[index]);
        auto made = reference->predictFrame(std::span<const float>(speech).subspan(k * 640, 4800), frame.image,
            rectInDecoded(QRectF(10.5, 20.4, 95.6, 96.4), frame), index);
        ASSERT_TRUE(made.ok());
        EXPECT_TRUE(shown[k] == made.value());
        std::tie(index, direction) = AvatarPlayer::stepIndex(index, direction, 5);
    }
    const auto stats = player->stats();
    EXPECT_EQ(stats.lateFrames, 0);
    EXPECT_EQ(stats.skippedJobs, 0);
    EXPECT_EQ(stats.discardedResults, 0);
    // The full session made the run's first frame, the lanes the others, and the two after the
    // last window, whose samples read were in (they would show had more audio come).
    EXPECT_EQ(gate->entered(), 1);
    EXPECT_GT(laneGates[0]->entered(), 0);
    EXPECT_GT(laneGates[1]->entered(), 0);
    EXPECT_EQ(laneGates[0]->entered() + laneGates[1]->entered(), 26);
}

TEST_F(AvatarPlayerTest, AFrameFinishedAfterItsTickIsNeverShownAndTheFramesAfterItKeepTheirOrder)
{
    start(laneMaterial(2, true));
    gate->open(); // the run's first frame
    const auto speech = testing_support::speechSamples(4800 + 640 * 8);
    player->appendAudio(speech);
    laneGates[0]->waitEntered();
    laneGates[1]->waitEntered();
    // The lane making the second window's frame stays held; the other one hands over the third's
    // and is held on the next (so that no lane is free to make the held one too).
    AudioFeatureExtractor features(AudioConstants::original());
    const auto second = features.melChunk(std::span<const float>(speech).subspan(640, 4800));
    ASSERT_TRUE(second.ok());
    const size_t held = laneGates[0]->mels().front() == second.value() ? 0 : 1;
    ASSERT_EQ(laneGates[held]->mels().front(), second.value());
    auto& other = laneGates[1 - held];
    other->pass();
    other->waitEntered(2);
    player->state();
    ASSERT_EQ(taken().size(), 1u); // the first frame, shown at once

    tickClock(2);
    auto records = taken();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, Kind::late);
    EXPECT_EQ(records[0].samplePosition, 640);
    EXPECT_EQ(records[1].kind, Kind::speaking);
    EXPECT_EQ(records[1].samplePosition, 1280);

    // The held frame arrives after its tick: dropped, not shown after the later one. (It took
    // two ticks on this clock, so the lanes may now give up a frame they think too close.)
    openGates();
    player->settle();
    tick(3);
    records = taken();
    ASSERT_EQ(records.size(), 3u);
    for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_TRUE(records[k].kind == Kind::speaking || records[k].kind == Kind::late) << k;
        EXPECT_EQ(records[k].samplePosition, 640 * int64_t(k + 3)) << k;
    }
    EXPECT_EQ(records.back().kind, Kind::speaking);
    EXPECT_EQ(player->stats().discardedResults, 1);
}

TEST_F(AvatarPlayerTest, WhileARunsFirstFrameIsMadeNoLaneStartsAndWhenItIsLateTheIdleFaceStays)
{
    start(laneMaterial(2, true));
    const QImage idle = shownImage();
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 8));
    gate->waitEntered();
    // The clock holds the idle face for the first frame, then goes on without it.
    tickClock(3);
    auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::late);
    EXPECT_EQ(records[0].samplePosition, 0);
    EXPECT_TRUE(shownImage() == idle);
    // The first frame has the cores to itself: no frame after it started beside it.
    EXPECT_EQ(laneGates[0]->entered() + laneGates[1]->entered(), 0);

    openGates();
    player->settle();
    tick(3);
    records = taken();
    ASSERT_EQ(records.size(), 3u);
    expectSpeakingFrom(records, 1);
    EXPECT_FALSE(shownImage() == idle);
}

TEST_F(AvatarPlayerTest, AnAnswerEndedWhileTheLanesAreBusyShowsNoneOfItsFramesAfterwards)
{
    const QStringList other = testing_support::writeLipSyncCache(path("other"), 3);
    const struct {
        const char* name;
        std::function<void()> end;
        bool speaksAgain; // the next answer plays with the same lip-sync
    } cases[] = {
        { "stopped", [this] { player->stopSpeaking(); }, true },
        { "lip-sync released", [this] { player->setLipSync(nullptr); }, false },
        { "another companion's frames", [this, &other] { player->setFrames(other, path("other")); }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(laneMaterial(2, true));
        gate->open();
        player->appendAudio(testing_support::speechSamples(4800 + 640 * 8));
        laneGates[0]->waitEntered();
        laneGates[1]->waitEntered();
        player->state();
        clear();
        c.end();
        player->state();
        openGates();
        player->settle();
        tick(3);
        for (const auto& record : taken())
            EXPECT_NE(record.kind, Kind::speaking) << record.samplePosition;
        EXPECT_EQ(player->stats().speakingFrames, 1); // the run's first frame, before the end
        if (c.speaksAgain) {
            // The frames the lanes finished for the ended answer are not the next answer's: while
            // its own are held, its ticks are late.
            std::vector<int> entered;
            for (const auto& laneGate : laneGates) {
                entered.push_back(laneGate->entered());
                laneGate->close();
            }
            player->appendAudio(testing_support::speechSamples(4800 + 640 * 8, 0.11f));
            // Its first frame is shown, and each lane holds one of the frames after it.
            for (size_t k = 0; k < laneGates.size(); ++k)
                laneGates[k]->waitEntered(entered[k] + 1);
            player->state();
            const QImage firstOfNext = shownImage();
            tickClock(2);
            const auto records = taken();
            ASSERT_EQ(records.size(), 3u);
            EXPECT_EQ(records[0].kind, Kind::speaking);
            EXPECT_EQ(records[0].samplePosition, 0);
            EXPECT_EQ(records[1].kind, Kind::late);
            EXPECT_EQ(records[2].kind, Kind::late);
            EXPECT_TRUE(shownImage() == firstOfNext);
        }
        openGates();
        player.reset();
    }

    // The player goes while both lanes make frames: they finish unseen.
    start(laneMaterial(2, true));
    gate->open();
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 8));
    laneGates[0]->waitEntered();
    laneGates[1]->waitEntered();
    player->state();
    const int before = presented;
    openGates();
    player.reset();
    EXPECT_EQ(presented, before);
}

TEST_F(AvatarPlayerTest, LanesWithTheFullSessionsThreadsMakeARunsFirstFrameBesideTheNext)
{
    auto lipSync = laneMaterial(2, true);
    lipSync->lanesMakeFirstFrames = true; // from four cores on
    start(lipSync);
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 8));
    // Both lanes at work before the first frame is made; the full session is not needed.
    laneGates[0]->waitEntered();
    laneGates[1]->waitEntered();
    EXPECT_EQ(gate->entered(), 0);
    openGates();
    player->settle();
    tick(4);
    const auto records = taken();
    ASSERT_EQ(records.size(), 5u);
    expectSpeakingFrom(records, 0);
    EXPECT_EQ(gate->entered(), 0);
    EXPECT_EQ(player->stats().lateFrames, 0);
}

// On four cores the full session's two threads leave two cores: two lanes start on the frames
// after a run's first while it is made, the other two wait for it.
TEST_F(AvatarPlayerTest, LanesWithCoresBesideTheFullSessionStartOnTheNextFramesWhileItMakesARunsFirst)
{
    auto lipSync = laneMaterial(4, true);
    lipSync->lanesBesideFull = 2;
    start(lipSync);
    player->appendAudio(testing_support::speechSamples(1600 * 33));
    gate->waitEntered();
    auto laneFrames = [&] {
        int sum = 0;
        for (const auto& laneGate : laneGates)
            sum += laneGate->entered();
        return sum;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (laneFrames() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(laneFrames(), 2);
    // The second and third windows, earliest first.
    AudioFeatureExtractor features(AudioConstants::original());
    const auto speech = testing_support::speechSamples(1600 * 33);
    std::vector<std::vector<float>> started;
    for (const auto& laneGate : laneGates)
        for (const auto& mel : laneGate->mels())
            started.push_back(mel);
    for (const int window : { 1, 2 }) {
        const auto mel = features.melChunk(std::span<const float>(speech).subspan(size_t(window) * 640, 4800));
        ASSERT_TRUE(mel.ok());
        EXPECT_EQ(std::count(started.begin(), started.end(), mel.value()), 1) << window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(laneFrames(), 2);

    openGates();
    player->settle();
    tick(5);
    const auto records = taken();
    ASSERT_EQ(records.size(), 6u);
    expectSpeakingFrom(records, 0);
    EXPECT_EQ(gate->entered(), 1);
    EXPECT_EQ(player->stats().lateFrames, 0);
}

// A lane that takes much longer than its usual time (another process has its core) would make its
// frame late: an idle lane makes it too, once the first has taken a tenth more than a lane usually
// does and while a lane can still make it by its tick, and the first of the two made is delivered.
// With too little time left for that, nothing is made twice.
TEST_F(AvatarPlayerTest, AnIdleLaneMakesAgainAFrameItsLaneIsTakingTooLongFor)
{
    using namespace std::chrono_literals;
    auto lipSync = laneMaterial(2, true);
    struct Case {
        std::chrono::milliseconds due;
        bool madeTwice;
    };
    // A lane's usual 20 ms (a tenth more: 22; 24 with its margin): a frame due in 100 ms can be
    // made again from 22 ms to 76 ms after it started, one due in 40 ms never.
    for (const Case c : { Case { 100ms, true }, Case { 40ms, false } }) {
        SCOPED_TRACE(c.due.count());
        for (const auto& laneGate : laneGates)
            laneGate->close();
        std::mutex mutex;
        std::condition_variable delivered;
        std::vector<LipSyncResult> results;
        LipSyncLanes lanes(clock, [&](LipSyncResult result) {
            std::lock_guard lock(mutex);
            results.push_back(std::move(result));
            delivered.notify_all();
        });
        lanes.seed(0.01, 0.02);
        lanes.setGeneration(1);
        const LipSyncJob job = secondFrameJob(lipSync, urls[1], *clock, 640, c.due);
        const int before[] = { laneGates[0]->entered(), laneGates[1]->entered() };
        lanes.submit(job);
        // The lane that took it is held; the other one is free.
        size_t held = 2;
        for (int k = 0; k < 10000 && held == 2; ++k) {
            for (size_t lane = 0; lane < 2; ++lane) {
                if (laneGates[lane]->entered() > before[lane])
                    held = lane;
            }
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_LT(held, 2u);
        laneGates[1 - held]->open();
        clock->advance(25ms);
        std::unique_lock lock(mutex);
        const bool early = delivered.wait_for(lock, c.madeTwice ? 10s : 300ms, [&] { return !results.empty(); });
        EXPECT_EQ(early, c.madeTwice);
        lock.unlock();
        laneGates[held]->open();
        lanes.waitIdle();
        lock.lock();
        ASSERT_EQ(results.size(), 1u) << "the frame made twice is delivered once";
        EXPECT_EQ(results[0].samplePosition, 640);
        EXPECT_FALSE(results[0].image.isNull());
        EXPECT_EQ(laneGates[1 - held]->entered() - before[1 - held], c.madeTwice ? 1 : 0);
    }
}

// How long a frame takes on the full session, as the player plans with it: the warm-up's figure
// until a frame is measured here, then what the frames made here take, faster or slower. A warm-up
// taken at a busy moment is no floor for the frames that follow it.
TEST_F(AvatarPlayerTest, FrameTimesAreTheFramesMadeHereOnceThereAreSome)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        double warmUp; // seconds
        std::vector<std::chrono::milliseconds> frames; // on the player's clock
        double expected; // seconds
    };
    const Case cases[] = {
        { "none made yet", 0.02, {}, 0.02 },
        { "a warm-up at a busy moment", 0.035, { 20ms, 20ms, 20ms }, 0.02 },
        { "one frame after it: no more than half as long again", 0.172, { 20ms }, 0.03 },
        { "one frame a little faster than the warm-up", 0.025, { 20ms }, 0.025 },
        { "slower than the warm-up", 0.02, { 60ms, 30ms, 30ms }, 0.03 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lipSync = material({ 0, 1, 2, 3, 4 }, true);
        LipSyncLanes lanes(clock, [](LipSyncResult) {});
        lanes.seed(c.warmUp, 0);
        lanes.setGeneration(1);
        int made = 0;
        for (const auto took : c.frames) {
            lanes.submit(secondFrameJob(lipSync, urls[1], *clock, 640 * int64_t(made), 10s));
            ASSERT_TRUE(gate->waitEntered(++made, 10s));
            // As long on the real clock, so that none of it counts as time outside the model.
            clock->advance(took);
            std::this_thread::sleep_for(took);
            gate->pass();
            lanes.waitIdle();
        }
        EXPECT_NEAR(lanes.fullSeconds(), c.expected, 0.004);
    }
}
