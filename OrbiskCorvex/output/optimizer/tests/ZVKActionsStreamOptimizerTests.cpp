/*
 * Checks the optimizer by building small clips in memory, combining them and comparing the result
 * with texts written by hand. Commands, kept ranges and tracks are wrapped into a placed clip, the
 * clips go through a whole combine, and the stream that comes out is turned into a line such as
 * "create@2 close@9". The tests go from cuts inside one clip to joins between clips, view
 * identifiers, stray commands and tracks, and end with a cancel at each possible question. Nothing
 * is shared between tests, so they can run in any order.
 */
#include "OrbiskCorvex/output/optimizer/_ZVKActionsStreamOptimizer.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Data = std::shared_ptr<_ZVKVideoCompositionCreatorVideoData>;

// The default path is one and the same picture, so commands made without a path all show one file.
// Tests that need separate files or web pages pass their own path and content type.
ZVKActionsStreamCommandRef command(ZVKActionsStreamCommandType type, float time, const std::string& view,
    std::optional<std::string> path = "/media/picture.png",
    ZVKActionsStreamContentType content = ZVKActionsStreamContentTypeImage)
{
    auto made = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, view);
    made->commandType = type;
    made->time = time;
    made->resourceFullPath = std::move(path);
    made->contentType = content;
    return made;
}

// A clip kept over the given ranges (seconds), placed at `start` in the composition for as long
// as its kept material lasts.
Data clip(const std::string& id, ZVKActionsStreamCommandList commands, std::vector<std::pair<double, double>> ranges,
    double start, _ZVKVideoCompositionCreatorVideoData::Tracks tracks = {})
{
    auto stream = std::make_shared<ZVKActionsStream>(2);
    stream->pushCommandsFromArray(commands);
    auto data = std::make_shared<_ZVKVideoCompositionCreatorVideoData>(
        nullptr, id, stream, std::move(tracks), 1.0f, std::weak_ptr<void> {});
    _ZVKVideoCompositionCreatorTrackData::TimeRanges kept;
    double total = 0;
    for (const auto& [s, d] : ranges) {
        kept.push_back(_ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(s, d));
        total += d;
    }
    data->setTimeRanges(kept);
    // The place lasts exactly as long as the kept ranges together, so times are shifted but not
    // stretched. Ranges 0 to 5 and 8 to 12 at start 0 make a place from 0 to 9 s.
    data->timeRangeInComposition = _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(start, total);
    return data;
}

struct Result {
    ZVKActionsStreamRef stream;
    _ZVKActionsStreamOptimizer::Tracks tracks;
};

// The lambda can fill result by reference because the completion has run by the time the call
// returns. An error fails the test that called, and the resource paths are ignored.
Result combine(const _ZVKActionsStreamOptimizer::VideoDatas& clips, bool twoFields = true)
{
    Result result;
    _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData(
        clips, -1, twoFields, [&](ZVKActionsStreamRef stream, const auto& tracks, const auto&, ZVKErrorRef error) {
            EXPECT_EQ(error, nullptr);
            result = { stream, tracks };
        });
    return result;
}

// "create@2 move@5 ..." with every command's view.
std::string summary(const ZVKActionsStreamRef& stream, std::set<std::string>* views = nullptr)
{
    std::string text;
    for (const auto& c : stream->commands()) {
        char time[16];
        // Rounded to hundredths because times are floats: 2.05f is really 2.04999995 and has to
        // print as 2.05. A negative zero would print as "-0", so an expected "@0" also says that
        // the time came out as plain zero.
        std::snprintf(time, sizeof time, "%g", std::round(double(c->time) * 100) / 100);
        text += (text.empty() ? "" : " ") + c->commandTypeAsString().value_or("?") + "@" + time;
        // The set gathers views over the whole stream, so a size of 1 means that every command
        // belongs to one view.
        if (views)
            views->insert(c->viewIdentifier());
    }
    return text;
}

TEST(ActionsStreamOptimizer, ItemsOpenAcrossACutAreClosedAndReopenedThenJoined)
{
    // Kept 0-5 s and 8-12 s; the view is created at 2 s and never closed.
    const auto data = clip("a", { command(ZVKActionsStreamCommandTypeCreate, 2, "7") }, { { 0, 5 }, { 8, 4 } }, 0);
    std::set<std::string> views;
    const auto result = combine({ data });
    // combine asks for version -1, and the stream comes out as version 0.
    EXPECT_EQ(result.stream->version(), 0);
    // The first range ends at 5 s, where the view is closed, and the second opens it again at that
    // same composition time; the join turns both into moves. The view is still open at the end, so
    // a close is added at 5 + 4 = 9 s.
    EXPECT_EQ(summary(result.stream, &views), "create@2 move@5 move@5 close@9");
    ASSERT_EQ(views.size(), 1u);
    // The short "7" has been replaced by an identifier of 32 characters.
    EXPECT_EQ(views.begin()->size(), 32u);
    // The clip's own stream is untouched.
    EXPECT_EQ(data->actionsStream()->commands().size(), 1u);
    // The new identifier must not leak back into the clip, which would make a second combine of
    // the same clip start from changed input.
    EXPECT_EQ(data->actionsStream()->commands()[0]->viewIdentifier(), "7");
}

