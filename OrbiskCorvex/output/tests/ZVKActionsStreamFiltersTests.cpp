/*
 * Checks how an actions stream picks out and deletes commands by lifetime, spacing, opened range
 * and time range, and how it gathers resource paths and counts. Each test builds its commands with
 * one helper, hands them to a stream and compares index sets or sizes with values worked out by
 * hand. The stream works on the very command objects it is given, so an edit made during a
 * deletion shows through the test's own references.
 */
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"

#include <gtest/gtest.h>

namespace {

ZVKActionsStreamCommandRef command(ZVKActionsStreamCommandType type, const std::string& id, float time,
    std::optional<std::string> url = "/r/a.png", ZVKActionsStreamContentType content = ZVKActionsStreamContentTypeImage)
{
    auto c = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, id);
    c->commandType = type;
    c->time = time;
    c->resourceFullPath = std::move(url);
    c->contentType = content;
    return c;
}

constexpr auto Create = ZVKActionsStreamCommandTypeCreate;
constexpr auto Move = ZVKActionsStreamCommandTypeMove;
constexpr auto Close = ZVKActionsStreamCommandTypeClose;
constexpr auto Navigate = ZVKActionsStreamCommandTypeNavigate;

TEST(ZVKActionsStreamFilters, ShortLifetimesAreDeletedWithEverythingBetween)
{
    struct Case {
        const char* what;
        ZVKActionsStreamCommandList commands;
        size_t deleted;
    };
    // A lifetime runs from a create to the close of the same item. The first case lasts 1.05 - 1.0
    // = 0.05 s, under the 0.1 s limit, so the move in between goes too. Without both ends there is
    // no lifetime to measure and nothing is deleted.
    const Case cases[] = {
        { "closed after 0.05 s", { command(Create, "x", 1.0f), command(Move, "x", 1.02f), command(Close, "x", 1.05f) },
            3 },
        { "closed after 0.2 s", { command(Create, "x", 1.0f), command(Move, "x", 1.02f), command(Close, "x", 1.20f) },
            0 },
        { "only the short second life",
            { command(Create, "x", 1), command(Close, "x", 6), command(Create, "x", 7), command(Close, "x", 7.05f) },
            2 },
        { "never closed", { command(Create, "x", 1), command(Move, "x", 1.01f) }, 0 },
        { "a close without a create", { command(Move, "x", 1), command(Close, "x", 1.01f) }, 0 },
    };
    for (const auto& c : cases) {
        ZVKActionsStream stream(2, {}, c.commands);
        const auto deleted = stream.deleteCommandsWithSmallLifeTime(0.1f);
        EXPECT_EQ(deleted.size(), c.deleted) << c.what;
        // Checks the stream itself as well as the returned list: the third case must still hold
        // the two commands of the long first life.
        EXPECT_EQ(stream.commands().size(), c.commands.size() - c.deleted) << c.what;
    }
}

TEST(ZVKActionsStreamFilters, BurstsCollapseOntoTheirFirstCommand)
{
    auto first = command(Move, "x", 0.0f);
    auto second = command(Move, "x", 0.005f);
    second->transform.tx = 5;
    auto third = command(Move, "x", 0.020f);
    auto navigate = command(Navigate, "x", 0.021f);
    auto noPathA = command(Move, "y", 0, std::nullopt);
    auto noPathB = command(Move, "y", 0.001f, std::nullopt);
    ZVKActionsStream stream(2, {}, { first, second, third, navigate, noPathA, noPathB });
    // Only the move at 0.005 s lies within 0.01 s of the first. The one at 0.020 s is far enough
    // away, the navigate 0.001 s after it is not a move, and the moves of y, which have no path,
    // are not selected either.
    EXPECT_EQ(stream.indexesOfHighFrequencyCommandsWithMinInterval(0.01f), (ZVKIndexSet { 1 }));
    EXPECT_EQ(first->transform.tx, 0) << "the selection alone changes nothing";
    const auto deleted = stream.deleteCommandsWithHighFrequencyMinInterval(0.01f);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(first->transform.tx, 5) << "the anchor keeps the latest placement";
}

