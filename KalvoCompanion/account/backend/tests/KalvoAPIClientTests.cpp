/*
 * Exercises KalvoAPIClient over HTTP against the peer: the requests it sends, how it judges
 * replies, and what it tracks and logs. The fixture wires a manager and a client to the fake
 * credentials and analytics of its base class. A test may script a reply, runs a call to
 * completion with runTask, then checks the result against the peer's request log. The coroutines
 * at the top drop a call's result so that failureOf can take it, or observe the moment a caller
 * resumes.
 */
#include "BackendPeerFixture.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"

#include <QLoggingCategory>

namespace kalvo::backend_test {
namespace {

using nlohmann::json;
using testing_support::runTask;

QCoro::Task<> negotiateLive(KalvoAPIClient* client, MentorInfoRef mentor)
{
    co_await client->negotiateLiveWebSocket(std::move(mentor));
}

// The user and the subscription list live in the coroutine frame, so they stay valid while the
// call is suspended.
QCoro::Task<> negotiateStatus(KalvoAPIClient* client, QString user)
{
    const QStringList subscriptions { QString("a") };
    co_await client->negotiateStatusWebSocket(std::move(user), QString("online"), subscriptions);
}

// Reads the event list at the moment the awaiting caller resumes, which a check after runTask
// could miss. The pointers must stay valid until the task ends.
QCoro::Task<> addThenCheck(
    KalvoAPIClient* client, MentorInfoRef mentor, RecordingAnalytics* analytics, bool* noEventYet)
{
    co_await client->addFavoriteCompanion(std::move(mentor));
    *noEventYet = analytics->events.empty();
}

class KalvoAPIClientTest : public BackendPeerTest {
protected:
    void SetUp() override
    {
        // Must come first: it resets the peer and sets the cache folder and credentials that the
        // manager and client are built on.
        BackendPeerTest::SetUp();
        manager = std::make_unique<MentorAPIManager>(peerEnvironment());
        client = std::make_unique<KalvoAPIClient>(
            KalvoAPIClient::Dependencies { baseURL(), &credentials, &analytics, manager.get() });
    }
    static MentorInfoRef companion(const QString& id, std::optional<QString> avatar = {})
    {
        Mentor mentor;
        mentor.mentorId = id;
        mentor.firstName = id;
        mentor.avatarID = std::move(avatar);
        return std::make_shared<MentorInfo>(mentor);
    }
    // Catches just the client's own failures; an HttpError, for example, passes through and fails
    // the test. The value returned at the end could equal a real failure, which is why ADD_FAILURE
    // marks the test first.
    KalvoAPIClient::Failure failureOf(QCoro::Task<> task)
    {
        try {
            runTask(std::move(task));
        } catch (const KalvoAPIClient::FailureError& error) {
            return error.failure;
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    // Declared before the client, which holds a raw pointer to it, so that the client is destroyed
    // first.
    std::unique_ptr<MentorAPIManager> manager;
    std::unique_ptr<KalvoAPIClient> client;
};

// Both avatar ids are set and differ, and the one from the details is sent. Bodies are compared as
// parsed JSON, so member order doesn't matter but an extra member fails the test.
TEST_F(KalvoAPIClientTest, NegotiatesLiveSocketWithTheExactBody)
{
    auto mentor = companion("mentor-1", QString("details-avatar"));
    MentorModelParameters parameters;
    parameters.id = "parameters-avatar";
    parameters.videos = { {} };
    mentor->modelParameters = parameters;
    const auto reply = runTask(client->negotiateLiveWebSocket(mentor));
    EXPECT_EQ(reply.url, QUrl("wss://live.example.com/session?id=abc"));
    const auto request = lastRequest();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/v2/sessions/negotiate-websocket");
    EXPECT_EQ(header(request, "Authorization"), "Bearer access-token-1");
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_EQ(
        json::parse(request["body"].get<std::string>()), json::parse(R"({"useIdleTimeOut":false,"mentorId":"mentor-1",
        "avatarInfo":{"id":"details-avatar","libraryId":"Companion.Desktop","functions":["generate_text_content",
        "find_youtube_video","search_place_on_map","find_website_by_query"]}})"));
}

TEST_F(KalvoAPIClientTest, RefreshesOnceForAMissingAvatar)
{
    // The backend knows this companion's avatar only through its model parameters.
    auto refreshed = companion("mentor-2");
    // The companion starts without an avatar id, so the client refreshes it first. The refresh
    // fills in the same shared object, and the negotiation that follows sends the id found there.
    runTask(client->negotiateLiveWebSocket(refreshed));
    EXPECT_EQ(refreshed->modelParameters->id, QString("avatar-2"));
    EXPECT_EQ(json::parse(lastRequest()["body"].get<std::string>())["avatarInfo"]["id"], "avatar-2");

    // Empties the log so that the count below covers just the second companion.
    control("/__reset", json::object());
    // This avatar has a video but no id, so the refresh succeeds and still leaves nothing to
    // negotiate with.
    respond("GET", "/v2/mentors/lonely",
        { { "body",
            { { "mentorId", "lonely" }, { "firstName", "L" }, { "lastName", "M" },
                { "avatar", { { "videos", json::array({ json::object() }) } } } } } });
    EXPECT_EQ(
        failureOf(negotiateLive(client.get(), companion("lonely"))), KalvoAPIClient::Failure::missingAvatarIdentifier);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u) << "one refresh, no negotiation";
    EXPECT_EQ(sent[0]["path"], "/v2/mentors/lonely");
}

TEST_F(KalvoAPIClientTest, StatusSocketNegotiation)
{
    // An empty user id is refused before anything is sent, as the empty request log shows.
    EXPECT_EQ(failureOf(negotiateStatus(client.get(), QString())), KalvoAPIClient::Failure::missingUserIdentifier);
    EXPECT_TRUE(requests().empty());

    const QUrl url
        = runTask(client->negotiateStatusWebSocket(QStringLiteral("user-1"), QStringLiteral("online"), QStringList()));
    EXPECT_EQ(url, QUrl("wss://presence.example.com/socket"));
    // An empty subscription list is sent as [] and not left out.
    EXPECT_EQ(json::parse(lastRequest()["body"].get<std::string>()),
        json::parse(R"({"id":"user-1","status":"online","subscriptions":[]})"));

    // The success flag doesn't decide here: the reply says false, yet its url is returned.
    respond("POST", "/v2/sessions/connections",
        { { "body",
            { { "success", false },
                { "data", { { "url", "wss://x.example/s" }, { "token", "t" }, { "version", "1" } } } } } });
    EXPECT_EQ(runTask(client->negotiateStatusWebSocket(
                  QStringLiteral("user-1"), QStringLiteral("online"), QStringList { QStringLiteral("m") })),
        QUrl("wss://x.example/s"));
}

TEST_F(KalvoAPIClientTest, FavouritesRequestsAndReplies)
{
    EXPECT_EQ(runTask(client->getFavoriteCompanionIdentifiers()), QStringList({ "mentor-1", "cached-2" }));
    const auto pairs = runTask(client->getFavoriteCompanionAndUserIdentifiers());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].userId, QString("user-9"));

