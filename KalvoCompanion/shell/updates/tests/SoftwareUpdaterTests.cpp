// The software updater against the shared backend peer's update feed: every check the user asks
// for ends in an alert that says what came of it, and the page of a newer version opens only
// from its button.
#include "KalvoCompanion/shell/updates/SoftwareUpdater.h"
#include "KalvoCompanion/shell/updates/SoftwareVersion.h"
#include "KalvoCompanion/shell/updates/UpdateFeed.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/WaitChecks.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kalvo {
namespace {

using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

TEST(SoftwareVersion, ComparesComponentByComponentAsNumbers)
{
    struct Case {
        const char* left;
        const char* right;
        int order; // -1: left is older
    };
    const Case cases[] = {
        { "1.9", "1.10", -1 },
        { "1.4.2", "1.4.10", -1 },
        { "2", "1.99.99", 1 },
        { "1.4", "1.4.0", 0 },
        { "1.4.0.0", "1.4", 0 },
        { "0.1", "0.1", 0 },
        { "01.2", "1.2", 0 },
        { "0.1", "0.0.9", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        const auto left = SoftwareVersion::parse(QString::fromLatin1(c.left));
        const auto right = SoftwareVersion::parse(QString::fromLatin1(c.right));
        ASSERT_TRUE(left && right);
        EXPECT_EQ(*left < *right, c.order < 0);
        EXPECT_EQ(*left == *right, c.order == 0);
        EXPECT_EQ(*left > *right, c.order > 0);
    }
    for (const char* text :
        { "", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2 ", "1,2", "1234567890", "1.2.3.4.5.6.7.8.9", "\u0661.2" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SoftwareVersion::parse(QString::fromUtf8(text)));
    }
}

TEST(UpdateFeed, TakesTheVersionAndOnlyAWholeHttpsPage)
{
    const auto plain = UpdateFeed::decode(R"({"version":"2.1","url":"https://example.com/releases/2.1"})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.value().version.text(), "2.1");
    EXPECT_EQ(plain.value().pageURL, QUrl("https://example.com/releases/2.1"));
    EXPECT_FALSE(plain.value().pageRefused);

    const auto bare = UpdateFeed::decode(R"({"version":"2.1","notes":"ignored"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare.value().pageURL);
    EXPECT_FALSE(bare.value().pageRefused);

    for (const char* page : { R"("http://example.com/x")", R"("file:///etc/passwd")", R"x("javascript:alert(1)")x",
             R"("https://user:secret@example.com/")", R"("https:///no-host")", R"("not a url")", "42" }) {
        SCOPED_TRACE(page);
        const auto refused = UpdateFeed::decode(QByteArray(R"({"version":"2.1","url":)") + page + "}");
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused.value().pageURL);
        EXPECT_TRUE(refused.value().pageRefused);
    }

    struct Case {
        QByteArray body;
        const char* reason;
    };
    const Case malformed[] = {
        { "", "not JSON" },
        { "<rss version=\"2.0\"/>", "not JSON" },
        { R"(["2.1"])", "not a JSON object" },
        { R"({"url":"https://example.com/"})", "names no version" },
        { R"({"version":2.1})", "names no version" },
        { R"({"version":"2.1-beta"})", "\"2.1-beta\" is not a version number" },
        { QByteArray(R"({"version":"2.1","pad":")") + QByteArray(UpdateFeed::maximumBytes, 'x') + "\"}",
            "larger than 64 KB" },
    };
    for (const Case& c : malformed) {
        SCOPED_TRACE(c.body.left(60).toStdString());
        const auto feed = UpdateFeed::decode(c.body);
        ASSERT_FALSE(feed);
        EXPECT_EQ(feed.error().domain, UpdateFeed::errorDomain);
        EXPECT_TRUE(feed.error().message.contains(QString::fromUtf8(c.reason))) << feed.error().message.toStdString();
    }
}

struct ShownAlert {
    Alert alert;
    std::function<void(int)> completion;
};

class SoftwareUpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new Peer(QStringLiteral("backend/server.py")); }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_peer->isRunning()); }

    static QUrl feedURL() { return s_peer->url(QStringLiteral("/updates/feed.json")); }

    void serveFeed(const QByteArray& body, int status = 200)
    {
        QUrl url = s_peer->url(QStringLiteral("/__updates/feed"));
        url.setQuery(QStringLiteral("status=%1").arg(status));
        platform::HttpRequest request = platform::HttpRequest::put(url);
        request.body = body;
        const auto response = runTask(http.send(std::move(request)));
        ASSERT_EQ(response.statusCode, 200);
    }

    std::unique_ptr<SoftwareUpdater> makeUpdater(
        std::optional<QUrl> feed, const QString& ours = QStringLiteral("1.4.2"))
    {
        SoftwareUpdater::Options options;
        options.feedURL = std::move(feed);
        options.currentVersion = ours;
        options.http = &http;
        options.timeout = std::chrono::seconds(5);
        options.presentAlert = [this](const Alert& alert, std::function<void(int)> completion) {
            shown.push_back({ alert, std::move(completion) });
        };
        options.openURL = [this](const QUrl& url) { opened.push_back(url); };
        return std::make_unique<SoftwareUpdater>(std::move(options));
    }

    // The check has ended and what it posted to the main thread has run.
    void waitForTheCheck(SoftwareUpdater& updater)
    {
        ASSERT_TRUE(waitUntil([&] { return !updater.isChecking(); }));
        QCoreApplication::processEvents();
    }

    static inline Peer* s_peer = nullptr;
    platform::HttpClient http;
    std::vector<ShownAlert> shown;
    std::vector<QUrl> opened;
};

TEST_F(SoftwareUpdaterTest, ACheckTheUserAsksForAlwaysEndsInAnAlertThatSaysWhatCameOfIt)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QUrl down(QStringLiteral("http://127.0.0.1:%1/updates/feed.json").arg(closed.serverPort()));
    closed.close();

    struct Case {
        const char* name;
        QByteArray feed; // empty: the feed is not served
        int status;
        std::optional<QUrl> feedURL;
        QString message;
        QString detail; // contained in the informative text
        QStringList buttons;
    };
    const QStringList ok { QStringLiteral("OK") };
    const Case cases[] = {
        { "newer, numerically", R"({"version":"1.4.10","url":"https://example.com/releases/1.4.10"})", 200, feedURL(),
            "Kalvo Companion 1.4.10 is available", "You have version 1.4.2.", { "Open Page", "Later" } },
        { "newer, a page that may not be opened", R"({"version":"2.0","url":"http://example.com/releases/2.0"})", 200,
            feedURL(), "Kalvo Companion 2.0 is available", "no secure page", ok },
        { "newer, no page", R"({"version":"2.0"})", 200, feedURL(), "Kalvo Companion 2.0 is available",
            "You have version 1.4.2.", ok },
        { "the same", R"({"version":"1.4.2","url":"https://example.com/releases/1.4.2"})", 200, feedURL(),
            "You're up to date", "Kalvo Companion 1.4.2 is the newest version.", ok },
        { "the same, written longer", R"({"version":"1.4.2.0"})", 200, feedURL(), "You're up to date",
            "is the newest version", ok },
        { "older", R"({"version":"1.4.1"})", 200, feedURL(), "You're up to date", "the update feed names is 1.4.1",
            ok },
        { "not JSON", "<rss version=\"2.0\"/>", 200, feedURL(), "Could not check for updates",
            "The update feed could not be read: it is not JSON.", ok },
        { "no version", R"({"url":"https://example.com/"})", 200, feedURL(), "Could not check for updates",
            "it names no version", ok },
        { "an error status", R"({"error":"gone"})", 404, feedURL(), "Could not check for updates",
            "The update server answered with HTTP status 404.", ok },
        { "server down", {}, 0, down, "Could not check for updates", "The update server could not be reached", ok },
        { "no feed configured", {}, 0, std::nullopt, "Updates are not available", "No update feed is configured", ok },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.feed.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(serveFeed(c.feed, c.status));
        }
        shown.clear();
        auto updater = makeUpdater(c.feedURL);
        updater->checkForUpdates();
        ASSERT_TRUE(waitUntil([&] { return !shown.empty(); })) << "no alert";
        const Alert& alert = shown.front().alert;
        EXPECT_EQ(alert.messageText, c.message);
        EXPECT_TRUE(alert.informativeText.contains(c.detail)) << alert.informativeText.toStdString();
        EXPECT_EQ(alert.buttons, c.buttons);
        ASSERT_NO_FATAL_FAILURE(waitForTheCheck(*updater));
        EXPECT_EQ(shown.size(), 1u);
        shown.front().completion(alertFirstButtonReturn);
        // Only a newer version's page is ever opened.
        EXPECT_EQ(opened.size(), c.buttons.size() == 2 ? 1u : 0u);
        opened.clear();
    }
}

