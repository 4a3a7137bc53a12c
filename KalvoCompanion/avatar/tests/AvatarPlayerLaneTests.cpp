// Lip-synced frames made side by side on lanes: shown strictly in the order of their ticks, each
// on its own tick or not at all, a run's first frame alone on the full session, and nothing of an
// answer shown once it was stopped while the lanes were busy.
#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/DecodedFrame.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace kalvo;
using testing_support::AvatarPlayerTest;
using Kind = PlayerPresentation::Kind;

namespace {

// Every record a lip-synced frame, of the windows from the `first`-th on, one a tick.
void expectSpeakingFrom(const std::vector<PlayerPresentation>& records, int64_t first)
{
    for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].kind, Kind::speaking) << k;
        EXPECT_EQ(records[k].samplePosition, 640 * (first + int64_t(k))) << k;
    }
}

} // namespace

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
    // and starts on the next.
    AudioFeatureExtractor features(AudioConstants::original());
    const auto second = features.melChunk(std::span<const float>(speech).subspan(640, 4800));
    ASSERT_TRUE(second.ok());
    const size_t held = laneGates[0]->mels().front() == second.value() ? 0 : 1;
    ASSERT_EQ(laneGates[held]->mels().front(), second.value());
    auto& other = laneGates[1 - held];
    other->open();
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
    laneGates[held]->open();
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

// Lanes and a full session both slower than a tick (57 ms with their margins). With no core beside
// the full session, the frame after a run's first starts on a lane only once the first is made, so
// the first waits on the clock for the lane to make the second in time. With lanes beside it, the
// second is under way already, started with the first; until a lane has made a frame, one started
// there is planned at 1.6 times the warm-up's figure (80 ms, 90 with its margin, which a run's other
// work taking turns on its core can cost on a busy machine): the first shows 50 ms after it was
// asked for, a tick before, and the voice waits as long.
TEST_F(AvatarPlayerTest, ARunsFirstFrameWaitsForALaneToMakeTheNextInTime)
{
    struct Case {
        int beside;
        int ticksHeld; // of the clock, 40 ms each
        std::chrono::milliseconds voiceWaits; // with a latency of 40 ms (none for the 25 ms held without)
    };
    for (const Case c : { Case { 0, 1, std::chrono::milliseconds(0) }, Case { 2, 2, std::chrono::milliseconds(10) } }) {
        SCOPED_TRACE(c.beside);
        auto lipSync = laneMaterial(4, true);
        lipSync->secondsPerFrame = 0.05;
        lipSync->laneSecondsPerFrame = 0.05;
        lipSync->lanesBesideFull = c.beside;
        start(lipSync);
        const QImage idle = shownImage();
        // Three seconds ahead: the audio leaves nothing to wait for.
        const auto speech = testing_support::speechSamples(1600 * 33);
        for (int k = 0; k < 33; ++k)
            player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
        player->state();
        gate->open();
        // Two lanes under way on the next frames: beside the first, or once it was made.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto laneFrames = [&] {
            int sum = 0;
            for (const auto& laneGate : laneGates)
                sum += laneGate->entered();
            return sum;
        };
        while (laneFrames() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Once the first is made, the voice knows when it shows.
        const std::chrono::milliseconds latency(40), none(0);
        while (player->voiceDelay(latency, none) == AvatarPlayer::voiceDelayStep
            && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(player->voiceDelay(latency, none), c.voiceWaits);
        for (const auto& laneGate : laneGates)
            laneGate->open();
        player->settle();
        for (int k = 0; k < c.ticksHeld; ++k) {
            EXPECT_TRUE(taken().empty()) << k;
            EXPECT_TRUE(shownImage() == idle) << k;
            tickClock();
        }
        auto records = taken();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, Kind::speaking);
        EXPECT_EQ(records[0].samplePosition, 0);
        player->settle();
        tick(4);
        records = taken();
        ASSERT_EQ(records.size(), 4u);
        expectSpeakingFrom(records, 1);
        // Every frame after the first on a lane.
        EXPECT_EQ(gate->entered(), 1);
        EXPECT_EQ(player->stats().lateFrames, 0);
        player.reset();
    }
}

