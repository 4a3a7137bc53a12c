/*
 * Pins down the arithmetic of MediaTime, a value over a timescale with flags: when sums are exact,
 * which way rounding goes, how infinite, indefinite and invalid times sort and combine, and how
 * ranges and ratios behave. Equality compares times, not fields, so the tests read value and
 * timescale separately wherever the representation itself matters.
 */
#include "platform/core/MediaTime.h"

#include <gtest/gtest.h>

#include <cmath>

using platform::MediaTime;

TEST(MediaTime, ArithmeticIsExactOnTheCommonScale)
{
    // 1/3 + 1/600 on LCM 600: exact, not rounded.
    const MediaTime sum = MediaTime::make(1, 3) + MediaTime::make(1, 600);
    // 1/3 becomes 200/600, and 200 + 1 = 201.
    EXPECT_EQ(sum.value, 201);
    EXPECT_EQ(sum.timescale, 600);
    EXPECT_FALSE(sum.flags & MediaTime::HasBeenRounded);

    // No common scale fits in 32 bits: the larger scale is used, rounded half away from zero.
    const MediaTime a = MediaTime::make(1, 1000000007);
    const MediaTime b = MediaTime::make(1, 999999937);
    const MediaTime mixed = a + b;
    EXPECT_EQ(mixed.timescale, 1000000007);
    // On the larger scale b is about 1.00000007 units, so the sum of 2.00000007 rounds to 2 and
    // the flag records the loss.
    EXPECT_EQ(mixed.value, 2);
    EXPECT_TRUE(mixed.flags & MediaTime::HasBeenRounded);

    EXPECT_EQ((MediaTime::make(5, 10) - MediaTime::make(1, 4)).seconds(), 0.25);
}

TEST(MediaTime, RoundingIsHalfAwayFromZero)
{
    // The scaled values show the rule: 1.25 on scale 2 is 2.5 units and becomes 3, -1.25 becomes
    // -3, while 0.0104 on scale 1000 is 10.4 units and becomes 10.
    struct Case {
        double seconds;
        int32_t scale;
        int64_t value;
    } cases[] = { { 0.5, 1, 1 }, { -0.5, 1, -1 }, { 1.25, 2, 3 }, { -1.25, 2, -3 }, { 0.0104, 1000, 10 } };
    for (const auto& c : cases)
        EXPECT_EQ(MediaTime::fromSeconds(c.seconds, c.scale).value, c.value) << c.seconds;
    EXPECT_EQ(MediaTime::make(3, 4).convertScale(2).value, 2); // 1.5 -> 2
    EXPECT_EQ(MediaTime::make(-3, 4).convertScale(2).value, -2);
    EXPECT_FALSE(MediaTime::fromSeconds(std::nan(""), 600).isValid());
}

TEST(MediaTime, OrderAndSpecialValuesFollowCoreMediaRules)
{
    EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(2, 4));
    EXPECT_LT(MediaTime::negativeInfinity(), MediaTime::make(-100, 1));
    EXPECT_LT(MediaTime::make(100, 1), MediaTime::indefinite());
    EXPECT_LT(MediaTime::indefinite(), MediaTime::positiveInfinity());
    EXPECT_LT(MediaTime::positiveInfinity(), MediaTime::invalid());
    // Opposite infinities have no meaningful sum, so the result is indefinite; an infinity plus a
    // finite time stays infinite.
    EXPECT_TRUE((MediaTime::positiveInfinity() + MediaTime::negativeInfinity()).isIndefinite());
    EXPECT_TRUE((MediaTime::positiveInfinity() + MediaTime::make(1, 1)).isPositiveInfinity());
    EXPECT_FALSE((MediaTime::invalid() + MediaTime::make(1, 1)).isValid());
    EXPECT_TRUE((MediaTime::positiveInfinity() - MediaTime::positiveInfinity()).isIndefinite());

    const platform::MediaTimeRange range { MediaTime::make(1, 1), MediaTime::make(2, 1) };
    EXPECT_TRUE(range.containsTime(MediaTime::make(1, 1)));
    // The range starts at 1 and lasts 2, so its end, 3, is already outside.
    EXPECT_FALSE(range.containsTime(MediaTime::make(3, 1)));
    // From 1 to 3 against from 2 to 7 leaves 2 to 3, a duration of 1.
    const auto overlap = range.intersection({ MediaTime::make(2, 1), MediaTime::make(5, 1) });
    EXPECT_EQ(overlap.start, MediaTime::make(2, 1));
    EXPECT_EQ(overlap.duration, MediaTime::make(1, 1));
}

TEST(MediaTime, MultipliesByARatioOnItsOwnTimescale)
{
    struct Case {
        MediaTime time;
        int32_t multiplier, divisor;
        MediaTime expected;
    } cases[] = {
        { MediaTime::make(600, 600), 3, 2, MediaTime::make(900, 600) },
        { MediaTime::make(5, 600), 1, 2, MediaTime::make(3, 600) }, // 2.5 rounds away from zero
        { MediaTime::make(-5, 600), 1, 2, MediaTime::make(-3, 600) },
        { MediaTime::make(7, 600), -2, -1, MediaTime::make(14, 600) },
        { MediaTime::make(INT64_MAX / 2, 1), 4, 1, MediaTime::positiveInfinity() },
        { MediaTime::positiveInfinity(), -1, 1, MediaTime::negativeInfinity() },
    };
    for (const auto& c : cases) {
        const MediaTime result = c.time.multiplyByRatio(c.multiplier, c.divisor);
        EXPECT_EQ(result, c.expected) << c.time.value << " × " << c.multiplier << "/" << c.divisor;
        // Equality would accept 3/2 for 900/600, so the kept timescale needs its own check; the
        // infinite results of the last two cases are left out of it.
        if (c.expected.isNumeric()) {
            EXPECT_EQ(result.timescale, c.time.timescale);
        }
    }
    EXPECT_FALSE(MediaTime::make(1, 1).multiplyByRatio(1, 0).isValid());
}
