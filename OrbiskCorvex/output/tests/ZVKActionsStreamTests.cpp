/*
 * Checks the text form of an actions stream in both directions, the rules that differ between
 * document versions, path and link handling, the sort order, editing, and the text form of the URL
 * properties. Small helpers build commands directly or wrap attributes in a minimal document that
 * is read back through the stream's own reader. Writing a stream sorts its commands in place, so
 * the sorting tests compare the result with a plain reference algorithm kept here, on hand-made
 * cases and on random ones.
 */
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLProperties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>

// Commands print as their description.
inline void PrintTo(const ZVKActionsStreamCommand& c, std::ostream* os)
{
    *os << c.description();
}

namespace {

ZVKActionsStreamCommandRef command(ZVKActionsStreamCommandType type, const std::string& id, float time,
    std::optional<std::string> url = "https://example.org/",
    ZVKActionsStreamContentType content = ZVKActionsStreamContentTypeHtml)
{
    auto c = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, id);
    c->commandType = type;
    c->time = time;
    c->resourceFullPath = std::move(url);
    c->contentType = content;
    return c;
}

std::string cmdDocument(const std::string& version, const std::string& cmdAttributes)
{
    return "<?xml version=\"1.0\"?><composition version=\"" + version + "\"><commands><cmd " + cmdAttributes
        + "/></commands></composition>";
}

// Holds part of what a cmd needs; each test adds content_type, widget and url itself, so it can
// vary them or leave one out.
const std::string kRequired = "type=\"create\" id=\"v\" time=\"1.5\" transform=\"[1,0,0,1,0,0]\" ";

// The time goes in as raw text, so that values such as "nan" or "-1e39" reach the reader
// unchanged.
std::string timedCmd(const std::string& time)
{
    return "<cmd type=\"create\" id=\"v\" time=\"" + time
        + "\" transform=\"[1,0,0,1,0,0]\" content_type=\"\" widget=\"0\" url=\"a.png\"/>";
}

ZVKActionsStreamCommandRef readOne(
    const std::string& version, const std::string& attributes, const std::optional<std::string>& base = std::nullopt)
{
    const auto stream = ZVKActionsStream::deserializeFromActionsStreamString(cmdDocument(version, attributes), base);
    // Null stands both for a document that cannot be read and for a command the reader dropped,
    // which lets a test expect a rejection with EXPECT_FALSE.
    if (!stream || stream->commands().size() != 1)
        return nullptr;
    // The shared reference keeps the command alive after the local stream is gone.
    return stream->commands().front();
}

TEST(ZVKActionsStream, WritesTheExactDocument)
{
    ZVKActionsStream empty(ZVKActionsStreamVersion1_4);
    // With no commands the list is written as a self-closing element, not as an open and close
    // pair.
    EXPECT_EQ(
        empty.serializeToString(), "<?xml version=\"1.0\"?><composition version=\"1.4\"><commands/></composition>");

    ZVKActionsStream stream(ZVKActionsStreamVersion1_3);
    auto a = command(ZVKActionsStreamCommandTypeCreate, "a", 1.5f, "https://x.org/?q=1&r=2");
    a->title = "a b";
    stream.pushCommand(a);
    stream.pushCommand(command(ZVKActionsStreamCommandTypeClose, "a", 2));
    const std::string text = stream.serializeToString();
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\"?><composition version=\"1.3\"><commands><cmd ")) << text;
    EXPECT_TRUE(text.ends_with("/></commands></composition>")) << text;
    // Two commands give a single line feed, so there is none before the first or after the last.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "cmd elements joined by one line feed";
    // Titles are percent-encoded even for plain letters: "a b" becomes the bytes 61, 20 and 62.
    // The url beside it only has its ampersand escaped for XML.
    EXPECT_NE(text.find(" title=\"%61%20%62\""), std::string::npos) << text;
    EXPECT_NE(text.find(" url=\"https://x.org/?q=1&amp;r=2\""), std::string::npos) << text;
    EXPECT_NE(text.find(" time=\"1.500000\""), std::string::npos) << text;
    EXPECT_EQ(text.find("original_video_size"), std::string::npos);
}