// The answer's audio in 100 ms deliveries: with just the first window in, the frames after the
// first have their samples read in less time before their ticks than a lane takes and a tick to
// spare, so the first one waits on the clock while the lanes start on the next ones; three
// seconds beyond it, it is shown at once.
TEST_F(AvatarPlayerTest, ARunsFirstFrameWaitsUntilTheLanesHaveAFramesTimeAndATickToSpare)
{
    struct Case {
        const char* name;
        int deliveries;
        bool waits;
    };
    for (const Case c : { Case { "the first window", 3, true }, Case { "3 s ahead", 33, false } }) {
        SCOPED_TRACE(c.name);
        auto lipSync = laneMaterial(2, true);
        lipSync->laneSecondsPerFrame = 0.03; // 35 ms with its margin, 75 ms with a tick to spare
        start(lipSync);
        const QImage idle = shownImage();
        const auto speech = testing_support::speechSamples(1600 * size_t(c.deliveries));
        for (int k = 0; k < c.deliveries; ++k)
            player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
        player->state();
        // While the run's first frame is made, a voice held since this speech came is asked about
        // again a step later, whatever its latency: whether the frame shows at once or waits for a
        // tick is known once it is made.
        using std::chrono::milliseconds;
        EXPECT_EQ(player->voiceDelay(milliseconds(70), milliseconds(0)), AvatarPlayer::voiceDelayStep);
        gate->open();
        // Both lanes start on the next frames once the first is made, whether shown or waiting.
        ASSERT_TRUE(laneGates[0]->waitEntered(1, std::chrono::seconds(10)));
        ASSERT_TRUE(laneGates[1]->waitEntered(1, std::chrono::seconds(10)));
        player->state();
        auto records = taken();
        // A voice held since this speech came, heard 40 ms after it plays: once the run's first
        // frame is made, it waits until the frame shows, less its latency.
        EXPECT_EQ(player->voiceDelay(milliseconds(40), milliseconds(0)), milliseconds(c.waits ? 75 - 40 : 0));
        if (c.waits) {
            EXPECT_TRUE(records.empty());
            EXPECT_TRUE(shownImage() == idle);
            // Its tick falls 75 ms after the window was complete, then one every 40 ms.
            tickClock();
            EXPECT_TRUE(taken().empty());
            tickClock();
            records = taken();
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, Kind::speaking);
        EXPECT_EQ(records[0].samplePosition, 0);
        EXPECT_FALSE(shownImage() == idle);
        openGates();
        // The rest of the next frames' windows.
        const auto more = testing_support::speechSamples(1600 * 2);
        player->appendAudio(more);
        player->settle();
        tick(2);
        records = taken();
        ASSERT_EQ(records.size(), 2u);
        expectSpeakingFrom(records, 1);
        EXPECT_EQ(player->stats().lateFrames, 0);
        // With the time, the lanes made every frame after the first.
        if (c.waits) {
            EXPECT_EQ(gate->entered(), 1);
        }
        // The next answer's voice: a step at a time while its run may start; where it did not in
        // those moments, as long as this run's first frame took to show after its speech (more
        // than the 73 ms of the lanes' seeded frame time and a tick: the lanes took two ticks on
        // the clock), less the voice's latency; where the speech came well ahead and the frame was
        // made at once, the latency covers it.
        const milliseconds none(0), moments(4 * AvatarPlayer::voiceDelayStep);
        EXPECT_EQ(player->voiceDelay(milliseconds(40), none), AvatarPlayer::voiceDelayStep);
        if (c.waits) {
            EXPECT_GT(player->voiceDelay(none, moments), milliseconds(73) - moments);
            EXPECT_EQ(
                player->voiceDelay(none, moments) - player->voiceDelay(milliseconds(40), moments), milliseconds(40));
            EXPECT_LE(player->voiceDelay(none, milliseconds(90)), milliseconds(10)) << "held 100 ms at most";
            EXPECT_EQ(player->voiceDelay(none, AvatarPlayer::maximumVoiceDelay), none);
        } else {
            EXPECT_EQ(player->voiceDelay(milliseconds(40), moments), none);
        }
        player.reset();
    }
}

