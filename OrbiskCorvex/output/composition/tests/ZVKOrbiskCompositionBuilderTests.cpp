/*
 * Tests the building of a composition from clips, transitions and music, using small media files
 * that ffmpeg makes once for the suite. Some tests call the builder's static steps directly, with
 * clips whose movie is missing when only the lengths matter. The others run a whole build through
 * a helper that waits for the completion, and then check the timeline, the layer transitions, the
 * actions stream or the error.
 */
#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/output/composition/ZVKCustomVideoTransitionCompositionItem.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;

namespace {

using platform::MediaTime;

class CompositionBuilder : public ::testing::Test {
protected:
    // Needs ffmpeg on the command path. The files are a 5 s movie and 30 s of music, and the
    // expected numbers in the tests follow from those lengths.
    static void SetUpTestSuite()
    {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "zvkbuilder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=s=64x48:r=25:d=5 -c:v libx264 -preset ultrafast "
                               "-pix_fmt yuv420p "
                      + (folder / "clip.mp4").string())
                                  .c_str()),
            0);
        ASSERT_EQ(
            std::system(("ffmpeg -v error -y -f lavfi -i sine=d=30 " + (folder / "music.wav").string()).c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    // A clip of the given ranges (seconds) of a movie; a missing movie still has its ranges.
    static std::shared_ptr<ZVKVideoClipCompositionItem> clip(double seconds, const char* movie = "clip.mp4")
    {
        auto item = ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath((folder / movie).string()));
        item->setRanges({ { MediaTime::zero(), MediaTime::fromSeconds(seconds, 600) } });
        return item;
    }
    // Runs one build and blocks until its completion delivers data or an error. The completion
    // writes to a promise on this stack frame, so the function must not return before it has run.
    static std::pair<std::shared_ptr<ZVKOrbiskCompositionData>, ZVKErrorRef> build(
        ZVKOrbiskCompositionBuilderParameters parameters, bool cancel = false)
    {
        std::promise<std::pair<std::shared_ptr<ZVKOrbiskCompositionData>, ZVKErrorRef>> done;
        // Moves the parameters out, so it can run only once.
        const auto start = [&] {
            const auto cancelBuild = ZVKOrbiskCompositionBuilder::compositionWithParameters(
                std::move(parameters), [&](auto data, ZVKErrorRef error) {
                    // A promise takes one value and throws on a second, so this also relies on the
                    // completion being called a single time.
                    done.set_value({ data, error });
                });
            if (cancel)
                cancelBuild();
        };
        // Cancelled from the main queue, as a caller does: before the completion can run there.
        if (cancel)
            BDMainQueue()->post(start);
        else
            start();
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }

    static inline fs::path folder;
};

// The step rewrites the transition's type to 0 when a neighbouring clip is too short. A plain
// half-second transition fails beside a 0.3 s clip and stays beside 1 s clips. For the custom one,
// the clip before must be longer than 0.55 s, with 0.6 s enough, and the clip after longer than
// 1.5 s, with 1.6 s enough.
TEST_F(CompositionBuilder, TransitionsTooLongForTheirClipsBecomeCuts)
{
    struct Case {
        double before, after;
        std::shared_ptr<ZVKTransitionCompositionItem> transition;
        std::int64_t expected;
    };
    const auto movie = ZVKAsset::assetWithPath((folder / "clip.mp4").string());
    // Makes a new item for each case, because the step under test changes the item it is given.
    const auto custom = [&] {
        return ZVKCustomVideoTransitionCompositionItem::create(MediaTime::make(2, 1), movie, MediaTime::make(1, 2));
    };
    const Case cases[] = {
        { 0.3, 1.0, std::make_shared<ZVKTransitionCompositionItem>(1, MediaTime::make(1, 2)), 0 },
        { 1.0, 1.0, std::make_shared<ZVKTransitionCompositionItem>(1, MediaTime::make(1, 2)), 1 },
        { 0.6, 1.6, custom(), 10 },
        { 0.55, 1.6, custom(), 0 },
        { 0.6, 1.5, custom(), 0 },
    };
    for (const Case& c : cases) {
        // With no movie behind them, these clips have only their ranges to give a length.
        ZVKOrbiskCompositionBuilder::_setNoneTransitionIfClipDurationIsTooSmall(
            { clip(c.before, "missing.mp4"), c.transition, clip(c.after, "missing.mp4") });
        EXPECT_EQ(c.transition->transitionType(), c.expected) << c.before << " " << c.after;
    }
}

// The answer is the smallest of the requested duration and half of each neighbouring movie, so 1 s
// stays 1 s and 4 s is cut to 2.5 s.
TEST_F(CompositionBuilder, ATransitionLastsAtMostHalfOfTheNearestClipOnEitherSide)
{
    // clip.mp4 lasts 5 s: half of it is 2.5 s whatever the clip's ranges; a missing movie has none.
    const auto transition = [](double seconds) {
        return std::make_shared<ZVKTransitionCompositionItem>(1, MediaTime::fromSeconds(seconds, 600));
    };
    const auto longest = [](std::size_t position, std::vector<std::shared_ptr<ZVKCompositionItem>> items) {
        return ZVKOrbiskCompositionBuilder::_minTransitionDurationWithPosition(position, items);
    };
    EXPECT_DOUBLE_EQ(longest(1, { clip(1), transition(1), clip(1) }).value(), 1.0);
    EXPECT_DOUBLE_EQ(longest(1, { clip(1), transition(4), clip(1) }).value(), 2.5);
    // The nearest clips are found past other transitions.
    EXPECT_DOUBLE_EQ(longest(2, { clip(1), transition(1), transition(3), clip(1) }).value(), 2.5);
    // A missing movie has a length of zero, and half of that leaves no room for a transition.
    EXPECT_DOUBLE_EQ(longest(1, { clip(1, "missing.mp4"), transition(1), clip(1) }).value(), 0.0);
    // With no clip after the transition, the clip before it sets the limit alone.
    EXPECT_DOUBLE_EQ(longest(1, { clip(1), transition(3) }).value(), 2.5);
    // There is no value for a transition in first place, for a position that holds a clip, or for
    // one past the end of the list.
    for (std::size_t position : { 0, 2, 3 })
        EXPECT_FALSE(longest(position, { transition(1), clip(1), clip(1) }).has_value()) << position;
}

