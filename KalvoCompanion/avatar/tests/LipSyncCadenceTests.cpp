#include "KalvoCompanion/avatar/LipSyncCadence.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kalvo::LipSyncCadence;

namespace {

constexpr int64_t tick = 640;

} // namespace

TEST(LipSyncCadence, RatePlannedForWhatTheLanesCanMake)
{
    struct Case {
        double capacity;
        double rate;
    };
    for (const Case c : { Case { 0, 25 }, Case { 40, 25 }, Case { 25, 25 }, Case { 20, 19 }, Case { 10, 9.5 },
             Case { 8.5, 25.0 / 3 }, Case { 6, 5.7 }, Case { 0.5, 1 } })
        EXPECT_DOUBLE_EQ(LipSyncCadence::rateFor(c.capacity), c.rate) << c.capacity;
}

// At every rate from a frame a tick down to one in three ticks, the ticks between frames show the
// nearer one: the lips are never more than a tick from the voice, and the frames come as often as
// the rate says, evenly.
TEST(LipSyncCadence, EveryTickShowsAFrameWithinATickAtTheRate)
{
    for (const double rate : { 25.0, 20.0, 16.0, 12.5, 10.0, 25.0 / 3 }) {
        SCOPED_TRACE(rate);
        LipSyncCadence cadence;
        cadence.setRate(rate);
        const int64_t first = 7 * tick;
        cadence.restart(first);
        int centers = 0, widest = 0;
        int64_t previous = first;
        for (int k = 0; k < 250; ++k) {
            const int64_t position = first + k * tick;
            if (cadence.isCenter(position)) {
                ++centers;
                widest = std::max(widest, int((position - previous) / tick));
                // Due on the first tick that shows it.
                EXPECT_EQ(cadence.earlyTicks(position), int((position - previous) / tick - 1) / 2);
                previous = position;
            }
        }
        EXPECT_NEAR(centers, 250 * rate / 25, 1.0);
        EXPECT_LE(widest, rate >= 12.5 ? 2 : 3);
        for (int k = 0; k < 240; ++k) {
            const int64_t position = first + k * tick;
            const auto shown = cadence.shownAt(position);
            ASSERT_TRUE(shown) << k;
            EXPECT_LE(std::llabs(*shown - position), tick) << k;
            EXPECT_TRUE(cadence.isCenter(*shown)) << k;
        }
    }
}

TEST(LipSyncCadence, TicksBetweenFramesShowTheNearerTheEarlierWhereBothAreAsNear)
{
    LipSyncCadence cadence;
    cadence.setRate(10); // gaps of 3, 2, 3, 2 ticks
    cadence.restart(0);
    for (int k = 0; k < 12; ++k)
        cadence.isCenter(k * tick);
    // Frames at 0, 3, 5, 8, 10: the ticks between show (behind, ahead) and, in a gap of two, behind.
    const int64_t expected[] = { 0, 0, 3, 3, 3, 5, 5, 8, 8, 8, 10 };
    for (int k = 0; k < 11; ++k)
        EXPECT_EQ(cadence.shownAt(k * tick), expected[k] * tick) << k;
    EXPECT_FALSE(cadence.shownAt(-tick));

    // A new run starts with a frame of its own; frames no tick shows any more are forgotten, the one
    // that still shows is kept.
    cadence.forgetBefore(4 * tick);
    EXPECT_EQ(cadence.shownAt(4 * tick), 3 * tick);
    EXPECT_FALSE(cadence.shownAt(2 * tick));
    cadence.restart(20 * tick);
    EXPECT_TRUE(cadence.isCenter(20 * tick));
    EXPECT_FALSE(cadence.shownAt(10 * tick));
    cadence.clear();
    EXPECT_FALSE(cadence.running());
    EXPECT_FALSE(cadence.isCenter(20 * tick));
}

// A rate that changes mid-run leaves the ticks already decided as they were.
TEST(LipSyncCadence, ARateChangeKeepsWhatWasDecided)
{
    LipSyncCadence cadence;
    cadence.setRate(12.5);
    cadence.restart(0);
    EXPECT_TRUE(cadence.isCenter(4 * tick)); // 0, 2, 4 decided
    cadence.setRate(25);
    EXPECT_FALSE(cadence.isCenter(3 * tick));
    EXPECT_TRUE(cadence.isCenter(5 * tick));
    EXPECT_TRUE(cadence.isCenter(6 * tick));
}