TEST(ActionsStreamOptimizer, OneFileShownAcrossTwoClipsStaysOneView)
{
    struct Case {
        double secondStart;
        const char* expected;
    };
    for (const Case& c :
        { Case { 5.0, "create@0.5 move@5 move@5 close@10" }, Case { 5.05, "create@0.5 move@5.05 close@10.05" } }) {
        const auto first = clip("a", { command(ZVKActionsStreamCommandTypeCreate, 0.5f, "1") }, { { 0, 5 } }, 0);
        const auto second
            = clip("b", { command(ZVKActionsStreamCommandTypeCreate, 0, "1") }, { { 0, 5 } }, c.secondStart);
        std::set<std::string> views;
        EXPECT_EQ(summary(combine({ first, second }).stream, &views), c.expected) << c.secondStart;
        EXPECT_EQ(views.size(), 1u) << c.secondStart;
    }
}

// The first view already has a 32-digit identifier and keeps it in both modes. With two fields,
// "2" and "3" stay separate although they show one file, which gives three views; with one field
// they share a view, which leaves two.
TEST(ActionsStreamOptimizer, ViewIdentifiers)
{
    const std::string hash = "0123456789abcdef0123456789abcdef";
    const auto data = clip("a",
        { command(ZVKActionsStreamCommandTypeCreate, 1, hash, "/media/one.png"),
            command(ZVKActionsStreamCommandTypeCreate, 1, "2", "/media/two.png"),
            command(ZVKActionsStreamCommandTypeCreate, 1, "3", "/media/two.png") },
        { { 0, 4 } }, 0);
    std::set<std::string> twoFields;
    summary(combine({ data }, true).stream, &twoFields);
    EXPECT_EQ(twoFields.size(), 3u);
    EXPECT_TRUE(twoFields.count(hash));
    // Without the view in the key, the two views of one file become one.
    std::set<std::string> oneField;
    summary(combine({ data }, false).stream, &oneField);
    EXPECT_EQ(oneField.size(), 2u);
    EXPECT_TRUE(oneField.count(hash));
    for (const auto& view : oneField)
        EXPECT_EQ(view.size(), 32u);
}

// The move and the close of views that were never created disappear, and the second create of
// "twice" at the same time is dropped. Both views that remain are still open when the range ends,
// so each gets a close at 4 s.
TEST(ActionsStreamOptimizer, OrphansDuplicatesAndWebNavigations)
{
    const std::string web = "fedcba9876543210fedcba9876543210";
    const auto data = clip("a",
        { command(ZVKActionsStreamCommandTypeMove, 0.5f, "orphan"),
            command(ZVKActionsStreamCommandTypeClose, 0.6f, "shut"),
            command(ZVKActionsStreamCommandTypeCreate, 1, "twice"),
            command(ZVKActionsStreamCommandTypeCreate, 1, "twice"),
            // A hash-like identifier keeps one view across its pages.
            command(
                ZVKActionsStreamCommandTypeCreate, 1.5f, web, "https://a.example/", ZVKActionsStreamContentTypeHtml),
            command(
                ZVKActionsStreamCommandTypeMove, 2.5f, web, "https://b.example/", ZVKActionsStreamContentTypeHtml) },
        { { 0, 4 } }, 0);
    const auto result = combine({ data });
    EXPECT_EQ(summary(result.stream), "create@1 create@1.5 navigate@2.5 move@2.5 close@4 close@4");
    // The page changes at 2.5 s, so a navigate goes in ahead of the move. Index 2 is that
    // navigate, after the two creates, and it carries the new address.
    EXPECT_EQ(result.stream->commands()[2]->resourceFullPath, "https://b.example/");

    // A clip whose actions are skipped gives no commands, but its tracks count.
    auto scenes = ZVKSceneChangesTrack::newWithInfo();
    scenes->addSceneChange(ZVKSceneChange::newWithIdentifier("s", 1, 1.0, "Intro", std::nullopt));
    const auto skipped = clip("b", { command(ZVKActionsStreamCommandTypeCreate, 1, "x") }, { { 0, 4 } }, 0, { scenes });
    skipped->skipActionsStreamProcessing = true;
    // The stream itself must still exist here; it is merely empty.
    const auto alone = combine({ skipped });
    EXPECT_TRUE(alone.stream->commands().empty());
    ASSERT_EQ(alone.tracks.size(), 1u);

    EXPECT_FALSE(_ZVKActionsStreamOptimizer::optimizeActionStream(nullptr));
}