TEST_F(SoftwareUpdaterTest, TheNewVersionsPageOpensFromItsButtonOnly)
{
    ASSERT_NO_FATAL_FAILURE(serveFeed(R"({"version":"3.0","url":"https://example.com/releases/3.0?from=app"})"));
    auto updater = makeUpdater(feedURL());
    updater->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 1; }));
    shown.back().completion(alertSecondButtonReturn); // Later
    EXPECT_TRUE(opened.empty());

    updater->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 2; }));
    shown.back().completion(SoftwareUpdater::openPageResponse);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), QUrl("https://example.com/releases/3.0?from=app"));
}

TEST_F(SoftwareUpdaterTest, TheCheckAtStartSpeaksOnlyOfANewerVersion)
{
    struct Case {
        const char* name;
        QByteArray feed;
        int status;
        bool reported;
    };
    const Case cases[] = {
        { "the same", R"({"version":"1.4.2"})", 200, false },
        { "malformed", "{", 200, false },
        { "an error status", "{}", 500, false },
        { "newer", R"({"version":"1.5"})", 200, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serveFeed(c.feed, c.status));
        shown.clear();
        auto updater = makeUpdater(feedURL());
        updater->startUpdater();
        ASSERT_NO_FATAL_FAILURE(waitForTheCheck(*updater));
        ASSERT_EQ(shown.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(shown.front().alert.messageText, "Kalvo Companion 1.5 is available");
        }
    }

    // Without a feed the start does nothing at all.
    shown.clear();
    auto unconfigured = makeUpdater(std::nullopt);
    unconfigured->startUpdater();
    EXPECT_FALSE(unconfigured->isChecking());
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.empty());
}