TEST(ZVKActionsStreamFilters, OpenedRangesAndCreates)
{
    const ZVKActionsStreamCommandList commands { command(Move, "x", 0), command(Create, "x", 1), command(Move, "x", 2),
        command(Create, "x", 3), command(Close, "x", 4), command(Move, "x", 5), command(Create, "y", 6) };
    // Index 0 comes before the first create of x and index 5 after its close, so both fall where x
    // is not open.
    EXPECT_EQ(ZVKActionsStream::indexesOfCommandsBeyondOpenedRange(commands), (ZVKIndexSet { 0, 5 }));
    // The create at index 3 arrives while x is still open from index 1.
    EXPECT_EQ(ZVKActionsStream::indexesOfMultyCreateCommands(commands), (ZVKIndexSet { 3 }));
    // The close at index 4 pairs with the nearer create at 3, which leaves the one at 1 without a
    // close, as is the create of y.
    EXPECT_EQ(ZVKActionsStream::indexesOfCreateAndNotClosedCommands(commands), (ZVKIndexSet { 1, 6 }));

    ZVKActionsStream stream(2, {}, commands);
    // The second argument is a length: the range runs from 2 to 5, and both ends belong to it.
    const auto range = ZVKTimeRange::newWithStartTime(2, 3);
    EXPECT_EQ(stream.indexesOfCommandsInTimeRange(range), (ZVKIndexSet { 2, 3, 4, 5 }));
    // A null range means no limit, so nothing is deleted; the next call relies on all seven
    // commands still being there.
    EXPECT_TRUE(stream.deleteCommandsBeyondTimeRange(nullptr).empty());
    EXPECT_EQ(stream.deleteCommandsBeyondTimeRange(range).size(), 3u);
    EXPECT_EQ(stream.commands().size(), 4u);
}

TEST(ZVKActionsStreamFilters, ResourcesInUseAndCounts)
{
    auto shown = command(Create, "x", 1, "/docs/a.png");
    shown->thumbnailFullPath = "/docs/t.png";
    // This item has a lone create and no close: its own path is missing from the expected set
    // below, while its thumbnail is still counted.
    auto single = command(Create, "y", 1, "/docs/b.png");
    single->thumbnailFullPath = "/docs/u.png";
    ZVKActionsStream stream(2, {},
        { shown, command(Close, "x", 4, "/docs/a.png"), single, command(Create, "w", 1, "https://a.org/p.png"),
            command(Close, "w", 3, "https://a.org/p.png") });
    EXPECT_EQ(stream.resourcesPaths(),
        (std::set<std::string> { "/docs/a.png", "/docs/t.png", "/docs/u.png", "https://a.org/p.png" }));
    // File names only: the web address has no local file and drops out.
    EXPECT_EQ(stream.filesResourcesNames(), (std::set<std::string> { "a.png", "t.png", "u.png" }));

    auto imageWidget = command(Create, "1", 0);
    imageWidget->widgetMode = true;
    auto htmlWidget = command(Create, "5", 0, "https://a.org", ZVKActionsStreamContentTypeHtml);
    htmlWidget->widgetMode = true;
    ZVKActionsStream counted(2, {},
        { command(Create, "0", 0), imageWidget, command(Create, "2", 0, "/v.mp4", ZVKActionsStreamContentTypeVideo),
            command(Create, "3", 0, "https://a.org", ZVKActionsStreamContentTypeHtml),
            command(Create, "4", 0, "rb-player://load-orbisk?id=X", ZVKActionsStreamContentTypeHtml), htmlWidget,
            command(Move, "3", 1, "https://a.org", ZVKActionsStreamContentTypeHtml) });
    // The counts add up to 6, the number of creates; the later move of item 3 adds nothing.
    EXPECT_EQ(counted.actionsStreamStatistic(), (ZVKActionsStreamStatistic { 2, 2, 0, 1, 1 }));
}

} // namespace