// Covers a text clip and a scene clip in one combine, since text tracks come out per clip and
// scene changes in a single track after them.
TEST(ActionsStreamOptimizer, TracksAreClippedToTheKeptRanges)
{
    auto scenes = ZVKSceneChangesTrack::newWithInfo();
    scenes->addSceneChange(ZVKSceneChange::newWithIdentifier("kept", 1, 3.0, std::nullopt, std::nullopt));
    scenes->addSceneChange(ZVKSceneChange::newWithIdentifier("dropped", 1, 5.0, std::nullopt, std::nullopt));
    // The ranges keep 2.5 + 4 = 6.5 s and the place lasts as long, so a change at 3 s lands at 3 /
    // 6.5 * 6.5 + 100 = 103 s. The division may leave a rounding error, so that time is compared
    // with a tolerance.
    const auto scenesClip = clip("s", {}, { { 0, 2.5 }, { 10, 4 } }, 100, { scenes });

    const auto alternative = ZVKTextTrackItemAlternative::create("words");
    auto text = ZVKTextTrack::createWithLanguage("en", {}, nullptr,
        { ZVKTextTrackItem::create("across", 1.0, 6.0, std::nullopt, nullptr, 0, { alternative }),
            ZVKTextTrackItem::create("before", 0.5, 1.5, std::nullopt, nullptr, 0, { alternative }),
            ZVKTextTrackItem::create("edge", 1.0, 2.0, std::nullopt, nullptr, 0, { alternative }) });
    // The range runs from 2 to 6 s. "across" loses its first second, "before" ends at 1.5 s and is
    // dropped, and "edge" ends right at 2 s, which leaves a piece of zero length.
    const auto textClip = clip("t", {}, { { 2.0, 4.0 } }, 0, { text });

    const auto result = combine({ textClip, scenesClip });
    // The text track is at index 0 and the scene track at index 1.
    ASSERT_EQ(result.tracks.size(), 2u);
    const auto* combinedText = dynamic_cast<const ZVKTextTrack*>(result.tracks[0].get());
    ASSERT_TRUE(combinedText);
    EXPECT_EQ(combinedText->info(), text->info());
    ASSERT_EQ(combinedText->items().size(), 2u);
    EXPECT_EQ(combinedText->items()[0]->startTime(), 2.0);
    EXPECT_EQ(combinedText->items()[0]->endTime(), 6.0);
    EXPECT_EQ(combinedText->items()[1]->identifier(), "edge");
    EXPECT_EQ(combinedText->items()[1]->endTime() - combinedText->items()[1]->startTime(), 0.0);

    const auto* combinedScenes = dynamic_cast<const ZVKSceneChangesTrack*>(result.tracks[1].get());
    ASSERT_TRUE(combinedScenes);
    ASSERT_EQ(combinedScenes->sceneChanges().size(), 1u);
    EXPECT_EQ(combinedScenes->sceneChanges()[0]->identifier(), "kept");
    // 3 s of kept material, placed at 100 s.
    EXPECT_DOUBLE_EQ(combinedScenes->sceneChanges()[0]->time(), 103.0);
}