TEST(ZVKActionsStream, ReadsBackWhatItWrote)
{
    // The list includes -1, a version below the known ones, which is written and then read back as
    // 0.
    for (int version : { -1, 0, 1, 2 }) {
        ZVKActionsStream stream(version, { 1280, 720.5 }, {});
        auto create = command(ZVKActionsStreamCommandTypeCreate, "item", 2.25f, "https://example.org/p");
        // The value -0.1234567 has one decimal more than the writer keeps, so the round trip is
        // expected to change it to -0.123457.
        create->transform = { 0.5, 0, 0, 0.25, -0.1234567, 0.3 };
        create->title = "Ünïcode ∑ title & <tags>";
        // In the text form this is "ssl:1;iframe-blocking:0", as the URL properties test further
        // down shows.
        create->urlProperties = 6;
        create->widgetMode = true;
        create->widgetVersion = "3";
        stream.pushCommand(create);
        stream.pushCommand(command(ZVKActionsStreamCommandTypeMove, "item", 3));
        const auto read = ZVKActionsStream::deserializeFromActionsStreamString(stream.serializeToString(), "/docs");
        ASSERT_TRUE(read) << version;
        EXPECT_EQ(read->version(), version < 0 ? 0 : version);
        // The video size survives only in versions up to 0; later ones come back with an empty
        // size.
        const platform::Size expectedSize = version <= 0 ? platform::Size { 1280, 720.5 } : platform::Size {};
        EXPECT_EQ(read->videoSize(), expectedSize);
        ASSERT_EQ(read->commands().size(), 2u);
        // Six decimals, read as single precision.
        create->transform = { 0.5, 0, 0, 0.25, double(-0.123457f), double(0.3f) };
        // Compares whole commands by value, so title, widget fields and URL properties must all
        // have survived. The expected transform is changed only after writing, or the rounding
        // would not be tested.
        EXPECT_EQ(*read->commands()[0], *create);
        EXPECT_EQ(read->commands()[1]->commandType, ZVKActionsStreamCommandTypeMove);
    }
}

TEST(ZVKActionsStream, ReadsTheDocumentVariants)
{
    struct Case {
        const char* what;
        std::string xml;
        std::optional<int> version; // nothing: not a stream
        size_t commands;
        platform::Size size;
    };
    // In the stream's own numbering 1.4 reads as 2, 1.3 as 1, and 1.0 or an unknown version as 0.
    // A faulty cmd costs only itself, while a wrong root or broken XML costs the whole stream. Of
    // the four timed commands just 2.5 remains: -1e39 is a valid number, but it lies beyond the
    // range of a float.
    const Case cases[] = {
        { "empty", "<composition version=\"1.4\"><commands/></composition>", 2, 0, {} },
        { "version child wins", "<composition version=\"1.4\"><version>1.3</version><commands/></composition>", 1, 0,
            {} },
        { "unknown version",
            "<composition version=\"2.0\"><original_video_size><width>640</width><height>480</height>"
            "</original_video_size></composition>",
            0, 0, { 640, 480 } },
        { "size ignored past 1.0",
            "<composition version=\"1.3\"><original_video_size><width>640</width>"
            "<height>480</height></original_video_size><commands/></composition>",
            1, 0, {} },
        { "a rejected cmd is dropped",
            "<composition version=\"1.4\"><commands><cmd " + kRequired
                + "content_type=\"\" widget=\"0\" url=\"a.png\"/>"
                  "<cmd type=\"explode\" id=\"v\" time=\"1\" transform=\"\" content_type=\"\" widget=\"0\" url=\"u\"/>"
                  "<cmd id=\"v\"/></commands></composition>",
            2, 1, {} },
        { "sizes that are no sizes read 0",
            "<composition version=\"1.0\"><original_video_size><width>nan</width><height>-480</height>"
            "</original_video_size></composition>",
            0, 0, {} },
        { "nor do sizes beyond a float",
            "<composition version=\"1.0\"><original_video_size><width>1e39</width><height>inf</height>"
            "</original_video_size></composition>",
            0, 0, {} },
        { "a cmd at no finite time is dropped",
            "<composition version=\"1.4\"><commands>" + timedCmd("nan") + timedCmd("inf") + timedCmd("-1e39")
                + timedCmd("2.5") + "</commands></composition>",
            2, 1, {} },
        { "another root", "<performance version=\"1.4\"><commands/></performance>", std::nullopt, 0, {} },
        { "not XML", "<composition version=\"1.4\"><commands></composition>", std::nullopt, 0, {} },
    };
    for (const auto& c : cases) {
        const auto stream = ZVKActionsStream::deserializeFromActionsStreamString(c.xml, std::nullopt);
        // Stops the test when a stream is missing that should be there, so past this line a null
        // stream is an expected one and the case is done.
        ASSERT_EQ(bool(stream), c.version.has_value()) << c.what;
        if (!stream)
            continue;
        EXPECT_EQ(stream->version(), *c.version) << c.what;
        EXPECT_EQ(stream->commands().size(), c.commands) << c.what;
        EXPECT_EQ(stream->videoSize(), c.size) << c.what;
    }
}

