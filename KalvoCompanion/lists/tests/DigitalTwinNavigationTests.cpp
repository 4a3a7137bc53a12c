/*
 * Checks how the digital-twin page's navigations are sorted and what following a deep link reports
 * back. The first test runs a table of addresses through the decision, with and without a target
 * frame. The second hands links to a coroutine handler that records them or throws, and reads the
 * returned flag: true only for a start link that was handled.
 */
#include "KalvoCompanion/lists/DigitalTwinNavigation.h"
#include "testing/CoroutineRunner.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalvo {
namespace {

using Decision = DigitalTwinNavigation::Decision;
using Action = MentorAPIManaging::DeepLink::Action;
using Links = std::vector<MentorAPIManaging::DeepLink>;

// Takes links by value so that the coroutine keeps its own copy. A failure throws before anything
// is appended, leaving handled as it was.
QCoro::Task<> recordLinks(Links links, Links* handled, bool fail)
{
    if (fail)
        throw std::runtime_error("cannot add");
    handled->insert(handled->end(), links.begin(), links.end());
    co_return;
}

TEST(DigitalTwinNavigationTest, DecisionsByAddressAndFrame)
{
    struct Case {
        QString url;
        bool hasTargetFrame;
        Decision decision;
    };
    const Case cases[] = {
        { "", true, Decision::cancel },
        { "kalvo-companion://companion/start/m-1", true, Decision::handleDeepLink },
        { "kalvo-companion://companion/add/m-1", false, Decision::handleDeepLink },
        { "https://app.kalvo.ai/generate-twin?platform=macos", true, Decision::allow },
        { "https://example.com/help", false, Decision::openExternally },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DigitalTwinNavigation::decide(QUrl(c.url), c.hasTargetFrame), c.decision) << c.url.toStdString();
    EXPECT_TRUE(DigitalTwinNavigation::pageURL().toString().endsWith("generate-twin?platform=macos"));
}

TEST(DigitalTwinNavigationTest, DeepLinksCloseTheWindowOnlyAfterAStart)
{
    Links handled;
    bool failHandling = false;
    // Captures by reference, so setting failHandling later changes what the next call does.
    auto handler = [&](Links links) { return recordLinks(std::move(links), &handled, failHandling); };
    using testing_support::runTask;
    EXPECT_TRUE(runTask(DigitalTwinNavigation::handleDeepLink("kalvo-companion://companion/start/m-1", handler)));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].action, Action::start);
    EXPECT_EQ(handled[0].query, QStringList({ "m-1" }));
    EXPECT_FALSE(runTask(DigitalTwinNavigation::handleDeepLink("kalvo-companion://companion/add/m-2", handler)));
    EXPECT_FALSE(runTask(DigitalTwinNavigation::handleDeepLink("kalvo-companion://nothing/start/m-3", handler)))
        << "a wrong object part is not carried out";
    // Still 2, from the start and add links: the one with the wrong object never reached the
    // handler.
    EXPECT_EQ(handled.size(), 2u);
    failHandling = true;
    EXPECT_FALSE(runTask(DigitalTwinNavigation::handleDeepLink("kalvo-companion://companion/start/m-4", handler)));
}

} // namespace
} // namespace kalvo
