/*
 * Checks the replay of a stream into the list of items open at a given time, the lists of distinct
 * and live items, and the debug drawing of a stream as step lines. The replay test asks one
 * analyzer for rising times and then for an earlier one, so the order of its queries is part of
 * what is tested. The drawing test goes from path points through command maps and colours to the
 * pixels of the finished image.
 */
#include "OrbiskCorvex/output/actions/ZVKActionsStreamDebugQuickLook.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamPlaybackAnalyzer.h"

#include <gtest/gtest.h>

namespace {

ZVKActionsStreamCommandRef command(ZVKActionsStreamCommandType type, const std::string& id, float time,
    std::optional<std::string> url = "https://a.org/page")
{
    auto c = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, id);
    c->commandType = type;
    c->time = time;
    c->resourceFullPath = std::move(url);
    c->contentType = ZVKActionsStreamContentTypeHtml;
    return c;
}

std::vector<std::string> ids(const ZVKActionsStreamPlaybackAnalyzer::InfoList& infos)
{
    std::vector<std::string> out;
    // An info without an identifier shows up as "?" instead of being skipped, so it cannot hide
    // from a list comparison.
    for (const auto& info : infos)
        out.push_back(info->identifier.value_or("?"));
    return out;
}

constexpr auto Create = ZVKActionsStreamCommandTypeCreate;