TEST(ZVKActionsStreamCommand, ReadsEachAttributeAsItsVersionSays)
{
    {
        SCOPED_TRACE("widget version defaults by version");
        const std::string widget = kRequired + "content_type=\"html\" widget=\"true\" url=\"https://a\"";
        // Without the attribute the default depends on the document: "1" up to 1.3 and "2" from
        // 1.4 on. An explicit widget_version wins over both.
        EXPECT_EQ(readOne("1.0", widget)->widgetVersion, "1");
        EXPECT_EQ(readOne("1.3", widget)->widgetVersion, "1");
        EXPECT_EQ(readOne("1.4", widget)->widgetVersion, "2");
        EXPECT_EQ(readOne("1.4", widget + " widget_version=\"7\"")->widgetVersion, "7");
        // A command that is no widget gets no widget version, even when the attribute is present.
        EXPECT_EQ(readOne("1.4", kRequired + "content_type=\"html\" widget=\"0\" widget_version=\"7\" url=\"u:x\"")
                      ->widgetVersion,
            std::nullopt);
    }
    {
        SCOPED_TRACE("content type");
        struct Case {
            const char* attributes;
            ZVKActionsStreamContentType expected;
        };
        // An empty content_type leaves the choice to the file extension, compared without regard
        // to case: .PNG is an image, while .jpeg is not among the image extensions and falls to
        // html. A known type wins over the extension, and an unknown one such as "film" gives None
        // without dropping the command.
        const Case cases[] = {
            { "content_type=\"\" url=\"/d/A.PNG\"", ZVKActionsStreamContentTypeImage },
            { "content_type=\"\" url=\"/d/a.jpeg\"", ZVKActionsStreamContentTypeHtml },
            { "content_type=\"web\" url=\"/d/a.png\"", ZVKActionsStreamContentTypeHtml },
            { "content_type=\"video\" url=\"/d/a.mp4\"", ZVKActionsStreamContentTypeVideo },
            { "content_type=\"film\" url=\"/d/a.mp4\"", ZVKActionsStreamContentTypeNone },
        };
        for (const auto& c : cases)
            EXPECT_EQ(readOne("1.4", kRequired + "widget=\"0\" " + c.attributes)->contentType, c.expected)
                << c.attributes;
    }
    {
        SCOPED_TRACE("a live item pauses only from 1.4 on");
        auto live = command(ZVKActionsStreamCommandTypeCreate, "v", 1);
        live->live = live->pausePlaybackOnInteraction = true;
        // Captures the command by reference, so the change to migrated further down shows in the
        // next call. Versions are stream numbers here: 1 is 1.3 and 2 is 1.4.
        const auto attributesIn
            = [&](int version) { return *live->serializeWithVersion(version).value("__attributes").toDictionary(); };
        EXPECT_EQ(*attributesIn(1).value("pause_video_on_interaction").toString(), "0");
        EXPECT_EQ(*attributesIn(2).value("pause_video_on_interaction").toString(), "true");
        const std::string stored = kRequired
            + "content_type=\"html\" widget=\"0\" url=\"u:x\" live=\"1\" "
              "pause_video_on_interaction=\"1\"";
        // The rule holds on reading too: a 1.3 document that stores the flag for a live item still
        // reads as not pausing.
        EXPECT_FALSE(readOne("1.3", stored)->pausePlaybackOnInteraction);
        EXPECT_TRUE(readOne("1.4", stored)->pausePlaybackOnInteraction);
        live->migrated = true;
        EXPECT_EQ(*attributesIn(2).value("migrated").toString(), "1");
    }
    {
        SCOPED_TRACE("paths");
        // The placeholder is replaced by the base path, and the blank before the closing quote is
        // trimmed. Asking for the path in the archive turns it back into the placeholder form.
        const auto placed = readOne("1.4",
            kRequired + "content_type=\"\" widget=\"0\" url=\"($PERFORMANCE_BASE_URL)/media/a.png \"", "/docs/x");
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->resourceFullPath, "/docs/x/media/a.png");
        EXPECT_EQ(placed->resourcePathInArchive().value_or("-"), "($PERFORMANCE_BASE_URL)/media/a.png");
        // In a 1.0 document resource_id takes the place of the url, and recordable_item_id names
        // the thumbnail; both are placed under the base path. The type then follows from the .jpg
        // of the resolved path, not from the url "x".
        const auto old = readOne("1.0",
            kRequired + "content_type=\"\" widget=\"0\" url=\"x\" resource_id=\"pic.jpg\" recordable_item_id=\"t.png\"",
            "/docs/x");
        EXPECT_EQ(old->resourceFullPath, "/docs/x/pic.jpg");
        EXPECT_EQ(old->thumbnailFullPath, "/docs/x/t.png");
        EXPECT_EQ(old->contentType, ZVKActionsStreamContentTypeImage);
        EXPECT_FALSE(readOne("1.4", kRequired + "content_type=\"\" widget=\"0\" url=\"  \""))
            << "a blank url without resource_id";
        EXPECT_FALSE(readOne("1.4", kRequired + "widget=\"0\" url=\"u\"")) << "content_type is required";
    }
    {
        SCOPED_TRACE("titles");
        EXPECT_EQ(
            readOne("1.4", kRequired + "content_type=\"\" widget=\"0\" url=\"u\" title=\"%61%20%62\"")->title, "a b");
        // These are the first two bytes of a three-byte UTF-8 character; text that does not decode
        // leaves the title unset, and the command itself is kept.
        EXPECT_EQ(readOne("1.4", kRequired + "content_type=\"\" widget=\"0\" url=\"u\" title=\"%E2%82\"")->title,
            std::nullopt);
        auto blank = command(ZVKActionsStreamCommandTypeCreate, "v", 1);
        // A title of blanks alone is left out on writing instead of being stored as an
        // empty-looking attribute.
        blank->title = "   ";
        EXPECT_FALSE(blank->serializeWithVersion(2).value("__attributes").toDictionary()->contains("title"));
    }
}

