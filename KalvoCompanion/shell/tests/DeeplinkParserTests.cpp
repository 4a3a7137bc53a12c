/*
 * Checks DeeplinkParser against a table in which each row holds a link and either the parts it
 * must yield or the rule it must be refused for. A single parameterised test runs for every row
 * and picks its branch by whether the row names a failure. Scheme, object and action are compared
 * with case, so a link that differs only in capitals is refused.
 */
#include "KalvoCompanion/shell/DeeplinkParser.h"

#include <gtest/gtest.h>

#include <optional>

namespace kalvo {
namespace {

using Actions = DeeplinkParser::Actions;
using Failure = DeeplinkParser::Failure;

// A row without a failure must set the action, because the test dereferences it. In a row with a
// failure, action and query are not looked at.
struct LinkCase {
    const char* url;
    std::optional<Actions> action;
    QStringList query;
    std::optional<Failure> failure;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinkCase. A failing row is then shown by its URL instead of its raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.url;
}

class DeeplinkParserTest : public ::testing::TestWithParam<LinkCase> { };

TEST_P(DeeplinkParserTest, ParsesOrRefusesWithTheBrokenRule)
{
    const auto& c = GetParam();
    const auto parsed = DeeplinkParser::parse(QString::fromUtf8(c.url));
    if (c.failure) {
        ASSERT_FALSE(parsed.ok());
        // Compared as text so that a mismatch prints the names of both rules.
        EXPECT_EQ(toString(parsed.error()), toString(*c.failure));
        return;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a successful result.
    ASSERT_TRUE(parsed.ok()) << toString(parsed.error()).toStdString();
    EXPECT_EQ(parsed.value().url, QString::fromUtf8(c.url));
    // Holds for the cloning-success links too: they are read as a companion link with the add
    // action.
    EXPECT_EQ(parsed.value().object, DeeplinkParser::Objects::companion);
    EXPECT_EQ(parsed.value().action, *c.action);
    ASSERT_TRUE(parsed.value().query.has_value());
    EXPECT_EQ(*parsed.value().query, c.query);
}

// Parts after the action become the query, so start/abc/def gives abc and def, and a slash after
// an id adds an empty last entry. With no id at all, start/ is refused as a format error, while
// start without the slash is an invalidResult. companion/abc is also an invalidResult although abc
// is no action, whereas companion/open/abc is an invalidAction: the number of parts is judged
// before the action name.
INSTANTIATE_TEST_SUITE_P(Links, DeeplinkParserTest,
    ::testing::Values(LinkCase { "kalvo-companion://companion/add/abc", Actions::add, { "abc" }, {} },
        LinkCase { "kalvo-companion://companion/start/abc/def", Actions::start, { "abc", "def" }, {} },
        LinkCase { "kalvo-companion://companion/add/abc/", Actions::add, { "abc", "" }, {} },
        LinkCase { "kalvo-companion://cloning-success/abc", Actions::add, { "abc" }, {} },
        LinkCase { "kalvo-companion://companion/add/3f2a-9C_x.y~z", Actions::add, { "3f2a-9C_x.y~z" }, {} },
        LinkCase { "kalvo-companion://companion/start", {}, {}, Failure::invalidResult },
        LinkCase { "kalvo-companion://companion/abc", {}, {}, Failure::invalidResult },
        LinkCase { "kalvo-companion://companion", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://mentor/add/abc", {}, {}, Failure::invalidObject },
        LinkCase { "kalvo-companion://Companion/add/abc", {}, {}, Failure::invalidObject },
        LinkCase { "kalvo-companion://companion/open/abc", {}, {}, Failure::invalidAction },
        LinkCase { "kalvo-companion://companion/ADD/abc", {}, {}, Failure::invalidAction },
        LinkCase { "KALVO-COMPANION://companion/add/abc", {}, {}, Failure::invalidScheme },
        LinkCase { "Kalvo-Companion://companion/add/abc", {}, {}, Failure::invalidScheme },
        LinkCase { "https://companion/add/abc", {}, {}, Failure::invalidScheme },
        LinkCase { "companion/add/abc", {}, {}, Failure::invalidScheme },
        LinkCase { "", {}, {}, Failure::invalidScheme },
        // Ids reach backend paths and cache names: nothing that could leave its segment.
        LinkCase { "kalvo-companion://companion/start/", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://cloning-success/", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/..", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/abc/../../etc", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://cloning-success/..", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/..%2F..%2Fetc", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/abc%2Fdef", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/abc?x=1", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/abc#top", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/a b", {}, {}, Failure::invalidFormat },
        LinkCase { "kalvo-companion://companion/add/a\\b", {}, {}, Failure::invalidFormat }));

} // namespace
} // namespace kalvo