// A voice held for its lips: a step at a time while the run's first frame may start and while it
// is being made, the expected time where the run does not start, and not past the frame once it
// shows; 100 ms in all at most.
TEST_F(AvatarPlayerTest, AHeldVoiceFollowsTheRunsFirstFrame)
{
    using std::chrono::milliseconds;
    auto lipSync = laneMaterial(0, true);
    lipSync->secondsPerFrame = 0.05;
    start(lipSync);
    const milliseconds step = AvatarPlayer::voiceDelayStep, none(0);
    // Its speech not yet with the player: a step, then, where no run started, the 57 ms a frame
    // takes with its margin.
    EXPECT_EQ(player->voiceDelay(milliseconds(40), none), step);
    EXPECT_GE(player->voiceDelay(none, 4 * step), milliseconds(36));
    EXPECT_LE(player->voiceDelay(none, 4 * step), milliseconds(37));
    const auto speech = testing_support::speechSamples(1600 * 3);
    for (int k = 0; k < 3; ++k)
        player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
    player->state();
    // The frame is being made (started on the full session before the clock moves on, or it
    // would be given up as too late): a step, however long the voice has been held, up to 100 ms.
    gate->waitEntered();
    EXPECT_EQ(player->voiceDelay(milliseconds(40), none), step);
    clock->advance(milliseconds(90));
    EXPECT_EQ(player->voiceDelay(milliseconds(40), milliseconds(90)), step);
    EXPECT_EQ(player->voiceDelay(milliseconds(40), milliseconds(98)), milliseconds(2));
    EXPECT_EQ(player->voiceDelay(milliseconds(40), AvatarPlayer::maximumVoiceDelay), none);
    // Made, it shows at once: nothing to wait for.
    gate->open();
    player->settle();
    ASSERT_FALSE(taken().empty());
    EXPECT_EQ(player->voiceDelay(none, milliseconds(90)), none);
    player.reset();
}

// Lanes that make a run's first frame beside the next ones leave the same tick to spare.
TEST_F(AvatarPlayerTest, LanesThatMakeARunsFirstFrameAlsoLeaveATickToSpareWhenItsAudioLeadsLittle)
{
    auto lipSync = laneMaterial(2, true);
    lipSync->lanesMakeFirstFrames = true; // from four cores on
    lipSync->laneSecondsPerFrame = 0.03; // 35 ms with its margin, 75 ms with a tick to spare
    start(lipSync);
    const auto speech = testing_support::speechSamples(1600 * 5);
    for (int k = 0; k < 3; ++k)
        player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
    player->state();
    openGates(); // the gates only count the frames each lane makes
    // The first window and the two frames whose samples read are in are made, the first waiting
    // for its tick.
    player->settle();
    EXPECT_EQ(laneGates[0]->entered() + laneGates[1]->entered(), 3);
    EXPECT_TRUE(taken().empty());
    tickClock();
    EXPECT_TRUE(taken().empty());
    tickClock();
    player->appendAudio(std::span<const float>(speech).subspan(1600 * 3));
    player->settle();
    tick(2);
    const auto records = taken();
    ASSERT_EQ(records.size(), 3u);
    expectSpeakingFrom(records, 0);
    EXPECT_EQ(gate->entered(), 0);
    EXPECT_EQ(player->stats().lateFrames, 0);
}