TEST(ZVKActionsStreamPlaybackAnalyzer, ReplaysTheOpenItemsAsPlaybackMoves)
{
    auto navigate = command(ZVKActionsStreamCommandTypeNavigate, "A", 2.5f, "https://b.org/next");
    // The empty address must leave the one set at 2.5 in place while the title set here still
    // takes effect.
    auto blank = command(ZVKActionsStreamCommandTypeNavigate, "A", 2.6f, "");
    blank->title = "renamed";
    auto stream = std::make_shared<ZVKActionsStream>(2, platform::Size {},
        ZVKActionsStreamCommandList { command(Create, "A", 1), command(Create, "B", 2), navigate, blank,
            command(ZVKActionsStreamCommandTypeBringToFront, "A", 3),
            command(ZVKActionsStreamCommandTypeClose, "A", 4) });
    auto analyzer = ZVKActionsStreamPlaybackAnalyzer::create(stream);
    ASSERT_TRUE(analyzer);
    EXPECT_FALSE(ZVKActionsStreamPlaybackAnalyzer::create(nullptr));
    EXPECT_TRUE(analyzer->infosForVisibleWexasAtTime(0.5f).empty());
    EXPECT_EQ(ids(analyzer->infosForVisibleWexasAtTime(1)), std::vector<std::string> { "A" })
        << "a command at the time counts";
    const auto atTwo = analyzer->infosForVisibleWexasAtTime(2.7f);
    EXPECT_EQ(ids(atTwo), (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(atTwo[0]->url, "https://b.org/next") << "a blank navigate keeps the address";
    EXPECT_EQ(atTwo[0]->title, "renamed");
    // Bringing A to the front moves it to the end of the list, so the list runs from back to
    // front.
    EXPECT_EQ(ids(analyzer->infosForVisibleWexasAtTime(3)), (std::vector<std::string> { "B", "A" }));
    EXPECT_EQ(ids(analyzer->infosForVisibleWexasAtTime(5)), std::vector<std::string> { "B" });
    // Going back from 5 to 1.5 must undo the close, the new address and the reordering, which the
    // analyzer cannot do by playing further commands forward.
    const auto rebuilt = analyzer->infosForVisibleWexasAtTime(1.5f);
    EXPECT_EQ(ids(rebuilt), std::vector<std::string> { "A" });
    EXPECT_EQ(rebuilt[0]->url, "https://a.org/page") << "rebuilt from the start with new infos";
}

TEST(ZVKActionsStreamPlaybackAnalyzer, DistinctAndLiveItems)
{
    auto liveA = command(Create, "L", 1);
    liveA->live = true;
    // The copy differs from the first only in its time, so both creates stand for one live item.
    auto liveB = liveA->copy();
    liveB->time = 2;
    auto link = command(Create, "D", 3, "rb-player://load-orbisk?id=X");
    auto stream = std::make_shared<ZVKActionsStream>(2, platform::Size {},
        ZVKActionsStreamCommandList { liveA, liveB, link,
            command(ZVKActionsStreamCommandTypeNavigate, "D", 4, "rb-player://load-orbisk?id=X&t=1"),
            command(ZVKActionsStreamCommandTypeNavigate, "D", 5, "rb-player://load-orbisk"),
            command(ZVKActionsStreamCommandTypeNavigate, "D", 6, "https://other.org/") });
    auto analyzer = ZVKActionsStreamPlaybackAnalyzer::create(stream);
    EXPECT_EQ(analyzer->liveWexas().size(), 1u);
    // The create and three navigations of D give two entries, not four: moving to another place in
    // document X, for one, is no new item.
    EXPECT_EQ(ids(analyzer->uniqueWexas()), (std::vector<std::string> { "L", "D", "D" }));
    EXPECT_EQ(analyzer->uniqueWexas()[1]->orbiskIDToOpen, "X");
}

TEST(ZVKActionsStreamDebugQuickLook, DrawsOneStepLinePerItem)
{
    const auto points = ZVKActionsStreamDebugQuickLook::pathWithCommands(
        { command(Create, "A", 10), command(ZVKActionsStreamCommandTypeClose, "A", 20) }, 20);
    // Points are time across and height up. The line runs along 0 from x = 2, rises to 20 at the
    // create, stays level until the close at 20 and drops back to 0.
    const std::vector<platform::Point> expected { { 2, 0 }, { 10, 0 }, { 10, 20 }, { 20, 20 }, { 20, 0 } };
    EXPECT_EQ(points, expected);

    // Of the three moves in a row one is kept, so A goes from four commands to two. The command
    // with an empty id gets no entry in the map.
    const auto reduced = ZVKActionsStreamDebugQuickLook::mapByRemoveSequentiallySameCommandsWithMap(
        ZVKActionsStreamDebugQuickLook::mapWithCommands({ command(Create, "A", 1),
            command(ZVKActionsStreamCommandTypeMove, "A", 2), command(ZVKActionsStreamCommandTypeMove, "A", 3),
            command(ZVKActionsStreamCommandTypeMove, "A", 4), command(Create, "", 5) }));
    ASSERT_EQ(reduced.size(), 1u);
    EXPECT_EQ(reduced.at("A").size(), 2u);

    ZVKActionsStreamCommandList twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(command(Create, std::string(1, char('a' + i)), float(i)));
    // The colour counter outlives a single call, so it has to start afresh for the first item to
    // get the first colour.
    ZVKActionsStreamDebugQuickLook::resetColorCounter();
    const auto colors = ZVKActionsStreamDebugQuickLook::colorsMapWithCommandsMap(
        ZVKActionsStreamDebugQuickLook::mapWithCommands(twelve));
    // There are eleven colours: item 12 wraps round to the colour of item 1, while item 11 still
    // has its own.
    EXPECT_EQ(colors.at("l"), colors.at("a")) << "the twelfth item reuses the first colour";
    EXPECT_NE(colors.at("k"), colors.at("a"));

    const QImage blank = ZVKActionsStreamDebugQuickLook::debugQuickLookObject(ZVKActionsStream(2));
    EXPECT_EQ(blank.size(), QSize(1024, 300));
    ZVKActionsStream one(2, {}, { command(Create, "A", 10), command(ZVKActionsStreamCommandTypeClose, "A", 20) });
    const QImage drawn = ZVKActionsStreamDebugQuickLook::debugQuickLookObject(one);
    int redRows = 0;
    // The image is 300 rows high and rows count from the top, so height 20 lies near row 300 - 20
    // = 280. The loop looks four rows to either side, at x = 15, halfway between create and close,
    // and a total of 1 also shows that the line is one pixel thick.
    for (int row = 276; row <= 284; ++row)
        redRows += qRed(drawn.pixel(15, row)) == 255 && qAlpha(drawn.pixel(15, row)) == 255;
    EXPECT_EQ(redRows, 1) << "the red line at height 20, counted from the bottom";
    // Away from the line the background stays fully transparent.
    EXPECT_EQ(qAlpha(drawn.pixel(15, 150)), 0);
}

} // namespace