// An exact rejoin turns each create, in order, and the first close of its item at its very time
// not taken yet into moves; a nearby one (within 0.1 s) turns the creates of a run of closes and
// creates into moves and drops the item's other commands inside the run.
TEST(ActionsStreamOptimizer, CreatesAndClosesOfOneItemAreJoinedInOrder)
{
    constexpr auto Create = ZVKActionsStreamCommandTypeCreate;
    constexpr auto Close = ZVKActionsStreamCommandTypeClose;
    constexpr auto Move = ZVKActionsStreamCommandTypeMove;
    struct Case {
        const char* what;
        ZVKActionsStreamCommandList commands;
        const char* expected;
    };
    // In the first case each close and create at 2 s becomes a move, which makes four. In the
    // third the run goes from 2 to 2.15 s: the creates at 2.05 and 2.15 become moves, while the
    // closes at 2 and 2.1 and the move at 2.02 go. In the last, the create of "b" at 2 s falls
    // inside the run of "a" and is left alone.
    const Case cases[] = {
        { "closed and created again at one time, twice",
            { command(Create, 1, "a"), command(Close, 2, "a"), command(Create, 2, "a"), command(Close, 2, "a"),
                command(Create, 2, "a"), command(Close, 3, "a") },
            "create@1 move@2 move@2 move@2 move@2 close@3" },
        { "both zeros are one time",
            { command(Create, 0.0f, "a"), command(Close, -0.0f, "a"), command(Create, -0.0f, "a"),
                command(Close, 1, "a") },
            "create@0 move@0 move@0 close@1" },
        { "a run of nearby closes and creates, with a move inside",
            { command(Create, 1, "a"), command(Close, 2, "a"), command(Move, 2.02f, "a"), command(Create, 2.05f, "a"),
                command(Close, 2.1f, "a"), command(Create, 2.15f, "a"), command(Close, 4, "a") },
            "create@1 move@2.05 move@2.15 close@4" },
        { "another item's commands inside the run stay",
            { command(Create, 1, "a"), command(Close, 2, "a"), command(Create, 2, "b"), command(Create, 2.05f, "a"),
                command(Close, 3, "b"), command(Close, 4, "a") },
            "create@1 create@2 move@2.05 close@3 close@4" },
    };
    // The clip is kept from 0 to 5 s and placed at 0, so the expected times are the input times.
    for (const Case& c : cases)
        EXPECT_EQ(summary(combine({ clip("a", c.commands, { { 0, 5 } }, 0) }).stream), c.expected) << c.what;
}

// A build cancelled while it combines ends with the cancelled result wherever the cancel lands:
// the question is asked every thousand or so items, in every step, and never again after a yes.
TEST(ActionsStreamOptimizer, ACancelEndsTheCombineWhereverItLands)
{
    ZVKActionsStreamCommandList commands;
    ZVKTextTrack::Items words;
    auto scenes = ZVKSceneChangesTrack::newWithInfo();
    // Gives 3000 commands, 1500 words and 1500 scene changes. Each list is longer than the
    // thousand or so items between two questions, so a step that works through one of them has a
    // chance to ask. The last close is at 15.99 s, well inside the kept 40 s.
    for (int i = 0; i < 1500; ++i) {
        const std::string item = std::to_string(i);
        commands.push_back(command(ZVKActionsStreamCommandTypeCreate, float(i) / 100, item));
        commands.push_back(command(ZVKActionsStreamCommandTypeClose, float(i) / 100 + 1, item));
        words.push_back(ZVKTextTrackItem::create(
            item, i * 0.01, i * 0.01 + 0.01, std::nullopt, nullptr, 0, { ZVKTextTrackItemAlternative::create("w") }));
        scenes->addSceneChange(ZVKSceneChange::newWithIdentifier(item, 1, i * 0.01, std::nullopt, std::nullopt));
    }
    const auto data = clip("a", commands, { { 0, 40 } }, 0,
        { ZVKTextTrack::createWithLanguage("en", {}, nullptr, std::move(words)), scenes });

    // The first run never cancels. It counts the questions, which sets how many places the loop
    // below tries, and shows that merely being asked does not change the stream.
    int asked = 0;
    ZVKActionsStreamRef uncancelled;
    _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData(
        { data }, -1, true, [&](ZVKActionsStreamRef stream, const auto&, const auto&, auto) { uncancelled = stream; },
        [&] {
            ++asked;
            return false;
        });
    ASSERT_TRUE(uncancelled);
    EXPECT_EQ(summary(uncancelled), summary(combine({ data }).stream));
    // Guards the loop itself: with few questions it would try few places and prove little.
    ASSERT_GT(asked, 20);

    for (int cancelAt = 1; cancelAt <= asked; ++cancelAt) {
        int questions = 0;
        int completions = 0;
        _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData(
            { data }, -1, true,
            [&](ZVKActionsStreamRef stream, const auto& tracks, const auto&, ZVKErrorRef error) {
                ++completions;
                EXPECT_EQ(stream, nullptr);
                EXPECT_TRUE(tracks.empty());
                // An ASSERT in a lambda leaves only the lambda, so the counts after the call are
                // still checked.
                ASSERT_TRUE(error);
                EXPECT_EQ(error->domain(), kZVKActionsStreamOptimizerErrorDomain);
                EXPECT_EQ(error->code(), kZVKActionsStreamOptimizerErrorCancelled);
            },
            [&] { return ++questions == cancelAt; });
        EXPECT_EQ(completions, 1) << cancelAt;
        // The answer is true for question number cancelAt alone. One more question after it would
        // raise the count above cancelAt and fail here.
        EXPECT_EQ(questions, cancelAt) << cancelAt;
    }
}

} // namespace
