/*
 * Runs MentorAPIManager's coroutines against the backend peer of the fixture and checks both
 * sides: the value or exception that comes back, and the requests the peer recorded. Each test
 * drives a task to its end with runTask; failure and failureCase turn a thrown error into a value
 * that can be compared. Tests that need a special reply script it with respond before they start
 * the request.
 */
#include "BackendPeerFixture.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/catalog/CompanionPaths.h"

#include <QTimer>

namespace kalvo::backend_test {
namespace {

using nlohmann::json;
using testing_support::runTask;
using Failure = MentorAPIManager::Failure;

// A caller-defined page type for the fetchConversations template, which decodes into whatever type
// it is given.
struct ConversationPage {
    bool success = false;
    json data;
};
// Found by argument-dependent lookup, so it must stay in the namespace of ConversationPage. A
// missing success is an error, but a missing data becomes null; that lets the reply
// {"success":false} decode and reach the check of the flag.
void from_json(const json& j, ConversationPage& page)
{
    page.success = platform::json::required<bool>(j, "success");
    page.data = j.value("data", json());
}

class MentorRequestsTest : public BackendPeerTest {
protected:
    // The base SetUp runs first because the peer's environment and address are used right after
    // it. The manager is built last, since the environment is handed over in its constructor. The
    // key callback reads apiKey at the time of the call, and apiKey is declared before the
    // manager, so it outlives it.
    void SetUp() override
    {
        BackendPeerTest::SetUp();
        auto environment = peerEnvironment();
        environment.widgetSearchURL = baseURL().resolved(QUrl("/api/search"));
        environment.promptDetailsApiKey = [this] { return apiKey; };
        manager = std::make_unique<MentorAPIManager>(environment);
    }
    // Returns null when the task completes, so a non-null result means that it threw, whatever the
    // type of the exception.
    template <class T> std::exception_ptr failure(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // Gives nullopt both for no error and for an error of another type. A comparison with an
    // expected Failure therefore fails in either case.
    static std::optional<Failure> failureCase(std::exception_ptr error)
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const MentorAPIManager::FailureError& failure) {
            return failure.failure;
        } catch (...) {
        }
        return std::nullopt;
    }
    // Sets just the id and the first name, with the same text in both. The refresh test relies on
    // this to see that a failed refresh left the name alone.
    static MentorInfoRef companion(const QString& id)
    {
        Mentor mentor;
        mentor.mentorId = id;
        mentor.firstName = id;
        return std::make_shared<MentorInfo>(mentor);
    }

