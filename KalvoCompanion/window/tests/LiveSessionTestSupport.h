/*
 * Runs live session code against scripted peers and records what it asks of the program, so a test
 * can check both ends. The base fixture fills the session's services with lambdas that write to
 * its own lists and answer from its own fields, which a test sets before the call that reads them.
 * What reached a peer is read back from the peer's printed output. The window fixture adds a
 * session socket peer, a fake audio engine and the controller on top of the same services, so the
 * base SetUp has to run before a session is made.
 */
#pragma once

// The live session's peers and recorders, and the whole window over the session socket peer.

#include "KalvoCompanion/account/backend/tests/BackendPeerFixture.h"
#include "WindowTestSupport.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kalvo::testing {

using Json = nlohmann::json;

// Keeps, while it lives, what reaches the log at the levels a user's log keeps (info and above).
class DefaultLogCapture {
public:
    // Starts from an empty list, so what an earlier capture kept is gone. Captures must end in the
    // reverse order of their start, as each restores the handler it found.
    DefaultLogCapture()
        : m_previous(qInstallMessageHandler(keep))
    {
        lines().clear();
    }
    ~DefaultLogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList& lines()
    {
        // Qt calls the handler without an object, so the list is static. It stays readable after a
        // capture ends, until the next one starts.
        static QStringList kept;
        return kept;
    }

private:
    static void keep(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        // Messages are not passed on to the previous handler, debug ones included, so that handler
        // sees nothing while a capture lives.
        if (type != QtDebugMsg)
            lines() << message;
    }
    QtMessageHandler m_previous;
};

inline QStringList lines(testing_support::Peer& peer)
{
    return QString::fromUtf8(peer.output()).split('\n', Qt::SkipEmptyParts);
}

inline QStringList linesStartingWith(testing_support::Peer& peer, const QString& prefix)
{
    QStringList found;
    for (const auto& line : lines(peer))
        if (line.startsWith(prefix))
            found << line;
    return found;
}

// Takes the address by value, so the coroutine owns it whatever becomes of the caller's.
inline QCoro::Task<QUrl> fixedURL(QUrl url)
{
    co_return url;
}

// A text output window that keeps what it was given.
class RecordingTextWindow : public TextOutputWindow {
public:
    explicit RecordingTextWindow(QString title)
        : title(std::move(title))
    {
    }
    QString text() const override { return m_text; }
    void setText(const QString& text) override { m_text = text; }
    void setDisableControls(bool disable) override { m_disabled = disable; }
    bool disableControls() const override { return m_disabled; }
    void setOnClose(std::function<void()> onClose) override { close = std::move(onClose); }
    // Sets a mark and does not call close, so a test can tell the owner's close from the user's.
    void closeWindow() override { closedByOwner = true; }

    QString title;
    std::function<void()> close;
    bool closedByOwner = false;

private:
    QString m_text;
    bool m_disabled = false;
};

// The live client of a session, reaching the live peer's script at `path`.
inline std::shared_ptr<KalvoLiveAPIClient> makeClient(const QUrl& url, MentorInfoRef mentor)
{
    KalvoLiveAPIClient::Services services;
    services.negotiateLiveWebSocket = [url](MentorInfoRef, platform::CancelToken) { return fixedURL(url); };
    services.conversationActivity = [] {};
    return std::make_shared<KalvoLiveAPIClient>(std::move(mentor), live::LoggingOptions { 3 }, std::move(services));
}

class LiveSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(livePeer.isRunning());
        // livePath is read when a client is made, so a test can change it up to then.
        services.makeLiveClient = [this](MentorInfoRef mentor, live::LoggingOptions) {
            ++clientsMade;
            return makeClient(livePeer.url(livePath, QStringLiteral("ws")), mentor);
        };
        services.fetchWidgetURL = [this](QString query, live::FunctionResponseInfo::SearchKind, platform::CancelToken) {
            searches << query;
            return fixedURL(widgetURL);
        };
        services.openURL = [this](const QUrl& url) { opened << url; };
        services.makeTextOutputWindow = [this](const QString& title) {
            auto window = std::make_shared<RecordingTextWindow>(title);
            windows.push_back(window);
            // Runs before the session has the window, which lets a test step in before any text is
            // written.
            if (onWindow)
                onWindow();
            return window;
        };
        // The completion waits in pendingAlert, so the alert stays open for the session until a
        // test calls it.
        services.presentAlert = [this](const Alert& alert, std::function<void(int)> completion) {
            alerts << alert.messageText;
            pendingAlert = std::move(completion);
        };
    }

    testing_support::Peer livePeer { QStringLiteral("backend/live_peer.py") };
    QString livePath = QStringLiteral("/live/session");
    QUrl widgetURL { QStringLiteral("https://www.youtube.com/watch?v=tornado") };
    LiveSessionServices services;
    int clientsMade = 0;
    QStringList searches;
    QList<QUrl> opened;
    std::vector<std::shared_ptr<RecordingTextWindow>> windows;
    std::function<void()> onWindow;
    QStringList alerts;
    std::function<void(int)> pendingAlert;
};

// The whole window: session socket, live client, microphone, speech, transcripts, a function
// call, and the end button.
class WindowSessionTest : public LiveSessionTest {
protected:
    void SetUp() override
    {
        LiveSessionTest::SetUp();
        ASSERT_TRUE(socketPeer.isRunning());
        environment->socketFactory = [this] {
            auto credentials = []() -> std::optional<SessionSocketIOClient::Credentials> {
                return SessionSocketIOClient::Credentials { QStringLiteral("good-token"), QStringLiteral("org-7") };
            };
            return std::make_unique<SessionSocketIOClient>(credentials, socketPeer.url(QStringLiteral("/")));
        };
        session = std::make_unique<MentorLiveSession>(services, engine.engine.get());
        session->playerView = &player;
        controller = std::make_unique<LiveMentorViewController>(environment, session.get());
        controller->showMentor(mentor);
    }
    void TearDown() override
    {
        // The controller was given a raw pointer to the session, so it goes first. The session in
        // turn points at the engine and the player, which are members and still alive here.
        controller.reset();
        session.reset();
    }

    SessionSocketIOClient* sessionSocket() const { return controller->sessionSocketController().sessionSocket(); }
    bool socketConnected() const
    {
        auto* socket = sessionSocket();
        return socket && socket->socket() && socket->socket()->status() == platform::SocketIOClient::Status::connected;
    }
    // Needs the session socket to exist, so wait for socketConnected() first.
    void replay(const Json& items) { sessionSocket()->socket()->emitEvent(QStringLiteral("replay"), items); }
    void watchSocketEvents()
    {
        // data holds the event's arguments, of which the first is kept. Events that came before
        // this call are not recorded.
        sessionSocket()->socket()->on(
            QStringLiteral("received"), [this](const Json& data) { received.push_back(data.at(0)); });
    }
    // Calls the fake engine's tap directly on the test's thread, so the tap must be installed by
    // then. speak(3) hands it three blocks of 1600 frames, 4800 in all, each in the format the tap
    // has at that moment.
    void speak(int blocks)
    {
        for (int i = 0; i < blocks; ++i) {
            const auto format = engine.graph->tapFormat;
            platform::PcmBuffer block(format, 1600);
            block.setFrameLength(1600);
            AudioTime time;
            engine.graph->tap(block, time);
        }
    }

    testing_support::Peer socketPeer { QStringLiteral("socketio/server.py") };
    std::shared_ptr<RecordingEnvironment> environment = std::make_shared<RecordingEnvironment>();
    FakeEngine engine;
    RecordingPlayer player;
    MentorInfoRef mentor = makeMentor(QStringLiteral("m-1"));
    std::unique_ptr<MentorLiveSession> session;
    std::unique_ptr<LiveMentorViewController> controller;
    std::vector<Json> received;
};

} // namespace kalvo::testing