// After a run's first frame, shown at once, the next frames go to the lanes whenever a lane can
// make them in time, however soon they are due: only one no lane can make in time goes to the
// full session, which keeps every lane idle while it runs.
TEST_F(AvatarPlayerTest, FramesAfterARunsFirstGoToTheFullSessionOnlyWhenNoLaneCanMakeThemInTime)
{
    struct Case {
        const char* name;
        double laneSeconds; // the lanes' warm-up figure: their budget is 110 % and 2 ms
        int fullFrames; // the run's first and the second frame when its 40 ms are too few
    };
    for (const Case c :
        { Case { "a lane makes the second frame in time", 0.03, 1 }, Case { "only the full session does", 0.05, 2 } }) {
        SCOPED_TRACE(c.name);
        auto lipSync = laneMaterial(2, true);
        lipSync->laneSecondsPerFrame = c.laneSeconds;
        start(lipSync);
        for (const auto& laneGate : laneGates)
            laneGate->open(); // these gates only count the frames each lane makes
        // Three seconds ahead, all in before the first frame is made: it is shown at once, and the
        // second is due a tick later.
        const auto speech = testing_support::speechSamples(1600 * 33);
        for (int k = 0; k < 33; ++k)
            player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
        player->state();
        gate->open();
        player->settle();
        tick(4);
        const auto records = taken();
        ASSERT_EQ(records.size(), 5u);
        expectSpeakingFrom(records, 0);
        EXPECT_EQ(gate->entered(), c.fullFrames);
        player.reset();
    }
}

// Later in an answer a lane that fell behind (here its frame took three ticks) does not hand the
// frames it can no longer make in time to the full session: they are given up, and the lane goes on
// with the first one it can make. One lane, so that one thread makes every choice.
TEST_F(AvatarPlayerTest, LaterFramesNoLaneCanMakeInTimeAreGivenUpNotMadeOnTheFullSession)
{
    start(laneMaterial(1, true));
    gate->open();
    const auto speech = testing_support::speechSamples(1600 * 33);
    for (int k = 0; k < 33; ++k)
        player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
    player->state();
    laneGates[0]->waitEntered(); // the second frame, after the first was shown at once
    tickClock(3);
    laneGates[0]->open();
    player->settle();
    tick(4);
    const auto records = taken();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[0].kind, Kind::speaking);
    // Made in 120 ms, the lane needs 134 ms before a tick: the frames due sooner are given up.
    for (size_t k = 1; k < 7; ++k)
        EXPECT_EQ(records[k].kind, Kind::late) << k;
    EXPECT_EQ(records[7].kind, Kind::speaking);
    EXPECT_EQ(records[7].samplePosition, 7 * 640);
    EXPECT_EQ(gate->entered(), 1);
    EXPECT_GT(player->stats().skippedJobs, 0);
}

// A run whose first frame is not held for (the full session too slow to wait for) still has the
// frames no lane can make in time made on the full session until the lanes start.
TEST_F(AvatarPlayerTest, UntilTheLanesStartARunsFramesTheyCannotMakeInTimeGoToTheFullSession)
{
    auto lipSync = laneMaterial(2, true);
    lipSync->secondsPerFrame = 0.1; // 112 ms with its margin: beyond the run-start wait
    lipSync->laneSecondsPerFrame = 0.2; // 222 ms
    start(lipSync);
    openGates(); // the gates only count the frames each session makes
    // Three seconds at once, so that every frame is planned before any is chosen.
    player->appendAudio(testing_support::speechSamples(1600 * 33));
    player->settle();
    tick(6);
    const auto records = taken();
    ASSERT_EQ(records.size(), 6u);
    // Due in 120 to 200 ms: the full session; from 240 ms: a lane. (The frames due sooner are given
    // up, unless a thread took the first while it was the only one queued.)
    for (size_t k = 2; k < records.size(); ++k) {
        EXPECT_EQ(records[k].kind, Kind::speaking) << k;
        EXPECT_EQ(records[k].samplePosition, 640 * int64_t(k)) << k;
    }
    EXPECT_GE(gate->entered(), 3);
    EXPECT_GT(laneGates[0]->entered() + laneGates[1]->entered(), 0);
}