// Seven clips of 10 s make an edit of 70 s. Looping 30 s of music over it takes three items of 30,
// 30 and 10 s, so the last one is cut short.
TEST_F(CompositionBuilder, MusicCoversTheEditOnceOrLooped)
{
    const auto music = ZVKAsset::assetWithPath((folder / "music.wav").string());
    std::vector<std::shared_ptr<ZVKCompositionItem>> items;
    for (int i = 0; i < 7; ++i)
        items.push_back(clip(10, "missing.mp4"));
    const auto looped = ZVKOrbiskCompositionBuilder::_audioTracksAssets({ music }, 0.5f, true, items);
    ASSERT_EQ(looped.size(), 3u);
    EXPECT_EQ(looped[2]->timeRanges().at(0)->duration(), MediaTime::make(10, 1));
    EXPECT_EQ(looped[0]->customGain(), 0.5f);
    // The file that does not exist is left out without failing the rest, and the music is used
    // once at its full 30 s.
    const auto once = ZVKOrbiskCompositionBuilder::_audioTracksAssets(
        { ZVKAsset::assetWithPath((folder / "none.wav").string()), music }, 0.5f, false, items);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0]->mediaDuration, MediaTime::make(30, 1));
}

// Two 5 s clips that share 1 s last 9 s in both cases. The timeline reports them differently: type
// 1 is an entry from 4 s that lasts 1 s, while type 9 is an entry of no length at 5 s.
TEST_F(CompositionBuilder, BuildsTheEditWithItsTimeline)
{
    struct Case {
        std::int64_t type;
        double transitionStart, transitionDuration, total;
    };
    for (const Case& c : { Case { 1, 4, 1, 9 }, Case { 9, 5, 0, 9 } }) {
        ZVKOrbiskCompositionBuilderParameters parameters;
        parameters.outputSize = { 64, 48 };
        const auto a = clip(5), b = clip(5);
        parameters.compositionItems
            = { a, std::make_shared<ZVKTransitionCompositionItem>(c.type, MediaTime::make(1, 1)), b };
        const auto [data, error] = build(parameters);
        ASSERT_EQ(error, nullptr) << c.type;
        ASSERT_TRUE(data);
        EXPECT_EQ(data->composition->duration(), MediaTime::fromSeconds(c.total, 600)) << c.type;
        ASSERT_EQ(data->timeline.size(), 3u);
        EXPECT_EQ(data->timeline[1].startTime, c.transitionStart) << c.type;
        EXPECT_EQ(data->timeline[1].duration, c.transitionDuration) << c.type;
        const auto& layers = data->videoComposition->instructions.at(0).layerInstructions;
        ASSERT_EQ(layers.size(), 2u);
        // For type 1 only the incoming layer carries the transition and the outgoing one gets 0.
        // Type 9 is set on both layers.
        EXPECT_EQ(layers[0].endTransition->type, c.type == 1 ? 0 : 9);
        EXPECT_EQ(layers[1].startTransition->type, c.type);
        ASSERT_TRUE(data->actionsStream);
    }
    ZVKOrbiskCompositionBuilderParameters single;
    single.compositionItems = { clip(5) };
    // A cancelled build still calls its completion, with no data and the builder's own error, so a
    // caller waiting for it is always released.
    const auto [none, cancelled] = build(single, true);
    EXPECT_EQ(none, nullptr);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->domain(), "ZVKOrbiskCompositionBuilderErrorDomain");
    EXPECT_EQ(cancelled->code(), 2);
}

// The clips' actions streams are combined into one of the version asked for; a version the stream
// cannot be written in ends the build with the combiner's error, never a stream that is not there.
TEST_F(CompositionBuilder, TheActionsStreamCombinersErrorEndsTheBuild)
{
    struct Case {
        std::int64_t version;
        std::int64_t written; // the stream's version, or -2 for the error
    };
    // Asking for -1 gives a stream of version 0. The last case has 32 zero low bits, so cutting it
    // down to a 32-bit number would turn it into 0 and wrongly let it through.
    for (const Case& c : { Case { -1, 0 }, Case { 2, 2 }, Case { 3, -2 }, Case { -2, -2 }, Case { 1ll << 32, -2 } }) {
        SCOPED_TRACE(c.version);
        ZVKOrbiskCompositionBuilderParameters parameters;
        parameters.outputSize = { 64, 48 };
        parameters.actionsStreamVersion = c.version;
        parameters.compositionItems = { clip(2) };
        const auto [data, error] = build(parameters);
        if (c.written >= 0) {
            ASSERT_EQ(error, nullptr);
            ASSERT_TRUE(data && data->actionsStream);
            EXPECT_EQ(data->actionsStream->version(), c.written);
            continue;
        }
        EXPECT_EQ(data, nullptr);
        ASSERT_TRUE(error);
        // The domain is the combiner's and not the builder's, which shows that the error is passed
        // on as it came.
        EXPECT_EQ(error->domain(), "ZVKActionsStreamOptimizerErrorDomain");
        EXPECT_EQ(error->code(), 1);
    }
}

} // namespace
