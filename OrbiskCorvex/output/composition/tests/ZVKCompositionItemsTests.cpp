/*
 * Checks the rules the composition items apply on their own: how long transitions and clips last,
 * which custom transitions are refused, and which watermark paths count as having alpha. No media
 * is made; the paths only serve to build the objects.
 */
#include "OrbiskCorvex/output/composition/ZVKCustomVideoTransitionCompositionItem.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionWatermark.h"
#include "OrbiskCorvex/output/composition/ZVKVideoClipCompositionItem.h"

#include <gtest/gtest.h>

namespace {

using platform::MediaTime;

// A dissolve without a usable duration gets half a second, a cut lasts no time whatever it is
// given, and type 1 keeps its 2 s.
TEST(CompositionItems, TransitionDurationsFollowTheirKind)
{
    struct Case {
        std::int64_t type;
        MediaTime given;
        MediaTime expected;
    };
    for (const Case& c :
        { Case { 4, MediaTime::zero(), MediaTime::make(1, 2) }, Case { 4, MediaTime::invalid(), MediaTime::make(1, 2) },
            Case { 0, MediaTime::make(2, 1), MediaTime::zero() },
            Case { 1, MediaTime::make(2, 1), MediaTime::make(2, 1) } }) {
        const ZVKTransitionCompositionItem item(c.type, c.given);
        EXPECT_EQ(item.duration(), c.expected) << c.type;
    }
    ZVKTransitionCompositionItem cut(0, MediaTime::make(2, 1));
    // The two seconds given to the cut are not remembered: turned into a dissolve, it takes the
    // default half second.
    cut.setTransitionType(ZVKCompositionTransitionTypeDissolve);
    EXPECT_EQ(cut.duration(), MediaTime::make(1, 2));

    const auto movie = ZVKAsset::assetWithPath("/nowhere/transition.mov");
    // Refused because the last time, 2 s, is longer than the first, 1 s; below, 1/2 s is accepted.
    // The movie's file need not exist for that.
    EXPECT_FALSE(ZVKCustomVideoTransitionCompositionItem::create(MediaTime::make(1, 1), movie, MediaTime::make(2, 1)));
    EXPECT_FALSE(
        ZVKCustomVideoTransitionCompositionItem::create(MediaTime::make(1, 1), nullptr, MediaTime::make(1, 2)));
    const auto custom
        = ZVKCustomVideoTransitionCompositionItem::create(MediaTime::make(1, 1), movie, MediaTime::make(1, 2));
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->transitionType(), ZVKCompositionTransitionTypeCustomVideo);
}

TEST(CompositionItems, ClipsLastAsLongAsTheirRanges)
{
    EXPECT_FALSE(ZVKVideoClipCompositionItem::create(nullptr));
    const auto clip = ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath("/nowhere/clip.mp4"));
    EXPECT_EQ(clip->customGain(), 1.0f);
    EXPECT_EQ(clip->ranges().size(), 1u);
    clip->setRanges(
        { { MediaTime::make(7, 1), MediaTime::make(2, 1) }, { MediaTime::make(1, 1), MediaTime::make(3, 1) } });
    // The sum of the durations, 2 s + 3 s. The ranges' starts and their order, 7 s before 1 s,
    // play no part.
    EXPECT_EQ(clip->duration(), MediaTime::make(5, 1));
    // Two items on the same asset still get identifiers of their own.
    EXPECT_NE(clip->identifier(), ZVKVideoClipCompositionItem::create(clip->videoAsset())->identifier());
}

TEST(CompositionItems, WatermarksWithAlpha)
{
    struct Case {
        const char* path;
        bool alpha;
    };
    // The path alone decides, and upper case counts the same as lower. A .jpeg counts as having
    // alpha and a .gif does not; a .mov does only with .rgba before it.
    for (const Case& c : { Case { "/w/logo.PNG", true }, Case { "/w/logo.jpeg", true }, Case { "/w/clip.mov", false },
             Case { "/w/clip.rgba.mov", true }, Case { "/w/clip.MP4", false }, Case { "/w/logo.gif", false } }) {
        const ZVKOrbiskCompositionWatermark watermark(c.path, platform::AffineTransform::identity());
        EXPECT_EQ(watermark.videoContainsAlpha(), c.alpha) << c.path;
        EXPECT_EQ(watermark.contentMode, 2u);
        EXPECT_EQ(watermark.opacity, 1.0);
    }
}

} // namespace
