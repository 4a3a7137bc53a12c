// The companion window's call against the local companion service, on the test environment's
// sound server: the window's call action, the service's session socket and live companion, the
// real audio engine with speech in the pipe microphone and the answer on a speaker of the test's
// own (the shared "speaker" also carries the sound of tests running beside it).
#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/app/tests/MicrophoneVoice.h"
#include "KalvoCompanion/audio/PulseAudioGraph.h"
#include "KalvoCompanion/window/tests/WindowTestSupport.h"
#include "testing/CoroutineRunner.h"
#include "testing/PulseTestSupport.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;
using Activity = MentorViewController::Activity;

QCoro::Task<QUrl> fixedURL(QUrl url)
{
    co_return url;
}

// Signs every request in with a fixed token (the local service takes any).
struct LocalCredentials : CredentialsProvider {
    std::optional<Credentials> credentials() const override
    {
        return Credentials { QStringLiteral("local-token"), QStringLiteral("org-1"), QStringLiteral("demo") };
    }
};

// The window's effects written down, its uploads sent to the service as the program sends them.
class UploadingEnvironment : public testing::RecordingEnvironment {
public:
    QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token) override
    {
        co_return co_await mentors->uploadFile(path, token);
    }
    std::unique_ptr<MentorAPIManager> mentors;
};

class ServiceCallTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        // Before the process's first connection: the sound server's client takes it as the
        // default sink of every stream it opens.
        qputenv("PULSE_SINK", QByteArray::fromStdString(m_speaker.name));
        if (testing::MicrophoneVoice::pipe().isEmpty() || !platform::sharedPulseContext())
            GTEST_SKIP() << "needs the sound server and microphone pipe of scripts/test-env";
        m_service.setProcessChannelMode(QProcess::SeparateChannels);
        m_service.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), path("state") });
        ASSERT_TRUE(m_service.waitForStarted());
        bool ready = false;
        // The first start makes the companion's video and models.
        ASSERT_TRUE(waitUntil(
            [&] {
                while (m_service.canReadLine()) {
                    const QString line = QString::fromUtf8(m_service.readLine()).trimmed();
                    ready = ready || line == QLatin1String("READY");
                    if (line.startsWith(QLatin1String("KALVO_PRODUCT_API_URL=")))
                        m_base = QUrl(line.section(QLatin1Char('='), 1));
                }
                return ready;
            },
            180s))
            << serviceLog().toStdString();
        ASSERT_TRUE(m_base.isValid());
        MentorAPIManager::Environment backend;
        backend.baseURL = m_base;
        backend.credentials = &m_credentials;
        m_environment->mentors = std::make_unique<MentorAPIManager>(backend);

        LiveSessionServices services;
        const QUrl live = QUrl(QStringLiteral("ws://127.0.0.1:%1/live/companion").arg(m_base.port()));
        services.makeLiveClient = [this, live](MentorInfoRef mentor, live::LoggingOptions options) {
            KalvoLiveAPIClient::Services client;
            client.negotiateLiveWebSocket = [live](MentorInfoRef, platform::CancelToken) { return fixedURL(live); };
            client.conversationActivity = [this] { ++m_conversationActivity; };
            return std::make_shared<KalvoLiveAPIClient>(std::move(mentor), options, std::move(client));
        };
        services.presentAlert = [this](const Alert& alert, std::function<void(int)>) { m_alerts << alert.messageText; };
        services.openURL = [](const QUrl&) {};
        services.makeTextOutputWindow = [](const QString&) { return nullptr; };
        m_environment->socketFactory = [this] {
            auto credentials = []() -> std::optional<SessionSocketIOClient::Credentials> {
                return SessionSocketIOClient::Credentials { QStringLiteral("demo-token"), QStringLiteral("demo-org") };
            };
            return std::make_unique<SessionSocketIOClient>(
                credentials, QUrl(QStringLiteral("ws://127.0.0.1:%1/socket/").arg(m_base.port())));
        };
        m_engine = std::make_unique<AudioEngine>(
            [] { return std::make_unique<PulseAudioGraph>(); }, []() -> QCoro::Task<bool> { co_return true; });
        m_session = std::make_unique<MentorLiveSession>(std::move(services), m_engine.get());
        m_session->playerView = &m_player;
        m_controller = std::make_unique<LiveMentorViewController>(m_environment, m_session.get());
        m_controller->showMentor(testing::makeMentor(QStringLiteral("astra")));
    }

    void TearDown() override
    {
        m_controller.reset();
        m_session.reset();
        if (m_engine)
            m_engine->teardown();
        m_engine.reset();
        if (m_service.state() != QProcess::NotRunning) {
            m_service.closeWriteChannel();
            if (!m_service.waitForFinished(15000))
                m_service.kill();
        }
    }

    // Where what the test's own speaker plays is heard.
    QString speakerMonitor() const { return QString::fromStdString(m_speaker.name + ".monitor"); }

    // What the service logged so far.
    const QByteArray& serviceLog()
    {
        m_log += m_service.readAllStandardError();
        return m_log;
    }
    bool waitForLog(const QByteArray& text, std::chrono::milliseconds timeout = 60s)
    {
        return waitUntil([&] { return serviceLog().contains(text); }, timeout);
    }

    // Unloaded last, once the engine has let go of it.
    testing_support::ExtraSink m_speaker { "service_call_speaker_" + std::to_string(::getpid()) };
    QProcess m_service;
    QUrl m_base;
    QByteArray m_log;
    QStringList m_alerts;
    // How often the live client said the conversation went on (the idle time-out starts again).
    std::atomic<int> m_conversationActivity = 0;
    LocalCredentials m_credentials;
    std::shared_ptr<UploadingEnvironment> m_environment = std::make_shared<UploadingEnvironment>();
    testing::RecordingPlayer m_player;
    std::unique_ptr<AudioEngine> m_engine;
    std::unique_ptr<MentorLiveSession> m_session;
    std::unique_ptr<LiveMentorViewController> m_controller;
};

