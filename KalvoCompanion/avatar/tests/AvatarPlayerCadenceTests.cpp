// Lanes that cannot make a frame every tick: the player plans for the rate they make.
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"

#include <cstdlib>
#include <thread>

using namespace kalvo;
using testing_support::AvatarPlayerTest;
using Kind = PlayerPresentation::Kind;
using namespace std::chrono_literals;

namespace {

class AvatarPlayerCadenceTest : public AvatarPlayerTest {
protected:
    // Runs `ticks` ticks with each lane's frames taking `frameTicks` ticks on the clock: a frame a
    // lane has begun is let through that many ticks after the test first saw it waiting. The
    // lanes' threads run on the real clock: before each tick the test waits a moment for a lane
    // without a frame at its gate to begin one (a lane with nothing to make does not), long enough
    // for a thread a loaded machine keeps from its core for a while.
    void tickWithLaneFramesTaking(int frameTicks, int ticks)
    {
        std::vector<int> passed(laneGates.size(), 0), since(laneGates.size(), -1);
        // The run's first frame, on the full session, made and handed to the clock.
        gate->waitEntered(1, 1000ms);
        for (int t = 0; t < ticks; ++t) {
            for (size_t k = 0; k < laneGates.size(); ++k) {
                if (laneGates[k]->entered() <= passed[k] && !laneGates[k]->waitEntered(passed[k] + 1, 60ms))
                    continue;
                if (since[k] < 0)
                    since[k] = t;
                if (t - since[k] >= frameTicks) {
                    laneGates[k]->pass();
                    since[k] = -1;
                    // Its next frame under way before the clock moves on, where it has one.
                    if (laneGates[k]->waitEntered(++passed[k] + 1, 150ms))
                        since[k] = t;
                }
            }
            std::this_thread::sleep_for(2ms);
            tickClock();
        }
    }
};

} // namespace

// Two lanes whose frames take four ticks each (160 ms): 12.5 frames a second between them. Once the
// run is under way its frames come at a little below that rate, and every tick shows a frame made
// for it or for the tick before or after: none is late, the lips never more than a tick from the
// voice, and no stretch of ticks keeps one frame longer than the gaps the rate leaves.
TEST_F(AvatarPlayerCadenceTest, LanesThatCannotMakeAFrameATickAreGivenFramesAtTheRateTheyMake)
{
    auto lipSync = laneMaterial(2, true);
    lipSync->secondsPerFrame = 0.03;
    lipSync->laneSecondsPerFrame = 0.16;
    start(lipSync);
    gate->open(); // the full session makes its frames at once
    appendDeliveries();
    tickWithLaneFramesTaking(4, 70);
    const auto records = taken();
    ASSERT_GE(records.size(), 60u);
    const auto stats = player->stats();
    // 11.9 a second, or a little less where the test saw a frame a tick late (and the lane took longer).
    EXPECT_LT(stats.plannedRate, 12.5);
    EXPECT_GE(stats.plannedRate, 9.0);
    // Past the run's start (its first frames planned from the warm-up's figures: on the test's clock
    // the model takes no time of its own, so the rest of a frame is taken for the whole of it until
    // the lanes' own frames are measured), ticks alternate between frames of their own and kept
    // ones, a frame every two or three ticks.
    int made = 0, kept = 0, since = 0, longest = 0;
    for (size_t k = 30; k < records.size(); ++k) {
        const auto& r = records[k];
        ASSERT_TRUE(r.kind == Kind::speaking || r.kind == Kind::held) << k << " " << int(r.kind);
        EXPECT_LE(std::llabs(r.lipsPosition - r.samplePosition), AvatarPlayer::samplesPerFrame) << k;
        made += r.kind == Kind::speaking;
        kept += r.kind == Kind::held;
        since = r.kind == Kind::speaking ? 0 : since + 1;
        longest = std::max(longest, since);
    }
    EXPECT_NEAR(double(made) / double(made + kept), stats.plannedRate / 25, 0.1);
    EXPECT_LE(longest, 2);
    EXPECT_EQ(stats.lateFrames, 0);
}

// Lanes that make more frames than ticks (three, a frame a tick or two each) get one every tick: the
// plan is as it was before the lanes were given fewer.
TEST_F(AvatarPlayerCadenceTest, LanesThatKeepUpGetAFrameEveryTick)
{
    auto lipSync = laneMaterial(3, true);
    lipSync->secondsPerFrame = 0.03;
    lipSync->laneSecondsPerFrame = 0.06;
    start(lipSync);
    gate->open();
    appendDeliveries();
    tickWithLaneFramesTaking(1, 40);
    EXPECT_EQ(player->stats().plannedRate, 25.0);
    EXPECT_EQ(player->stats().heldFrames, 0);
    EXPECT_EQ(player->stats().lateFrames, 0);
}
