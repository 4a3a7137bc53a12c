/*
 * Compares small helpers of the output code with fixed results: time ranges, affine transforms as
 * text, MD5 identifiers, and lookups by file extension and state number. The transform cases run
 * in both directions, from text to matrix and from matrix to text, and meet in a round trip of
 * very large floats. The tests share no state, so their order does not matter.
 */
#include "OrbiskCorvex/output/utilities/ZVKFileSynchronizer.h"
#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "OrbiskCorvex/output/utilities/ZVKTimeRange.h"
#include "OrbiskCorvex/output/utilities/ZVKTransformStrings.h"
#include "OrbiskCorvex/output/utilities/ZVKWatermarkExtensions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ZVKTimeRange, HasAPositiveDuration)
{
    EXPECT_FALSE(ZVKTimeRange::newWithStartTime(1, 0));
    EXPECT_FALSE(ZVKTimeRange::newWithStartTime(1, -1));
    EXPECT_FALSE(ZVKTimeRange::newWithStartTime(1, NAN));
    // Both numbers and their sum are exact in binary, so the end can be compared without a
    // tolerance.
    const auto range = ZVKTimeRange::newWithStartTime(2.5f, 1.25f);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->end(), 3.75f);
}

TEST(ZVKTransformStrings, ReadsSixNumbersElseTheIdentity)
{
    struct Case {
        std::optional<std::string> text;
        platform::AffineTransform expected;
    };
    const platform::AffineTransform identity;
    // Brackets are optional and an empty part between commas is skipped. A part counts as far as
    // it reads as a number, so "x" gives 0 and "2abc" gives 2, while five numbers are too few.
    // 1e39 lies above the largest float, about 3.4e38, so it is not finite.
    const Case cases[] = {
        { "[1, 0, 0, 1, 10, 20]", { 1, 0, 0, 1, 10, 20 } },
        { "1,0,0,1,10,20", { 1, 0, 0, 1, 10, 20 } },
        { "[1, 0, 0, 1, 10,, 20]", { 1, 0, 0, 1, 10, 20 } },
        { "[0.5, 0, 0, x, -0.25, 2abc]", { 0.5, 0, 0, 0, -0.25, 2 } },
        { "[1, 0, 0, 1, 10]", identity },
        // A component that is no finite float spoils the whole transform.
        { "[nan, 0, 0, 1, 10, 20]", identity },
        { "[1, 0, 0, inf, 10, 20]", identity },
        { "[1, 0, 0, 1, 1e39, 20]", identity },
        { std::nullopt, identity },
    };
    for (const auto& c : cases) {
        const auto wrapper = CGAffineTransformWithZVKOrbiskTransformString(c.text);
        ASSERT_TRUE(wrapper);
        EXPECT_EQ(wrapper->internalTransform(), c.expected) << c.text.value_or("(none)");
        EXPECT_EQ(wrapper->transformType(), 1u);
    }
    EXPECT_FALSE(CGAffineTransformWrapper::create(identity, 0));
}

TEST(ZVKTransformStrings, WritesSixDecimalsAndRectanglesRelativeToTheCanvasCentre)
{
    EXPECT_EQ(ZVKOrbiskTransformStringWithAffineTransform({}),
        "[1.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000]");
    // The scale is 960 / 1920 = 0.5. The rectangle's centre (480, 270) lies (-480, -270) from the
    // canvas centre (960, 540), and dividing by the canvas size gives -0.25 on both axes.
    EXPECT_EQ(ZVKOrbiskTransformStringWithRect(platform::Rect(0, 0, 960, 540), { 1920, 1080 }),
        "[0.500000, 0.000000, 0.000000, 0.500000, -0.250000, -0.250000]");
    EXPECT_EQ(ZVKOrbiskTransformStringWithRect(platform::Rect(0, 0, 1920, 1080), { 1920, 1080 }),
        ZVKOrbiskTransformStringWithAffineTransform({}));
    // The largest floats are written whole and read back unchanged.
    const double large = double(3e38f);
    const platform::AffineTransform huge { large, -large, large, large, -large, large };
    const std::string text = ZVKOrbiskTransformStringWithAffineTransform(huge);
    // The 50 characters are the bracket, 39 digits, the point with six zeros, and ", -" before the
    // next number.
    EXPECT_EQ(text.substr(0, 50), "[300000000549775575777803994281145270272.000000, -");
    EXPECT_EQ(CGAffineTransformWithZVKOrbiskTransformString(text)->internalTransform(), huge);
}

TEST(ZVKIdentifiers, AreMD5TextsOfFreshUUIDs)
{
    EXPECT_EQ(ZVKMD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ZVKMD5String("héllo"), "be50e8478cf24ff3595bc7307fb91b50");
    const std::string a = ZVKRandomMD5String();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, ZVKRandomMD5String());
}

TEST(ZVKFileNames, WatermarkExtensionsAndSynchronisationStates)
{
    EXPECT_TRUE(ZVKIsValidExtensionForVideoWatermark("MP4"));
    EXPECT_TRUE(ZVKIsValidExtensionForVideoWatermark("Mov"));
    EXPECT_FALSE(ZVKIsValidExtensionForVideoWatermark("png"));
    EXPECT_TRUE(ZVKIsValidExtensionForImageWatermark("JPEG"));
    EXPECT_FALSE(ZVKIsValidExtensionForImageWatermark("gif"));
    EXPECT_EQ(ZVKFileSynchronizer::synchronizingFileStateString(4), "Uploaded");
    // A number past the last named state gives no text, not an empty one.
    EXPECT_EQ(ZVKFileSynchronizer::synchronizingFileStateString(5), std::nullopt);
}

} // namespace
