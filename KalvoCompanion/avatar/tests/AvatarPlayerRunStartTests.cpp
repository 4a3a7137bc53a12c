// A run's start: its first frame held only as long as the frames after it need, the voice held to
// match, and the frames after it handed from the full session to the lanes.
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"
#include "testing/CoroutineRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kalvo;
using testing_support::AvatarPlayerTest;
using testing_support::expectSpeakingFrom;
using Kind = PlayerPresentation::Kind;

// Lanes and a full session both slower than a tick (57 ms with their margins). With no core beside
// the full session, the frame after a run's first starts on a lane only once the first is made:
// the first shows at once and the second tick keeps it (40 ms behind the voice), which leaves the
// lane two ticks for the frame after, rather than the first and the voice wait for the lane. With
// lanes beside it, the second is under way already, started with the first; until a lane has made
// a frame, one started there is planned at 1.6 times the warm-up's figure (80 ms, 90 with its
// margin, which a run's other work taking turns on its core can cost on a busy machine): the first
// shows 50 ms after it was asked for, a tick before, and the voice waits as long.
TEST_F(AvatarPlayerTest, ARunsFirstFrameWaitsForALaneToMakeTheNextInTime)
{
    struct Case {
        int beside;
        int ticksHeld; // of the clock, 40 ms each
        std::chrono::milliseconds voiceWaits; // with a latency of 40 ms (none for the 25 ms held without)
    };
    for (const Case c : { Case { 0, 0, std::chrono::milliseconds(0) }, Case { 2, 2, std::chrono::milliseconds(10) } }) {
        SCOPED_TRACE(c.beside);
        auto lipSync = laneMaterial(4, true);
        lipSync->secondsPerFrame = 0.05;
        lipSync->laneSecondsPerFrame = 0.05;
        lipSync->lanesBesideFull = c.beside;
        start(lipSync);
        const QImage idle = shownImage();
        // Three seconds ahead: the audio leaves nothing to wait for.
        appendDeliveries();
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
        if (c.beside == 0) {
            EXPECT_EQ(records[0].kind, Kind::held);
            EXPECT_EQ(records[0].lipsPosition, 0);
            records.erase(records.begin());
        }
        expectSpeakingFrom(records, c.beside == 0 ? 2 : 1);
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
        // While the run's first frame is made, a voice held since this speech came, heard 40 ms
        // after it plays, is asked about again a step later: the full session has made no frame in
        // this player yet, so how long this one takes is not known.
        using std::chrono::milliseconds;
        EXPECT_EQ(player->voiceDelay(milliseconds(40), milliseconds(0)), AvatarPlayer::voiceDelayStep);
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
            // Held no longer than a run's start waits for lanes of that frame time (their 80 ms,
            // 90 with the margin, and a tick: 130 ms).
            EXPECT_LE(player->voiceDelay(none, milliseconds(120)), milliseconds(10));
            EXPECT_EQ(player->voiceDelay(none, AvatarPlayer::longestRunStartWait), none);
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
    // A frame a lane at a time until the run's first is placed: frames take no time on the test's
    // clock, and three of them made first would replace the lanes' figure it is placed by.
    laneGates[0]->pass();
    laneGates[1]->pass();
    testing_support::waitUntil([&] {
        return player->voiceDelay(std::chrono::milliseconds(0), std::chrono::milliseconds(0))
            != AvatarPlayer::voiceDelayStep;
    });
    openGates(); // from here the gates only count the frames each lane makes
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
        appendDeliveries();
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
    appendDeliveries();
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

// Without a core beside it, a full session that makes a frame well within a tick (24 ms with its
// margin, the lanes 68) does not hold a run's first frame for the lanes: it shows as soon as it is
// made, and the full session goes on with the frames no lane can make in time (each it makes leaves
// the next 16 ms more) until a lane can. None comes late. The voice waits for that first frame in
// the player's first run, and not in the next, once the full session's time is known.
TEST_F(AvatarPlayerTest, AFullSessionWellWithinATickMakesTheFramesAfterARunsFirstUntilALaneCan)
{
    using namespace std::chrono_literals;
    startBridgingAnswer();
    // While the first is made, the voice waits for it a step at a time: only the warm-up's figure
    // is known, which a busy machine may well exceed.
    ASSERT_TRUE(gate->waitEntered(1, 10s));
    EXPECT_EQ(player->voiceDelay(40ms, 0ms), AvatarPlayer::voiceDelayStep);
    gate->pass();
    // The second frame, due a tick after the first, goes to the full session once the first is out.
    ASSERT_TRUE(gate->waitEntered(2, 10s));
    player->state();
    auto records = taken();
    ASSERT_EQ(records.size(), 1u) << "the first frame was held";
    EXPECT_EQ(records[0].kind, Kind::speaking);
    EXPECT_EQ(records[0].samplePosition, 0);
    EXPECT_EQ(player->voiceDelay(40ms, 0ms), 0ms);
    // Each frame on the full session takes 20 ms (as long on the real clock, so that none of it
    // counts as time spent outside the model): once the second is made, the third is due in 60 ms,
    // too soon for a lane (68 ms), so the full session makes it too; the fourth goes to a lane.
    auto takeTwentyMs = [&] {
        clock->advance(20ms);
        player->state();
        std::this_thread::sleep_for(20ms);
    };
    takeTwentyMs();
    gate->pass();
    ASSERT_TRUE(gate->waitEntered(3, 10s));
    takeTwentyMs();
    gate->open();
    player->settle();
    tick(6);
    records = taken();
    ASSERT_EQ(records.size(), 7u);
    expectSpeakingFrom(records, 1);
    EXPECT_EQ(gate->entered(), 3);
    EXPECT_EQ(player->stats().lateFrames, 0);
    EXPECT_EQ(player->stats().skippedJobs, 0);

    // The next answer: its first frame shows as soon as made, expected 24 ms after it was asked
    // for, before a voice played now is heard, so the voice does not wait.
    player->stopSpeaking();
    player->settle();
    gate->close();
    appendDeliveries();
    ASSERT_TRUE(gate->waitEntered(4, 10s));
    EXPECT_EQ(player->voiceDelay(40ms, 0ms), 0ms);
    gate->open();
    player->settle();
}

// The frames the full session makes after a run's first often take longer than planned (the run's
// other work wakes with them): here 35 ms each where it made the first at once, against a lane's 68.
// Each still leaves the next 5 ms more, and the full session goes on making the frames no lane can
// make in time until a lane can (the seventh), rather than stop where the plan said a lane would take
// over and leave a frame to no one.
TEST_F(AvatarPlayerTest, TheFullSessionGoesOnUntilALaneCanWhenItsFramesTakeLongerThanPlanned)
{
    using namespace std::chrono_literals;
    startBridgingAnswer();
    ASSERT_TRUE(gate->waitEntered(1, 10s));
    gate->pass();
    auto laneFrames = [&] { return laneGates[0]->entered() + laneGates[1]->entered(); };
    int passed = 1;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (laneFrames() == 0 && std::chrono::steady_clock::now() < until) {
        if (!gate->waitEntered(passed + 1, 20ms))
            continue;
        // As long on the real clock, so that none of it counts as time outside the model.
        clock->advance(35ms);
        player->state();
        std::this_thread::sleep_for(35ms);
        gate->pass();
        ++passed;
    }
    ASSERT_GT(laneFrames(), 0);
    gate->open();
    player->settle();
    tick(4);
    EXPECT_EQ(passed, 7) << "frames made on the full session";
    EXPECT_EQ(player->stats().skippedJobs, 0);
    EXPECT_EQ(player->stats().lateFrames, 0);
}

// A run's first frame that the full session makes in more than the usual 100 ms (222 ms with its
// margin; no lanes) is waited for as long, the idle face held and the voice with it, so that the
// lips start with the voice rather than a hundred milliseconds and more after it. One beyond the
// longest wait (332 ms against 300) is not: the ticks go on without it.
TEST_F(AvatarPlayerTest, ARunsFirstFrameSlowerThanTheUsualWaitIsWaitedForVoiceAndAll)
{
    using std::chrono::milliseconds;
    for (const double seconds : { 0.2, 0.3 }) {
        SCOPED_TRACE(seconds);
        auto lipSync = laneMaterial(0, true);
        lipSync->secondsPerFrame = seconds;
        start(lipSync);
        const bool waits = seconds < 0.25;
        const auto speech = testing_support::speechSamples(1600 * 3);
        for (int k = 0; k < 3; ++k)
            player->appendAudio(std::span<const float>(speech).subspan(size_t(k) * 1600, 1600));
        player->state();
        gate->waitEntered();
        tickClock(5);
        if (waits) {
            // 200 ms on, the frame still being made: the idle face holds, the voice waits a step at
            // a time up to the frame's 222 ms.
            EXPECT_TRUE(taken().empty());
            EXPECT_EQ(player->voiceDelay(milliseconds(40), milliseconds(200)), AvatarPlayer::voiceDelayStep);
            EXPECT_EQ(player->voiceDelay(milliseconds(40), milliseconds(222)), milliseconds(0));
            gate->open();
            player->settle();
            const auto records = taken();
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0].kind, Kind::speaking);
            EXPECT_EQ(records[0].samplePosition, 0);
        } else {
            EXPECT_FALSE(taken().empty()) << "the ticks went on";
            EXPECT_EQ(player->voiceDelay(milliseconds(40), AvatarPlayer::longestRunStartWait), milliseconds(0));
        }
        gate->open();
        player.reset();
    }
}