TEST(ZVKActionsStreamCommand, PathsAndDocumentLinks)
{
    ZVKActionsStreamCommand c("/docs/x/");
    c.resourceFullPath = "rb-player://load-orbisk?id=X";
    EXPECT_TRUE(c.isCommandURLOrbiskReference());
    EXPECT_EQ(c.resourcePathInArchive(), c.resourceFullPath) << "URLs stay as they are";
    c.resourceFullPath = "orbisk://a=b&orbisk-id=42";
    EXPECT_TRUE(c.isCommandURLOldOrbiskReference());
    // Takes the id 42 out of the old link and builds a web address on the given host. The command
    // is marked as migrated, which the writer stores as an attribute.
    c.changeOldOrbiskReferenceWithNewHost("player.example.org");
    EXPECT_EQ(c.resourceFullPath, "https://player.example.org/embed/42");
    EXPECT_TRUE(c.migrated);

    c.resourceFullPath = "/docs/x/img/a.png";
    // Lies outside the base path, so it has no placeholder form and is stored as it is.
    c.thumbnailFullPath = "/elsewhere/t.png";
    EXPECT_EQ(c.resourcePathInArchive(), "($PERFORMANCE_BASE_URL)/img/a.png");
    EXPECT_EQ(c.thumbnailPathInArchive(), "/elsewhere/t.png");
    // Only the file name is kept after the placeholder: the folder "img" is gone.
    EXPECT_EQ(c.resourcePathWithoutHierarchy(), "($PERFORMANCE_BASE_URL)/a.png");
    // Paths under the old base follow to the new one with the rest kept: "/docs/x/img/a.png"
    // becomes "/new/img/a.png".
    c.updateBasePath("/new");
    EXPECT_EQ(c.resourceFullPath, "/new/img/a.png");

    EXPECT_FALSE(ZVKActionsStreamCommand::isResourceWithUrlScheme("/a/b c.png"));
    EXPECT_TRUE(ZVKActionsStreamCommand::isResourceWithUrlScheme("https://a.org/x"));
    // The length decides here: 32 such characters count as a hash, 31 do not.
    ZVKActionsStreamCommand hashed(std::nullopt, std::string(32, 'a'));
    EXPECT_TRUE(hashed.isViewIdentifierAreHash());
    hashed.setViewIdentifier(std::string(31, 'a'));
    EXPECT_FALSE(hashed.isViewIdentifierAreHash());
}