TEST_F(ServiceCallTest, SpeechIntoTheMicrophoneIsAnsweredAloudAndTheEndButtonClosesTheLiveSession)
{
    const auto speech
        = testing_support::spokenText(QStringLiteral("Hello Astra. What can you tell me about the stars?"), 48000);
    ASSERT_TRUE(speech) << "espeak-ng";
    testing_support::MonitorRecorder speaker(platform::sharedPulseContext(), speakerMonitor());
    ASSERT_TRUE(speaker.isValid());

    m_controller->startCompanionSession();
    ASSERT_EQ(m_controller->activity(), Activity::talkingToMentor);
    // The service's companion gets ready by itself, without settings from the window.
    ASSERT_TRUE(waitForLog("live session: ready")) << serviceLog().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto client = m_session->kalvoLiveAPIClient();
            return client && client->status.value() == live::Status::ready;
        },
        30s));

    const size_t silentUntil = speaker.size();
    {
        testing::MicrophoneVoice voice(testing::MicrophoneVoice::pipe(), speech->bytes());
        ASSERT_TRUE(waitForLog("live session: answered")) << serviceLog().toStdString();
        voice.fallSilent();
        // The answer is heard on the speaker, and the avatar is given it to speak.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto heard = speaker.samples();
                return heard.size() > silentUntil + 2400
                    && testing_support::rms(heard, heard.size() - 2400, heard.size()) > 0.02;
            },
            60s));
    }
    EXPECT_LT(testing_support::rms(speaker.samples(), 0, silentUntil), 1e-3) << "nothing played before the answer";
    EXPECT_GT(m_player.appendedFrames, 16000);
    // The transcripts of both sides went to the session socket.
    EXPECT_TRUE(waitForLog("session socket: mentor.update-transcript")) << serviceLog().toStdString();

    m_controller->handleEndButton();
    EXPECT_EQ(m_controller->activity(), Activity::idle);
    EXPECT_TRUE(waitForLog("live session closed (1001)")) << serviceLog().toStdString();
    EXPECT_TRUE(m_alerts.isEmpty()) << m_alerts.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_environment->alerts.empty());
}

// A file the user gives her during the call goes up, is summed up by the service and told to her
// session, and she says aloud that she has it: the call goes on from her words (the idle time-out
// starts again), and the talk is listed in the history once it ends.
TEST_F(ServiceCallTest, AFileGivenDuringTheCallIsToldToHerSessionAndSheSaysSheHasIt)
{
    testing_support::MonitorRecorder speaker(platform::sharedPulseContext(), speakerMonitor());
    ASSERT_TRUE(speaker.isValid());
    m_controller->startCompanionSession();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto client = m_session->kalvoLiveAPIClient();
            return client && client->status.value() == live::Status::ready;
        },
        60s))
        << serviceLog().toStdString();
    const QString pdf = path("notes.pdf");
    {
        QFile file(pdf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n% notes for Astra\n%%EOF\n");
    }
    const size_t silentUntil = speaker.size();
    const int activityBefore = m_conversationActivity;
    m_controller->sharing().uploadFileForDiscussion(pdf);
    ASSERT_TRUE(waitForLog("live session: settings received")) << serviceLog().toStdString();
    ASSERT_TRUE(waitForLog("live session: acknowledged the file")) << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains("storage: blob")) << serviceLog().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto heard = speaker.samples();
            return heard.size() > silentUntil + 2400
                && testing_support::rms(heard, heard.size() - 2400, heard.size()) > 0.02;
        },
        60s))
        << "her words are not heard";
    EXPECT_TRUE(waitUntil([&] { return m_conversationActivity > activityBefore; }, 30s))
        << "her words did not count as the conversation going on";
    EXPECT_EQ(m_controller->activity(), Activity::talkingToMentor);

    m_controller->handleEndButton();
    EXPECT_TRUE(waitForLog("conversation recorded")) << serviceLog().toStdString();
    EXPECT_TRUE(m_alerts.isEmpty()) << m_alerts.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_environment->alerts.empty());
}

} // namespace
} // namespace kalvo
