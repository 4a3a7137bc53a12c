/*
 * Drives the streaming chat client against a local HTTP peer whose replies are scripted
 * beforehand. A test posts its replies with script(), drains one stream through collect(), and
 * then checks the steps, the error text, the recorded waits or the requests the peer reports
 * having received. The fixture owns the peer, the HTTP client and the list of waits, and the
 * clients it builds share them.
 */
#include "KalvoCompanion/sessions/OpenAIAPIClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kalvo::OpenAIAPIClient;
using Json = nlohmann::json;
using Kind = OpenAIAPIClient::Response::Kind;
using testing_support::Peer;
using testing_support::runTask;

namespace {

struct Outcome {
    std::vector<OpenAIAPIClient::Response> steps;
    QString error;
};

// Drains the stream into steps. A thrown OpenAIError or ContentFilterError ends the loop and
// becomes the error text, and the steps that came before it are kept. Other exceptions pass
// through to the caller, so an unexpected type isn't mistaken for a tested refusal. A stream that
// ends normally leaves error empty.
QCoro::Task<Outcome> collect(platform::Channel<OpenAIAPIClient::Response> stream)
{
    Outcome outcome;
    try {
        while (auto step = co_await stream.next())
            outcome.steps.push_back(*step);
    } catch (const OpenAIAPIClient::OpenAIError& error) {
        outcome.error = error.description();
    } catch (const OpenAIAPIClient::ContentFilterError& error) {
        outcome.error = error.description();
    }
    co_return outcome;
}

// Builds one server-sent event line. The extra brace level around the index and delta pairs is
// what makes "choices" an array holding one object; without it the JSON would have another shape.
QString chunk(const char* content)
{
    return QString::fromStdString("data: "
        + Json { { "id", "c" }, { "choices", { { { "index", 0 }, { "delta", { { "content", content } } } } } } }
              .dump());
}

class ChatCompletionsTest : public ::testing::Test {
protected:
    // The client gets a pointer to the fixture's http and a sleeper that captures the fixture, so
    // it must not outlive the test.
    OpenAIAPIClient azureClient(std::optional<QString> apiVersion = QStringLiteral("2024-06-01"))
    {
        kalvo::AzureCredentials credentials { peer.url(QStringLiteral("/")), QStringLiteral("azure-key"), apiVersion,
            QStringLiteral("gpt-4o") };
        OpenAIAPIClient::Options options;
        options.http = &http;
        // The lambda hands over to a static coroutine instead of being one itself: a coroutine
        // lambda reads its captures through the lambda object, which can be gone after a
        // suspension, whereas recordWait's arguments are copied into its own frame.
        options.sleeper = [this](std::chrono::milliseconds duration, platform::CancelToken) -> QCoro::Task<void> {
            return recordWait(this, duration);
        };
        return OpenAIAPIClient(OpenAIAPIClient::ServiceType::azureService(credentials), options);
    }
    // Notes the requested wait and completes at once, so the back-off of 1 + 3 + 9 + 27 = 40
    // seconds costs the test no real time.
    static QCoro::Task<void> recordWait(ChatCompletionsTest* test, std::chrono::milliseconds duration)
    {
        test->waits.push_back(duration);
        co_return;
    }
    void script(const Json& replies)
    {
        auto request = platform::HttpRequest::post(peer.url(QStringLiteral("/__chat")));
        request.setJsonBody(replies);
        runTask(http.send(request));
    }
    Json requests()
    {
        return runTask(http.send(platform::HttpRequest::get(peer.url(QStringLiteral("/__requests"))))).json();
    }

    Peer peer { QStringLiteral("backend/server.py") };
    platform::HttpClient http;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<OpenAIAPIClient::Message> hello { { OpenAIAPIClient::Message::Roles::user,
        QStringLiteral("Write a haiku") } };
};

} // namespace

TEST_F(ChatCompletionsTest, StreamsTokensUntilDoneWithTheAzureRequest)
{
    // Traced against the expected steps: the ping and keep-alive lines give nothing, the bare JSON
    // line joins its two deltas into "pond!", the empty choices and the error object give one
    // empty token each, and "[DONE]" inside a content string is plain text. Only the line that is
    // exactly "data: [DONE]" finishes, so "after" is ignored.
    script(Json::array({ { { "status", 200 },
        { "lines",
            { "event: ping", ": keep-alive", chunk("Old ").toStdString(),
                R"({"choices":[{"delta":{"content":"pond"}},{"delta":{"content":"!"}}]})", R"(data: {"choices":[]})",
                R"(data: {"error":{"message":"x"}})", chunk("data: [DONE] is text").toStdString(), "data: [DONE]",
                chunk("after").toStdString() } } } }));
    auto client = azureClient();
    const auto outcome = runTask(collect(client.streamChatCompletion(hello, 0.5f)));
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    const std::vector<OpenAIAPIClient::Response> expected { { Kind::currentToken, "Old " },
        { Kind::currentToken, "pond!" }, { Kind::currentToken, "" }, { Kind::currentToken, "" },
        { Kind::currentToken, "data: [DONE] is text" }, { Kind::finished, "Old pond!data: [DONE] is text" } };
    EXPECT_EQ(outcome.steps, expected);

    // Takes the newest entry, which works only while the peer leaves its own control calls out of
    // the list.
    const auto request = requests().back();
    EXPECT_EQ(request.at("path"), "/openai/deployments/gpt-4o/chat/completions");
    EXPECT_EQ(request.at("query"), Json::parse(R"([["api-version","2024-06-01"]])"));
    EXPECT_EQ(request.at("headers").at("api-key"), "azure-key");
    EXPECT_EQ(request.at("headers").at("Accept"), "text/event-stream");
    EXPECT_EQ(Json::parse(request.at("body").get<std::string>()),
        Json::parse(
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"Write a haiku"}],"temperature":0.5,"stream":true})"));
    EXPECT_EQ(azureClient(std::nullopt).requestURL().query(), QString()) << "no api-version without one";
}