    QString apiKey = "configured-key";
    std::unique_ptr<MentorAPIManager> manager;
};

TEST_F(MentorRequestsTest, SignedOutRequestsSendNothing)
{
    // With no credentials, these four calls have to fail before anything is sent; the empty
    // request log after them proves it.
    credentials.value.reset();
    EXPECT_EQ(failureCase(failure(manager->fetchUserInfo())), Failure::misssingRequiredParameter);
    EXPECT_EQ(failureCase(failure(manager->fetchMentor("mentor-1"))), Failure::misssingRequiredParameter);
    EXPECT_EQ(failureCase(failure(manager->searchMentors("a", 5, std::nullopt))), Failure::misssingRequiredParameter);
    EXPECT_EQ(
        failureCase(failure(manager->fetchConversations<ConversationPage>(0, 10))), Failure::misssingRequiredParameter);
    EXPECT_TRUE(requests().empty());

    // Keyed by configuration, not by the user: these still go out.
    EXPECT_EQ(runTask(manager->fetchPromptDetails(companion("mentor-1"))), "You are mentor-1.");
    const auto prompt = lastRequest();
    EXPECT_EQ(header(prompt, "x-api-key"), "configured-key");
    EXPECT_FALSE(hasHeader(prompt, "authorization"));
    EXPECT_EQ(runTask(manager->fetchWidgetURL("cats", MentorAPIManager::FunctionSearchKind::youtube)),
        QUrl("https://widgets.example.com/youtube?q=1"));
    const auto search = lastRequest();
    EXPECT_EQ(json::parse(search["body"].get<std::string>()), json::parse(R"({"query":"cats","type":"YOUTUBE"})"));
    EXPECT_FALSE(hasHeader(search, "authorization"));
}

TEST_F(MentorRequestsTest, UserRecordWithStandardHeaders)
{
    const auto user = runTask(manager->fetchUserInfo());
    EXPECT_EQ(user.id, "user-1");
    // accountCreatedAt is dereferenced as an optional date and counts whole seconds since the
    // epoch.
    EXPECT_EQ(user.accountCreatedAt->toSecsSinceEpoch(), 1700000000);
    const auto request = lastRequest();
    EXPECT_EQ(request["path"], "/v1/users/current");
    EXPECT_EQ(header(request, "authorization"), "Bearer access-token-1");
    EXPECT_EQ(header(request, "Accept"), "application/json");
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
}

TEST_F(MentorRequestsTest, ErrorBodyPrecedence)
{
    struct Case {
        int status;
        json body;
        const char* expected; // RequestError text, or decoding description, or "ok"
    };
    // The body decides, not the HTTP status: a 500 or 404 with success:true and data is a normal
    // result, and a stray error text beside it is ignored. With success:false, an error text
    // becomes a RequestError; without one, the result is an HttpError that carries a decoding
    // error.
    const Case cases[] = {
        { 200, { { "success", false }, { "error", "Token expired" } }, "Token expired" },
        { 200, { { "success", false } }, "Server didn't return success in response" },
        { 500, { { "success", true }, { "data", { { "id", "u5" } } } }, "ok" },
        { 404, { { "success", true }, { "error", "ignored" }, { "data", { { "id", "u6" } } } }, "ok" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        respond("GET", "/v1/users/current", { { "status", c.status }, { "body", c.body }, { "times", 1 } });
        try {
            runTask(manager->fetchUserInfo());
            // Reached only when nothing was thrown, so a case that expects an error text fails
            // here instead of passing silently.
            EXPECT_STREQ(c.expected, "ok");
        } catch (const RequestError& error) {
            EXPECT_EQ(error.description(), c.expected);
        } catch (const platform::HttpError& error) {
            // The assertion guards the dereference on the next line.
            ASSERT_TRUE(error.decodingError());
            EXPECT_EQ(error.decodingError()->debugDescription(), c.expected);
        }
    }
}

TEST_F(MentorRequestsTest, CompanionFetchAndRefresh)
{
    // The companion that comes back must carry the id that was asked for.
    const auto fallback = runTask(manager->fetchMentor("no-id"));
    EXPECT_EQ(fallback->details.mentorId, "no-id");

    // A raw slash would split the id into two segments and a raw question mark would start the
    // query, so they become %2F and %3F. FullyEncoded is needed to see this, because path()
    // decodes by default.
    const auto request = manager->makeRequest(MentorAPIManager::Route::mentors, "GET", companionPathSegment("../x?y"));
    EXPECT_EQ(request.url.path(QUrl::FullyEncoded), "/v2/mentors/..%2Fx%3Fy") << "one path segment, encoded";

    auto info = runTask(manager->fetchMentor("mentor-1"));
    // Set on the local object so that the forced refresh below can be shown to keep it.
    info->isFavorite = true;
    // Empties the request log, so the counts below cover just the two refreshes. The first may
    // skip the network; the second, with true, must send one request even though the details are
    // known.
    control("/__reset", json::object());
    runTask(manager->refreshMentorDetails(info, false));
    EXPECT_TRUE(requests().empty()) << "parameters and avatar known: nothing to fetch";
    runTask(manager->refreshMentorDetails(info, true));
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(info->isFavorite);

    // A refresh that ends without model parameters must throw before it changes the object the
    // caller holds.
    auto bare = companion("no-avatar");
    EXPECT_EQ(failureCase(failure(manager->refreshMentorDetails(bare, false))), Failure::missingModelParameters);
    EXPECT_EQ(bare->details.firstName, "no-avatar") << "unchanged";
}

TEST_F(MentorRequestsTest, SearchQueryAndResults)
{
    const auto found = runTask(manager->searchMentors("ma ya", 10, std::nullopt));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]->details.mentorId, "mentor-2");
    // The query is recorded as an array of pairs, so the order of the parameters is checked too.
    // Numbers arrive as text.
    EXPECT_EQ(lastRequest()["query"], json::parse(R"([["search","ma ya"],["size","10"]])"));

    // A filter adds a third pair, type; without one the parameter is absent.
    runTask(manager->searchMentors("x", 3, MentorAPIManager::MentorSearchFilter::recent));
    EXPECT_EQ(lastRequest()["query"], json::parse(R"([["search","x"],["size","3"],["type","recent"]])"));

    // The first element has no avatar at all, the second has one with an empty video list. The
    // search must throw, not return the elements that did decode.
    respond("GET", "/v2/mentors", { { "body", json::parse(R"([{"mentorId":"a","firstName":"A","lastName":"B"},
        {"mentorId":"b","firstName":"A","lastName":"B","avatar":{"videos":[]}}])") } });
    EXPECT_TRUE(failure(manager->searchMentors("x", 3, std::nullopt))) << "one bad element fails the search";
}

TEST_F(MentorRequestsTest, ConversationPages)
{
    const auto page = runTask(manager->fetchConversations<ConversationPage>(1, 20));
    EXPECT_TRUE(page.success);
    EXPECT_EQ(lastRequest()["query"], json::parse(R"([["page_index","1"],["page_size","20"]])"));
    // This reply decodes as a ConversationPage, yet success:false must surface as generalError and
    // not as a page for the caller to inspect.
    respond("GET", "/v2/digital-twins/conversations", { { "body", { { "success", false } } } });
    EXPECT_EQ(failureCase(failure(manager->fetchConversations<ConversationPage>(0, 20))), Failure::generalError);
}

TEST_F(MentorRequestsTest, CancellationEndsWithCancellationError)
{
    // The reply is held back for 5000 ms and the cancel comes after 200 ms, so the request is
    // still waiting when it is cancelled.
    respond("GET", "/v1/users/current",
        { { "delay_ms", 5000 }, { "body", { { "success", true }, { "data", { { "id", "u" } } } } } });
    platform::CancelToken token;
    // The lambda holds a copy of the token; cancelling the copy has to reach the one passed to the
    // request.
    QTimer::singleShot(200, [token] { token.cancel(); });
    EXPECT_THROW(runTask(manager->fetchUserInfo(token)), platform::CancellationError);
}

} // namespace
} // namespace kalvo::backend_test