TEST_F(SoftwareUpdaterTest, AskingDuringTheQuietCheckMakesItReport)
{
    ASSERT_NO_FATAL_FAILURE(serveFeed(R"({"version":"1.4.2"})"));
    auto updater = makeUpdater(feedURL());
    updater->startUpdater();
    ASSERT_TRUE(updater->isChecking());
    updater->checkForUpdates();
    ASSERT_NO_FATAL_FAILURE(waitForTheCheck(*updater));
    ASSERT_EQ(shown.size(), 1u) << "one check, one answer";
    EXPECT_EQ(shown.front().alert.messageText, "You're up to date");
}

TEST_F(SoftwareUpdaterTest, AnUpdaterThatGoesMidCheckReportsNothing)
{
    ASSERT_NO_FATAL_FAILURE(serveFeed(R"({"version":"9.0","url":"https://example.com/"})"));
    auto gone = makeUpdater(feedURL());
    gone->checkForUpdates();
    gone.reset();
    // A check started later has its answer once the first one's would have come too.
    auto next = makeUpdater(feedURL());
    next->checkForUpdates();
    ASSERT_NO_FATAL_FAILURE(waitForTheCheck(*next));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().alert.messageText, "Kalvo Companion 9.0 is available");
}

} // namespace
} // namespace kalvo
