// The companion window's session over the realtime speech service (the live peer's realtime
// script): the session is configured with the companion's prompt once the socket is open, and the
// user talking over the companion cancels its answer and cuts the item where it was heard.
#include "LiveSessionTestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using namespace std::chrono_literals;
using Status = live::Status;
using testing_support::waitUntil;

QCoro::Task<std::optional<AzureCredentials>> noCredentials()
{
    co_return std::nullopt;
}

QCoro::Task<QString> fixedPrompt(QString prompt)
{
    co_return prompt;
}

// The realtime client on the peer's plain ws:// address.
class PeerRealtimeClient : public RealtimeAPIClient {
public:
    explicit PeerRealtimeClient(QUrl url)
        : RealtimeAPIClient(live::LoggingOptions { 3 }, { QStringLiteral("127.0.0.1"), QStringLiteral("test-key") },
            [] { return noCredentials(); })
        , m_url(std::move(url))
    {
    }
    QCoro::Task<> connect(std::optional<QNetworkRequest>) override
    {
        return LiveAPIClient::connect(QNetworkRequest(m_url));
    }

private:
    QUrl m_url;
};

MentorInfoRef withVoice(
    const MentorInfoRef& mentor, const QString& voice, MentorModelParameters::Voice::Providers provider)
{
    MentorModelParameters parameters;
    parameters.voices = { { voice, provider } };
    auto copy = std::make_shared<MentorInfo>(*mentor);
    copy->modelParameters = parameters;
    return copy;
}

class RealtimeWindowTest : public WindowSessionTest {
protected:
    void SetUp() override
    {
        services.realtime.makeClient = [this](MentorInfoRef, live::LoggingOptions) {
            return std::make_shared<PeerRealtimeClient>(livePeer.url(realtimePath, QStringLiteral("ws")));
        };
        services.realtime.fetchPrompt = [this](MentorInfoRef asked, platform::CancelToken) {
            prompts << asked->id();
            return fixedPrompt(QStringLiteral("Be kind."));
        };
        mentor = withVoice(mentor, QStringLiteral("alloy"), MentorModelParameters::Voice::Providers::OpenAI);
        WindowSessionTest::SetUp();
    }

    // The session socket reports readiness: the window starts its session.
    void startSession()
    {
        controller->startCompanionSession();
        ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
        replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
        ASSERT_TRUE(waitUntil([&] { return session->realtimeAPIClient() != nullptr; }, 20s));
    }

    QString realtimePath = QStringLiteral("/realtime/bargein");
    QStringList prompts;
};

TEST_F(RealtimeWindowTest, TheSessionIsConfiguredOnConnectAndTalkingOverTheCompanionCutsItsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto client = session->realtimeAPIClient();
    EXPECT_FALSE(session->kalvoLiveAPIClient());
    ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::ready; }, 20s));
    EXPECT_EQ(prompts, QStringList { mentor->id() });
    const QStringList updates = linesStartingWith(livePeer, "RECV session.update");
    ASSERT_EQ(updates.size(), 1);
    const Json update = Json::parse(updates[0].mid(int(strlen("RECV session.update "))).toStdString());
    EXPECT_EQ(update.at("session").at("instructions"), "Be kind.");
    EXPECT_EQ(update.at("session").at("voice"), "alloy");

    // The microphone reaches the service; its answer is scheduled a second at a time.
    speak(1);
    ASSERT_TRUE(waitUntil([&] { return engine.graph->scheduled.size() >= 2; }, 30s));
    EXPECT_EQ(engine.engine->currentItemIdentifier, "item-1");
    engine.graph->hear(1);
    EXPECT_DOUBLE_EQ(engine.engine->currentItemPlayedDuration.value(), 1.0);

    // The user talks over it: the answer is cancelled, the item cut after the second heard, and
    // what was still scheduled is dropped.
    speak(1);
    ASSERT_TRUE(
        waitUntil([&] { return !linesStartingWith(livePeer, "RECV conversation.item.truncate").isEmpty(); }, 20s));
    const QStringList sent = lines(livePeer).filter(QRegularExpression("^RECV (response|conversation)"));
    ASSERT_EQ(sent.size(), 2) << sent.join('\n').toStdString();
    EXPECT_TRUE(sent[0].startsWith("RECV response.cancel"));
    const Json truncate = Json::parse(sent[1].mid(int(strlen("RECV conversation.item.truncate "))).toStdString());
    EXPECT_EQ(truncate,
        (Json { { "type", "conversation.item.truncate" }, { "item_id", "item-1" }, { "content_index", 0 },
            { "audio_end_ms", 1000 } }));
    EXPECT_TRUE(waitUntil([&] { return engine.graph->scheduled.empty(); }));
    EXPECT_FALSE(engine.engine->currentResponseIdentifier);
}

// A companion without a voice of the realtime service cannot be configured: the session stops and
// says why, and nothing is sent.
TEST_F(RealtimeWindowTest, ACompanionWithoutARealtimeVoiceEndsTheSession)
{
    std::vector<std::exception_ptr> errors;
    session->onConnectionError = [&](std::exception_ptr error) { errors.push_back(error); };
    controller->showMentor(withVoice(makeMentor(QStringLiteral("m-2")), QStringLiteral("rachel"),
        MentorModelParameters::Voice::Providers::ElevenLabs));
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }, 20s));
    try {
        std::rethrow_exception(errors[0]);
    } catch (const live::FailureError& error) {
        EXPECT_EQ(error.failure, live::Failure::missingMentorVoice);
    }
    EXPECT_FALSE(session->realtimeAPIClient());
    EXPECT_TRUE(linesStartingWith(livePeer, "RECV session.update").isEmpty());
}

} // namespace