// The comparator puts a create ahead of a move of its item up to 0.1 s earlier, which makes it
// cyclic with a third command between them; the stream's order must not depend on the input order.
TEST(ZVKActionsStreamCommand, SortsCreatesAheadOfTheirMovesWhateverTheInputOrder)
{
    // The cycle in numbers: the create at 5.0 goes before its move at 4.95, the move before y at
    // 4.97, and y before the create at 5.0. A plain std::sort with such a comparator has no
    // defined result.
    const auto create = command(ZVKActionsStreamCommandTypeCreate, "x", 5.0f);
    const auto move = command(ZVKActionsStreamCommandTypeMove, "x", 4.95f);
    const auto other = command(ZVKActionsStreamCommandTypeMove, "y", 4.97f);
    const auto late = command(ZVKActionsStreamCommandTypeMove, "z", 7.0f);
    const auto earlyMove = command(ZVKActionsStreamCommandTypeMove, "w", 4.85f);
    const auto earlyCreate = command(ZVKActionsStreamCommandTypeCreate, "w", 5.0f);
    ZVKActionsStreamCommandList list { late, other, move, create };
    // Sorts the references by address, not by time: next_permutation visits all 24 orders only
    // when it starts from the lowest one.
    std::sort(list.begin(), list.end());
    do {
        ZVKActionsStreamCommandList sorted = list;
        ZVKActionsStreamCommand::sortCommands(sorted);
        EXPECT_EQ(sorted, (ZVKActionsStreamCommandList { create, move, other, late }));
    } while (std::next_permutation(list.begin(), list.end()));

    ZVKActionsStreamCommandList apart { earlyCreate, earlyMove };
    ZVKActionsStreamCommand::sortCommands(apart);
    EXPECT_EQ(apart.front(), earlyMove) << "0.15 s apart: time order";

    ZVKActionsStream stream(2);
    stream.pushCommandsFromArray({ late, move, create });
    // Called for its side effect on the command list; the text is not needed.
    stream.serializeToString();
    EXPECT_EQ(stream.commands(), (ZVKActionsStreamCommandList { create, move, late })) << "writing sorts in place";
}

namespace {

// The order sortCommands has always given, as it first gave it: by time, then each create in
// turn (in the order reached) scans back over the commands up to 0.1 s before it and moves ahead
// of the earliest move of its item there. Quadratic when many commands share a time.
void sortByBackwardScan(ZVKActionsStreamCommandList& commands)
{
    const auto pairs = [](const ZVKActionsStreamCommand& create, const ZVKActionsStreamCommand& other) {
        return other.commandType == ZVKActionsStreamCommandTypeMove && create.viewIdentifier() == other.viewIdentifier()
            && std::fabs(double(create.time - other.time)) <= 0.1;
    };
    // Has to be stable: commands with equal times keep their input order, and the scan below
    // builds on that.
    std::stable_sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a->time < b->time; });
    // Moving a create forward shifts the commands before it up by one place, so position i then
    // holds one that was already visited and the loop neither skips nor repeats a create.
    for (size_t i = 0; i < commands.size(); ++i) {
        if (commands[i]->commandType != ZVKActionsStreamCommandTypeCreate)
            continue;
        size_t target = i;
        // Testing before the decrement lets the unsigned index reach 0 without wrapping round.
        for (size_t j = i; j-- > 0;) {
            // The list is in time order, so nothing further back can be within reach either. With
            // two equal infinite times the difference is NaN, the comparison is false and the scan
            // goes on, but such a pair does not match.
            if (double(commands[i]->time - commands[j]->time) > 0.1)
                break;
            // Keeps going after a match, so the target ends at the earliest move. For moves of x
            // at 0.92 and 0.95 and a create at 1, it is first 1 and then 0.
            if (pairs(*commands[i], *commands[j]))
                target = j;
        }
        // Rotating moves just the create and keeps the others in order: Mx, My, Cx with target 0
        // becomes Cx, Mx, My.
        if (target != i)
            std::rotate(commands.begin() + std::ptrdiff_t(target), commands.begin() + std::ptrdiff_t(i),
                commands.begin() + std::ptrdiff_t(i) + 1);
    }
}