TEST_F(ChatCompletionsTest, RefusesTemperaturesAndEmptyConversationsBeforeAnyRequest)
{
    auto client = azureClient();
    // Both ends of the range are themselves accepted, so the refusals below use values just
    // outside it.
    for (float temperature : { 0.1f, 2.0f }) {
        script(Json::array({ { { "status", 200 }, { "lines", { "data: [DONE]" } } } }));
        EXPECT_TRUE(runTask(collect(client.streamChatCompletion(hello, temperature))).error.isEmpty());
    }
    // Counted after the two accepted streams; an unchanged count at the end proves that none of
    // the refused calls reached the network.
    const auto before = requests().size();
    EXPECT_EQ(runTask(collect(client.streamChatCompletion(hello, 2.01f))).error,
        "Temperature should be within 0.1...2, but got 2.01");
    EXPECT_EQ(runTask(collect(client.streamChatCompletion(hello, 0.09f))).error,
        "Temperature should be within 0.1...2, but got 0.09");
    // NaN compares false with everything, so a check for "too low or too high" would let it
    // through. The text is cut to 39 characters to leave out how the number itself is printed.
    EXPECT_EQ(runTask(collect(client.streamChatCompletion(hello, std::nanf("")))).error.left(39),
        "Temperature should be within 0.1...2, b");
    EXPECT_EQ(runTask(collect(client.streamChatCompletion({}, 1.0f))).error, "Empty messages array");
    EXPECT_EQ(requests().size(), before);
}

TEST_F(ChatCompletionsTest, RetriesFiveTimesWithGrowingWaitsAndRestartsTheText)
{
    script(Json::array({ { { "status", 429 }, { "body", "busy" } } }));
    auto client = azureClient();
    auto outcome = runTask(collect(client.streamChatCompletion(hello, 1.0f)));
    EXPECT_EQ(outcome.error, "Oops. Something went wrong, please use shorter input or try again later");
    // Five attempts have four gaps between them, hence four retry steps and four waits, each three
    // times the one before. The final error is a fixed text and not the "busy" body.
    EXPECT_EQ(std::count(outcome.steps.begin(), outcome.steps.end(), OpenAIAPIClient::Response { Kind::retry, {} }), 4);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> { 1s, 3s, 9s, 27s }));

    // One failure and then a success give three steps: retry, the token, finished. The waits are
    // compared before this point because a second stream appends to the same list.
    script(Json::array({ { { "status", 500 }, { "body", "oops" } },
        { { "status", 200 }, { "lines", { chunk("second").toStdString(), "data: [DONE]" } } } }));
    outcome = runTask(collect(client.streamChatCompletion(hello, 1.0f)));
    ASSERT_EQ(outcome.steps.size(), 3u);
    EXPECT_EQ(outcome.steps.front().kind, Kind::retry);
    EXPECT_EQ(outcome.steps.back(), (OpenAIAPIClient::Response { Kind::finished, "second" }));
}

TEST_F(ChatCompletionsTest, ContentFilterRefusalEndsAtOnceWithItsReasons)
{
    // Only a boolean true counts as filtered: "sexual" is false and "self_harm" holds the string
    // "true", so neither is named. nlohmann's default object sorts its keys, which puts hate
    // before violence whatever order is written here.
    const Json filtered = { { "error",
        { { "code", "content_filter" },
            { "innererror",
                { { "content_filter_result",
                    { { "violence", { { "filtered", true }, { "severity", "medium" } } },
                        { "hate", { { "filtered", true } } }, { "sexual", { { "filtered", false } } },
                        { "self_harm", { { "filtered", "true" } } } } } } } } } };
    script(Json::array({ { { "status", 400 }, { "body", filtered } } }));
    auto client = azureClient();
    const auto outcome = runTask(collect(client.streamChatCompletion(hello, 1.0f)));
    EXPECT_EQ(outcome.error, "Content filtered: Hate, Violence");
    // No retry step and no wait: unlike the 429 and 500 replies, this refusal isn't tried again.
    EXPECT_TRUE(outcome.steps.empty());
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(OpenAIAPIClient::contentFilterReasons(R"({"error":{"innererror":{}}})"));
}

TEST_F(ChatCompletionsTest, CancellingEndsTheStream)
{
    script(Json::array({ { { "status", 503 }, { "body", "later" } } }));
    // The sleeper is left unset, because the fixture's recording one returns at once and could use
    // up all five attempts before the cancel at 200 ms.
    OpenAIAPIClient::Options options;
    options.http = &http;
    kalvo::AzureCredentials credentials { peer.url(QStringLiteral("/")), QStringLiteral("k"), std::nullopt,
        QStringLiteral("d") };
    OpenAIAPIClient client(OpenAIAPIClient::ServiceType::azureService(credentials), options);
    auto stream = client.streamChatCompletion(hello, 1.0f);
    QTimer::singleShot(200, [&client] { client.cancel(); });
    const auto outcome = runTask(collect(stream), 5s);
    EXPECT_EQ(outcome.error, "Cancelled");
}
