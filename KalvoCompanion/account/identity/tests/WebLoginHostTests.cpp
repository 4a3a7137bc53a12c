// The login page's own process as the login window sees it, with a stand-in page program: what the
// host does with the page's messages and with its end, and what it tells the page.
#include "KalvoCompanion/account/identity/WebLoginHost.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// Writes every line it reads to $KALVO_TEST_PAGE_RECORD, then acts as $KALVO_TEST_PAGE_MODE says;
// a page that stays ends once its input closes.
constexpr const char* standInPage = R"(#!/usr/bin/python3
import json, os, sys
mode, record = os.environ["KALVO_TEST_PAGE_MODE"], os.environ["KALVO_TEST_PAGE_RECORD"]
def note(line):
    with open(record, "a") as out:
        out.write(line)
note(sys.stdin.readline())
def say(message):
    print(json.dumps(message), flush=True)
if mode == "exit":
    sys.exit(3)
if mode == "refuse":
    say({"error": {"case": "internalError", "domain": "AISSDKLogin", "code": 1,
                   "message": "The sign-in was refused (access_denied)."}})
    sys.exit(1)
if mode == "reject":
    print("Some library's chatter on standard output", flush=True)
    say({"error": {"case": "unknown"}})
for line in sys.stdin:
    note(line)
note("ended\n")
)";

class WebLoginHostTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        QFile page(path("page"));
        ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        page.write(standInPage);
        page.close();
        page.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("KALVO_TEST_PAGE_RECORD", path("record").toUtf8());
    }
    void TearDown() override
    {
        qunsetenv("KALVO_TEST_PAGE_MODE");
        qunsetenv("KALVO_TEST_PAGE_RECORD");
    }

    // A host for one attempt whose page acts as `mode` says; its outcome lands in `outcome`.
    WebLoginHost* startHost(const char* mode, QWidget* window = nullptr, QString program = {})
    {
        qputenv("KALVO_TEST_PAGE_MODE", mode);
        auto endpoint = std::make_shared<const AISSDKCallbackEndpoint>(
            QStringLiteral("http://127.0.0.1:9/authorize?client_id=c&state=state-1"),
            QUrl(QStringLiteral("http://127.0.0.1:9/callback")), QStringLiteral("verifier-kept-here"),
            QStringLiteral("state-1"));
        return new WebLoginHost(
            endpoint, nullptr,
            [this](std::optional<AISSDKCredentials> credentials, std::optional<AISSDKError> error) {
                ++outcomes;
                EXPECT_FALSE(credentials);
                outcome = error;
            },
            program.isEmpty() ? path("page") : program, window);
    }

    QStringList recorded() const
    {
        QFile file(qEnvironmentVariable("KALVO_TEST_PAGE_RECORD"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    int outcomes = 0;
    std::optional<AISSDKError> outcome;
};

TEST_F(WebLoginHostTest, ThePageEndingTheLoginOrEndingItselfFailsTheLoginOnce)
{
    const struct {
        const char* mode;
        AISSDKError expected;
    } cases[] = {
        { "refuse",
            AISSDKError::internalError(
                { QStringLiteral("AISSDKLogin"), 1, QStringLiteral("The sign-in was refused (access_denied).") }) },
        { "reject", AISSDKError::Case::unknown },
        { "exit",
            AISSDKError::internalError(
                { QStringLiteral("AISSDKLogin"), 2, QStringLiteral("The sign-in page stopped unexpectedly.") }) },
    };
    for (const auto& row : cases) {
        qputenv("KALVO_TEST_PAGE_RECORD", path(QStringLiteral("record-") + row.mode).toUtf8());
        outcomes = 0;
        std::unique_ptr<WebLoginHost> host(startHost(row.mode));
        ASSERT_TRUE(waitUntil([&] { return outcomes > 0; }, 20s)) << row.mode;
        EXPECT_EQ(outcome, row.expected) << row.mode << ": " << outcome->debugDescription().toStdString();
        // A page that ends after telling why is not a second outcome.
        if (row.mode != std::string("reject")) {
            ASSERT_TRUE(waitUntil([&] { return host->pageProcess()->state() == QProcess::NotRunning; }, 10s));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(outcomes, 1) << row.mode;

        // The page learns the attempt's page and redirect, never its verifier.
        const QStringList lines = recorded();
        ASSERT_FALSE(lines.isEmpty()) << row.mode;
        const auto login = platform::json::parse(lines.front().toUtf8()).at("login");
        EXPECT_EQ(login.at("endpoint"), "http://127.0.0.1:9/authorize?client_id=c&state=state-1");
        EXPECT_EQ(login.at("callback"), "http://127.0.0.1:9/callback");
        EXPECT_EQ(login.at("state"), "state-1");
        EXPECT_FALSE(lines.front().contains(QStringLiteral("verifier-kept-here")));
    }

    outcomes = 0;
    std::unique_ptr<WebLoginHost> missing(startHost("exit", nullptr, path("no-such-program")));
    ASSERT_TRUE(waitUntil([&] { return outcomes > 0; }, 20s));
    EXPECT_EQ(outcome,
        AISSDKError::internalError(
            { QStringLiteral("AISSDKLogin"), 2, QStringLiteral("The sign-in page stopped unexpectedly.") }));
}

// Closing the login window cancels; letting go of the host ends its page, which is asked to forget
// its site data while it runs.
TEST_F(WebLoginHostTest, ClosingTheWindowCancelsAndTheHostsEndEndsThePage)
{
    QWidget window;
    QPointer<WebLoginHost> host = startHost("stay", &window);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return recorded().size() == 1; }, 20s));
    WebLoginHost::clearWebsiteData();
    ASSERT_TRUE(waitUntil([&] { return recorded().size() == 2; }, 20s));
    EXPECT_EQ(platform::json::parse(recorded()[1].toUtf8()), platform::json::Json({ { "clearWebsiteData", true } }));

    window.close();
    ASSERT_TRUE(waitUntil([&] { return outcomes > 0; }, 20s));
    EXPECT_EQ(outcome, AISSDKError(AISSDKError::Case::cancelled));
    EXPECT_EQ(host->pageProcess()->state(), QProcess::Running) << "the page stays until the host goes";

    delete host.data();
    EXPECT_TRUE(waitUntil([&] { return recorded().contains(QStringLiteral("ended")); }, 20s));
    EXPECT_EQ(outcomes, 1);
}

} // namespace
} // namespace kalvo