// "Cx@1.05" is a create of item x at 1.05 s; M a move, X a close.
ZVKActionsStreamCommandRef parsed(const std::string& text)
{
    const auto at = text.find('@');
    const char type = text[0];
    return command(type == 'C' ? ZVKActionsStreamCommandTypeCreate
            : type == 'M'      ? ZVKActionsStreamCommandTypeMove
                               : ZVKActionsStreamCommandTypeClose,
        text.substr(1, at - 1), std::stof(text.substr(at + 1)));
}

} // namespace

// Writing sorts every stream: the order must stay the one documents were always written in, for
// every input, while taking O(n log n) also when many commands fall within 0.1 s of each other.
TEST(ZVKActionsStreamCommand, SortingKeepsTheOrderOfTheBackwardScan)
{
    struct Case {
        const char* what;
        std::vector<const char*> input;
        std::vector<size_t> expected; // input positions
    };
    // An expected list of { 2, 0, 1 } puts the third input first. Tracing "two creates ahead of
    // one move": the create at 1.02 passes the move, then the one at 1.05 passes it as well but
    // stops behind the first create, which gives { 1, 2, 0 }.
    const Case cases[] = {
        { "one time", { "Mx@1", "Cx@1" }, { 1, 0 } },
        { "the earliest move within reach", { "Mx@0.92", "Mx@0.95", "Cx@1" }, { 2, 0, 1 } },
        // 1.0f - 0.9f is 0.100000024 in single precision, 5.0f - 4.9f is 0.099999905.
        { "just out of reach", { "Mx@0.9", "Cx@1" }, { 0, 1 } },
        { "just within reach", { "Mx@4.9", "Cx@5" }, { 1, 0 } },
        { "an earlier move out of reach", { "Mx@0.8", "Mx@0.95", "Cx@1" }, { 0, 2, 1 } },
        { "past another item's move", { "Mx@0.95", "My@0.97", "Cx@1" }, { 2, 0, 1 } },
        { "two creates ahead of one move", { "Mx@1", "Cx@1.02", "Cx@1.05" }, { 1, 2, 0 } },
        { "a later move stays", { "Cx@1", "Mx@1.05" }, { 0, 1 } },
        { "closes and other items are not passed", { "Xx@0.95", "My@0.97", "Cx@1" }, { 0, 1, 2 } },
        { "equal times in input order", { "Mx@1", "My@1", "Cy@1", "Cx@1" }, { 3, 0, 2, 1 } },
        // The create of y passes x's move, and x's create then lands before y's create.
        { "a chain", { "Mx@1", "My@1.01", "Cy@1.02", "Cx@1.03" }, { 3, 0, 2, 1 } },
        { "a create before its move's reach", { "Cx@0.5", "Mx@1", "Cx@1.05" }, { 0, 2, 1 } },
        { "infinite times are never within reach", { "Mx@inf", "Cx@inf", "Mx@-inf", "Cx@-inf" }, { 2, 3, 0, 1 } },
        // No reader makes one: a time that is no number goes last rather than anywhere.
        { "a time that is no number", { "Cx@nan", "Mx@1", "Cx@1.05", "My@nan" }, { 2, 1, 0, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVKActionsStreamCommandList input;
        for (const char* text : c.input)
            input.push_back(parsed(text));
        ZVKActionsStreamCommandList expected;
        // Reuses the same references, so the comparison checks which command stands where; two
        // commands with equal contents would not pass for each other.
        for (size_t position : c.expected)
            expected.push_back(input[position]);
        ZVKActionsStreamCommandList sorted = input;
        ZVKActionsStreamCommand::sortCommands(sorted);
        EXPECT_EQ(sorted, expected);
        // The reference scan sorts with a plain less-than on times. A NaN compares false both ways
        // and so seems equal to every time, which breaks the ordering std::stable_sort requires;
        // those cases are checked against the expected list alone.
        if (std::none_of(input.begin(), input.end(), [](const auto& command) { return std::isnan(command->time); })) {
            ZVKActionsStreamCommandList scanned = input;
            sortByBackwardScan(scanned);
            EXPECT_EQ(scanned, expected) << "the backward scan's order";
        }
    }

    // Random streams of few items over a few close times, against the backward scan.
    std::mt19937 random(51);
    // The times lie close to 0.1 s apart, on both sides of the limit, and 1.0 appears twice to
    // make ties more frequent.
    const float times[] = { 0.0f, 0.9f, 0.95f, 0.97f, 1.0f, 1.0f, 1.02f, 1.05f, 1.1f, 1.12f, 4.9f, 5.0f, 5.1f };
    const char* items[] = { "x", "y", "z" };
    // Move is listed twice, so about half of the commands are moves and creates often find one to
    // pass.
    const ZVKActionsStreamCommandType types[] = { ZVKActionsStreamCommandTypeCreate, ZVKActionsStreamCommandTypeMove,
        ZVKActionsStreamCommandTypeMove, ZVKActionsStreamCommandTypeClose };
    for (int round = 0; round < 3000; ++round) {
        // The first 2900 rounds use up to 12 commands, the last 100 up to 400. With so few
        // distinct times, the long ones pack many commands into the same 0.1 s.
        const size_t count = 1 + random() % (round < 2900 ? 12 : 400);
        ZVKActionsStreamCommandList input;
        for (size_t i = 0; i < count; ++i)
            input.push_back(command(types[random() % std::size(types)], items[random() % std::size(items)],
                times[random() % std::size(times)]));
        ZVKActionsStreamCommandList sorted = input, scanned = input;
        ZVKActionsStreamCommand::sortCommands(sorted);
        sortByBackwardScan(scanned);
        // Stops at the first difference; the generator has a fixed seed, so the same build fails
        // in the same round again.
        ASSERT_EQ(sorted, scanned) << "round " << round;
    }
}

TEST(ZVKActionsStream, EditsAndEquality)
{
    const auto a = command(ZVKActionsStreamCommandTypeCreate, "a", 1);
    const auto b = command(ZVKActionsStreamCommandTypeClose, "a", 2);
    ZVKActionsStream one(2, {}, { a, b });
    ZVKActionsStream other(2, {}, { b, a });
    EXPECT_FALSE(one == other) << "order counts";
    auto copied = one.copy();
    EXPECT_TRUE(*copied == one);
    // Equal streams must have equal hashes, although the copy holds different command objects.
    EXPECT_EQ(copied->hash(), one.hash());
    EXPECT_NE(copied->commands()[0], a) << "deep copy";
    // Indexes outside the list, here -1 and one past the end, are ignored.
    one.removeCommandAtIndex(-1);
    one.removeCommandAtIndex(2);
    EXPECT_EQ(one.commands().size(), 2u);
    // Adds a second command equal to a but at another address, so that the removal below shows it
    // goes by value and not by identity.
    one.pushCommand(a->copy());
    one.removeCommand(a);
    EXPECT_EQ(one.commands(), (ZVKActionsStreamCommandList { b })) << "every equal command";
}

TEST(ZVKActionsStreamURLProperties, TextForm)
{
    struct Case {
        const char* text;
        unsigned flags;
    };
    // Reading sets one flag for each entry: ssl:0 gives 1, ssl:1 gives 2, iframe-blocking:0 gives
    // 4 and iframe-blocking:1 or yes gives 8, so the first text is 2 + 4 = 6. A key without a
    // value is skipped, but repeating ssl makes the whole text read as 0.
    const Case reading[] = { { "ssl:1;iframe-blocking:0", 6 }, { "ssl:1;iframe-blocking:0;ssl:1", 0 },
        { "iframe-blocking:yes", 8 }, { "ssl;iframe-blocking:1", 8 }, { "  ", 0 }, { "ssl:0", 1 } };
    for (const auto& c : reading)
        EXPECT_EQ(ZVKActionsStreamURLPropertiesFromString(c.text), c.flags) << c.text;
    // When both flags of a key are set, the one for 1 wins: 3 is 1 + 2 and writes "ssl:1", 12 is 4
    // + 8 and writes "iframe-blocking:1". Reading those texts back would therefore give 2 and 8,
    // not 3 and 12.
    const Case writing[] = { { "ssl:1;iframe-blocking:0", 6 }, { "ssl:1", 3 }, { "", 0 }, { "iframe-blocking:1", 12 } };
    for (const auto& c : writing)
        EXPECT_EQ(ZVKSerializeActionStreamURLProperties(c.flags), c.text) << c.flags;
}

} // namespace
