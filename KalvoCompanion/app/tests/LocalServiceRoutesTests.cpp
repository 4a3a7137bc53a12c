// The local companion service's own answers, as the program would ask for them: the pages and
// records it opens after sign-in, uploads, and the companion's text.
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/identity/DigitalTwinConversation.h"
#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "KalvoCompanion/app/tests/LocalServiceFixture.h"
#include "KalvoCompanion/application/StatusBarMenu.h"
#include "KalvoCompanion/avatar/tests/LogCapture.h"
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "KalvoCompanion/lists/DigitalTwinNavigation.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "platform/net/WebSocketClient.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QNetworkRequest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

// What the program asks the service for after sign-in is there, in the form the program reads:
// the digital twin's page on the configured web host, the twin's conversations, and a presence
// socket that connects.
TEST_F(LocalServiceTest, TheServiceAnswersWhatTheProgramAsksAfterSignIn)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const NetworkConfigurationManager configuration(m_environment.value(QStringLiteral("KALVO_CONFIG")));
    ASSERT_TRUE(configuration.config && configuration.config->backendURLs);
    const QUrl backend(*configuration.config->backendURLs->apiURL);

    const QUrl twinPage = DigitalTwinNavigation::pageURL(EnvironmentConfiguration::webApplicationRoot(configuration));
    EXPECT_EQ(twinPage.host(), backend.host());
    EXPECT_EQ(twinPage.port(), backend.port());
    const auto page = runTask(m_http.send(platform::HttpRequest::get(twinPage)));
    EXPECT_EQ(page.statusCode, 200);
    EXPECT_TRUE(page.body.contains("digital twin")) << page.body.toStdString();

    LocalCredentials credentials;
    MentorAPIManager::Environment environment;
    environment.baseURL = backend;
    environment.credentials = &credentials;
    MentorAPIManager mentors(environment);
    // Nobody has talked with anyone yet: nobody made up is listed.
    const auto conversations = runTask(mentors.fetchConversations<DigitalTwinConversationsResponse>(0, 20));
    EXPECT_EQ(conversations.totalCount, 0);
    EXPECT_TRUE(conversations.data.empty());

    KalvoAPIClient api(KalvoAPIClient::Dependencies {
        QUrl(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL"))), &credentials });
    std::vector<WebRTCSocketClient::Status> statuses;
    WebRTCSocketClient presence(
        QStringLiteral("demo-test"), { QStringLiteral("demo") }, false, {},
        [&](WebRTCSocketClient::Status status) { statuses.push_back(status); }, &api);
    presence.start();
    ASSERT_TRUE(waitUntil([&] { return presence.status() == WebRTCSocketClient::Status::connected; }, 30s));
    EXPECT_EQ(
        statuses, (std::vector { WebRTCSocketClient::Status::connecting, WebRTCSocketClient::Status::connected }));
}

// Each page of the web application the program opens in the browser is there: the tray's "Open
// Pravelle (Kalvo Companion)", "Open \"My Companions\"" and "View Account...", the account page
// and a companion's page (its slug, as the contacts open it).
TEST_F(LocalServiceTest, TheServiceServesEachWebPageTheProgramOpens)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const NetworkConfigurationManager configuration(m_environment.value(QStringLiteral("KALVO_CONFIG")));
    const QString root = EnvironmentConfiguration::webApplicationRoot(configuration);
    // The tray's menu, with the base the program gives it: the web application without a path.
    StatusBarMenu::Services services;
    services.webBaseURL = QUrl(root).adjusted(QUrl::RemovePath);
    std::vector<QUrl> pages;
    services.openURL = [&](const QUrl& url) { pages.push_back(url); };
    StatusBarMenu menu(services);
    menu.buildMenu();
    StatusBarMenu::item(menu.menu(), StatusBarMenu::openPravelle)->trigger();
    StatusBarMenu::item(menu.menu(), StatusBarMenu::myCompanions)->trigger();
    StatusBarMenu::item(StatusBarMenu::item(menu.menu(), StatusBarMenu::user)->menu(), StatusBarMenu::viewAccount)
        ->trigger();
    ASSERT_EQ(pages.size(), 3u);
    pages.push_back(QUrl(root + QStringLiteral("account")));
    pages.push_back(QUrl(root + QStringLiteral("astra-vale")));
    for (const QUrl& page : pages) {
        SCOPED_TRACE(page.toString().toStdString());
        EXPECT_EQ(page.host(), QStringLiteral("127.0.0.1"));
        const auto response = runTask(m_http.send(platform::HttpRequest::get(page)));
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_TRUE(response.body.startsWith("<!DOCTYPE html>")) << response.body.left(200).toStdString();
    }
}

// A file the user gives the companion goes up as it would to the product: a slot from the
// backend, the bytes to the storage it names (all of them, whatever the size, an empty file too),
// the completion; the companion's session socket then sums it up.
TEST_F(LocalServiceTest, TheServiceTakesUploadsAndSumsThemUp)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const QUrl backend(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
    LocalCredentials credentials;
    MentorAPIManager::Environment environment;
    environment.baseURL = backend;
    environment.credentials = &credentials;
    MentorAPIManager mentors(environment);

    QByteArray picture(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < picture.size(); ++i)
        picture[i] = char((i * 7919) >> 3);
    const struct {
        const char* name;
        QByteArray bytes;
    } files[] = { { "empty.pdf", {} }, { "holiday photo.png", picture } };
    std::vector<QString> uploads;
    for (const auto& file : files) {
        QFile out(path(QString::fromLatin1(file.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
        out.close();
        const QString id = runTask(mentors.uploadFile(out.fileName()), 60s);
        const auto stored
            = runTask(m_http.send(platform::HttpRequest::get(backend.resolved(QUrl("__uploads"))))).json();
        ASSERT_TRUE(stored.contains(id.toStdString())) << stored.dump();
        EXPECT_EQ(stored[id.toStdString()].value("size", -1), file.bytes.size()) << file.name;
        EXPECT_EQ(stored[id.toStdString()].value("sha256", ""),
            QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex().toStdString())
            << file.name;
        uploads.push_back(id);
    }

    SessionSocketIOClient socket(
        [] {
            return SessionSocketIOClient::Credentials { QStringLiteral("local-token"), QStringLiteral("org-1") };
        },
        QUrl(QStringLiteral("ws://127.0.0.1:%1/socket/").arg(backend.port())));
    socket.connect();
    auto next = [&]() -> std::optional<SessionSocketIOClient::ContinuationStreamEvents> {
        std::optional<SessionSocketIOClient::ContinuationStreamEvents> event;
        waitUntil([&] { return (event = socket.messages().tryNext()).has_value(); }, 20s);
        return event;
    };
    const auto ready = next();
    ASSERT_TRUE(ready && std::holds_alternative<SessionSocketIOClient::Connected>(*ready));
    socket.requestFileSummary(uploads[1], QStringLiteral("astra"));
    const auto summary = next();
    ASSERT_TRUE(summary && std::holds_alternative<SessionSocketIOClient::FileSummary>(*summary));
    EXPECT_TRUE(std::get<SessionSocketIOClient::FileSummary>(*summary).text.contains(
        QString::number(picture.size()) + QStringLiteral(" bytes")));
}

// A file larger than the store takes: the store refuses it, the upload fails as the companion
// window tells the user, and the log keeps what the store said (its status, code and message).
TEST_F(LocalServiceTest, AnUploadTheStoreRefusesLeavesTheStoresReasonInTheLog)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    LocalCredentials credentials;
    MentorAPIManager::Environment environment;
    environment.baseURL = QUrl(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
    environment.credentials = &credentials;
    MentorAPIManager mentors(environment);
    // One byte over the store's limit, without the disk space: a sparse file.
    QFile large(path(QStringLiteral("scan.pdf")));
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    ASSERT_TRUE(large.resize(5000LL * 1024 * 1024 + 1));
    large.close();

    testing_support::LogCapture log;
    try {
        runTask(mentors.uploadFile(large.fileName()), 60s);
        ADD_FAILURE() << "uploaded";
    } catch (const MentorAPIManager::FailureError& error) {
        EXPECT_EQ(error.failure, MentorAPIManager::Failure::fileUploadFailed);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("HTTP 413 (RequestBodyTooLarge): RequestBodyTooLarge: A blob holds at most 5242880000 bytes.")))
        << log.text().toStdString();
}

// The companion writes her text the first time in the service's run only: a later session's
// first answer, after as long as the first one's text took, brings none.
TEST_F(LocalServiceTest, TheCompanionWritesHerTextOnceInTheServicesRun)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const QUrl live(QStringLiteral("ws://127.0.0.1:%1/live/companion")
                        .arg(QUrl(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL"))).port()));
    for (int session = 1; session <= 2; ++session) {
        platform::WebSocketClient socket { QNetworkRequest(live) };
        socket.connect();
        std::vector<nlohmann::json> events;
        // Whether an event came (with that state, when one is given).
        auto seen = [&](const std::string& event, const std::string& state = {}) {
            while (const auto frame = socket.messages.tryNext())
                events.push_back(nlohmann::json::parse(frame->toStdString(), nullptr, false));
            return std::any_of(events.begin(), events.end(), [&](const auto& message) {
                return message.value("event", "") == event
                    && (state.empty() || (message.contains("data") && message["data"].value("state", "") == state));
            });
        };
        ASSERT_TRUE(waitUntil([&] { return seen("avatar_state_changed", "ready"); }, 30s));
        runTask(
            socket.send(QStringLiteral(R"({"type":"send_message","data":{"text":"Hello","triggerResponse":true}})")));
        ASSERT_TRUE(waitUntil([&] { return seen("talk_state_changed", "ended"); }, 60s));
        // She writes two seconds after her answer would have been heard.
        qsizetype speech = 0;
        for (const auto& message : events) {
            if (message.value("event", "") == "audio_received")
                speech += QByteArray::fromBase64(QByteArray::fromStdString(message["data"]["data"])).size();
        }
        const auto written = [&] { return seen("function_implicitly_called"); };
        waitUntil(written, std::chrono::milliseconds(speech * 1000 / 32000) + 5s);
        EXPECT_EQ(written(), session == 1) << "session " << session;
    }
}

// A talk with the companion is listed in the conversation history once its session ends, in the
// form the program's history model decodes: she is the other party, newest first, with what was
// said; the made-up conversations of other people follow.
TEST_F(LocalServiceTest, ATalkWithTheCompanionIsListedInTheHistoryOnceItEnds)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const QUrl base(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
    QUrl live = base.resolved(QUrl(QStringLiteral("live/companion")));
    live.setScheme(QStringLiteral("ws"));
    QWebSocket socket;
    QStringList events;
    QString answer;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const auto message = nlohmann::json::parse(text.toStdString(), nullptr, false);
        events << QString::fromStdString(message.value("event", ""));
        const auto data = message.value("data", nlohmann::json::object());
        const auto said = data.is_object() ? data.value("message", nlohmann::json::object()) : nlohmann::json();
        if (said.is_object() && said.value("role", "") == "assistant" && said.value("action", "") == "completed")
            answer = QString::fromStdString(said.value("content", ""));
    });
    socket.open(live);
    ASSERT_TRUE(
        waitUntil([&] { return events.contains(QStringLiteral("avatar_state_changed")) && events.size() >= 2; }, 30s));
    socket.sendTextMessage(
        QStringLiteral(R"({"type":"send_message","data":{"text":"Hello Astra","triggerResponse":true}})"));
    ASSERT_TRUE(waitUntil([&] { return !answer.isEmpty(); }, 60s)) << events.join(QLatin1Char(' ')).toStdString();

    LocalCredentials credentials;
    MentorAPIManager::Environment environment;
    environment.baseURL = base;
    environment.credentials = &credentials;
    MentorAPIManager mentors(environment);
    // Nothing is listed while the session is open.
    EXPECT_EQ(runTask(mentors.fetchConversations<DigitalTwinConversationsResponse>(0, 10)).totalCount, 0);
    socket.close();
    DigitalTwinConversationsResponse page;
    ASSERT_TRUE(waitUntil(
        [&] {
            page = runTask(mentors.fetchConversations<DigitalTwinConversationsResponse>(0, 10));
            return page.totalCount == 1;
        },
        20s));
    ASSERT_EQ(page.data.size(), 1u);
    const DigitalTwinConversation& talk = page.data[0];
    EXPECT_EQ(talk.calleeDisplayName(), QStringLiteral("Astra Vale"));
    EXPECT_EQ(talk.callee.mentorId, QStringLiteral("astra"));
    EXPECT_TRUE(talk.callee.id.isEmpty()) << "no person to call or follow";
    ASSERT_EQ(talk.transcripts.size(), 2u);
    EXPECT_EQ(talk.transcripts[0].role, QStringLiteral("user"));
    EXPECT_EQ(talk.transcripts[0].text, QStringLiteral("Hello Astra"));
    EXPECT_EQ(talk.transcripts[1].role, QStringLiteral("assistant"));
    EXPECT_EQ(talk.transcripts[1].text, answer);
    EXPECT_NEAR(double(talk.sessionEndedAt), double(QDateTime::currentSecsSinceEpoch()), 60);
}

} // namespace
} // namespace kalvo