    const auto page = runTask(client->getFavoriteCompanions(2, 25));
    EXPECT_EQ(page.size(), 2u);
    const auto request = lastRequest();
    EXPECT_EQ(request["path"], "/v2/favourites/mentors");
    // The log holds the query as ordered pairs of strings, so both the order and the text of the
    // numbers are checked.
    EXPECT_EQ(request["query"], json::parse(R"([["page_index","2"],["page_size","25"]])"));

    // For this list a false success flag with no ids gives an empty result, not an error.
    respond(
        "GET", "/v2/favourites/mentor-ids", { { "body", { { "success", false }, { "mentorIds", json::array() } } } });
    EXPECT_TRUE(runTask(client->getFavoriteCompanionIdentifiers()).isEmpty());
}

TEST_F(KalvoAPIClientTest, FavouriteChangesTrackOnlyConfirmedOnes)
{
    auto mentor = companion("mentor-1");
    mentor->details.slug = "maya";
    bool resumedBeforeEvent = false;
    // The event is tracked after the caller resumes, so the wait below is needed before looking at
    // it.
    runTask(addThenCheck(client.get(), mentor, &analytics, &resumedBeforeEvent));
    EXPECT_TRUE(resumedBeforeEvent) << "the caller resumes before the event is tracked";
    ASSERT_TRUE(testing_support::waitUntil([&] { return !analytics.events.empty(); }));
    EXPECT_EQ(analytics.events[0].first, "add_to_favorites");
    EXPECT_EQ(analytics.events[0].second.value("companion_slug"), "maya");
    EXPECT_EQ(lastRequest()["method"], "PUT");
    EXPECT_EQ(lastRequest()["path"], "/v2/favourites/mentors/mentor-1");
    EXPECT_FALSE(mentor->isFavorite) << "callers keep the flag";

    // A reply without success must raise the failure and leave no event behind.
    respond("DELETE", "/v2/favourites/mentors/mentor-1", { { "body", { { "success", false } } } });
    EXPECT_EQ(
        failureOf(client->removeFavoriteCompanion(mentor)), KalvoAPIClient::Failure::unableToRemoveFavoriteCompanion);
    // Gives an event that was queued by mistake the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(analytics.events.size(), 1u);
}

TEST_F(KalvoAPIClientTest, JudgesTheBodyNotTheStatus)
{
    // The client reads credentials through a pointer, so this signs it out without building a new
    // one.
    credentials.value.reset();
    // A usable body is accepted despite status 500. In the second case the 401 is reported as a
    // decoding failure, because its HTML body isn't JSON.
    respond("GET", "/v2/favourites/mentor-ids",
        { { "status", 500 }, { "body", { { "success", true }, { "mentorIds", { "a" } } } }, { "times", 1 } });
    EXPECT_EQ(runTask(client->getFavoriteCompanionIdentifiers()), QStringList({ "a" }));
    EXPECT_FALSE(hasHeader(lastRequest(), "Authorization")) << "signed out: sent without a token";

    respond("GET", "/v2/favourites/mentor-ids",
        { { "status", 401 }, { "content_type", "text/html" }, { "body", "<html><body>Unauthorized</body></html>" } });
    try {
        runTask(client->getFavoriteCompanionIdentifiers());
        FAIL();
    } catch (const platform::HttpError& error) {
        EXPECT_EQ(error.kind(), platform::HttpError::Kind::decodingFailed);
    }
}

// Qt takes the message handler as a plain function pointer, which can't capture a local list, so
// the target is global. Null means that messages are dropped.
QStringList* g_logLines = nullptr;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_logLines)
        *g_logLines << message;
}

TEST_F(KalvoAPIClientTest, DebugLogCarriesNoToken)
{
    QStringList lines;
    g_logLines = &lines;
    // Turns on the client's debug output, which might otherwise be filtered out before it reaches
    // the handler.
    QLoggingCategory::setFilterRules(QStringLiteral("*.KalvoAPIClient.debug=true"));
    const auto previous = qInstallMessageHandler(captureLog);
    const QUrl url = runTask(client->negotiateStatusWebSocket(
        QStringLiteral("user-1"), QStringLiteral("online"), QStringList { QStringLiteral("m") }));
    // The old handler and filter rules come back, and the pointer is cleared, before the local
    // list goes out of scope.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    g_logLines = nullptr;
    EXPECT_TRUE(url.isValid());
    // Without this check the loop below would pass on an empty log and prove nothing.
    ASSERT_GE(lines.size(), 2) << "the request and the reply are logged";
    for (const auto& line : lines) {
        EXPECT_FALSE(line.contains("access-token-1")) << line.toStdString();
        EXPECT_FALSE(line.contains("presence-secret")) << line.toStdString();
    }
}

} // namespace
} // namespace kalvo::backend_test
