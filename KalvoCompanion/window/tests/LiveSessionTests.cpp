/*
 * Runs mentor live sessions end to end against scripted peers, and canvas generation against a
 * stream fed by hand. The fixtures fill a set of service callbacks that record searches, opened
 * URLs, windows and alerts, and build the session from them; the window tests put a controller on
 * top. Input comes from controller calls, replayed socket messages and audio blocks, and results
 * are read from the recorded callbacks and the peers' printed lines. Those lines arrive
 * asynchronously, so tests poll for them first. The session must outlive its controller, and a
 * peer path or hook must be set before the step that reads it.
 */
#include "KalvoCompanion/account/backend/tests/BackendPeerFixture.h"
#include "WindowTestSupport.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/PixelFormat.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using namespace std::chrono_literals;
using Activity = MentorViewController::Activity;
using Json = nlohmann::json;
using Status = live::Status;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

// Keeps, while it lives, what reaches the log at the levels a user's log keeps (info and above).
class DefaultLogCapture {
public:
    // Swaps in the handler and remembers the one it replaced, which the destructor puts back. The
    // list is emptied here, so text from an earlier capture does not count against the current
    // test.
    DefaultLogCapture()
        : m_previous(qInstallMessageHandler(keep))
    {
        lines().clear();
    }
    ~DefaultLogCapture() { qInstallMessageHandler(m_previous); }
    // A Qt message handler is a plain function without a user pointer, so the kept lines live in a
    // static list rather than in the object. Two captures alive at once would therefore share, and
    // clear, the same list.
    static QStringList& lines()
    {
        static QStringList kept;
        return kept;
    }

private:
    // Drops only debug messages; info, warning and worse are stored. Nothing is passed on to the
    // previous handler, so kept messages do not show up in the usual output while a capture lives.
    static void keep(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type != QtDebugMsg)
            lines() << message;
    }
    QtMessageHandler m_previous;
};

// Splits everything the peer has printed so far, from its start. Each call reads the output anew,
// so polling conditions see fresh lines, and tests with several rounds must skip the lines of
// earlier ones themselves.
QStringList lines(Peer& peer)
{
    return QString::fromUtf8(peer.output()).split('\n', Qt::SkipEmptyParts);
}

// Matches by prefix and keeps the order of arrival. Callers use the result both to wait for a
// message (not empty) and to prove how often it came (size).
QStringList linesStartingWith(Peer& peer, const QString& prefix)
{
    QStringList found;
    for (const auto& line : lines(peer))
        if (line.startsWith(prefix))
            found << line;
    return found;
}

// Takes the URL by value because a coroutine copies its parameters into its own frame; a reference
// could dangle once the caller's temporary is gone and the task is awaited later.
QCoro::Task<QUrl> fixedURL(QUrl url)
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

    QString title;
    // What the session registered through setOnClose. Tests call it directly to act as a user
    // closing the window; it is empty until something has been registered.
    std::function<void()> close;

private:
    QString m_text;
    bool m_disabled = false;
};

// The live client of a session, reaching the live peer's script at `path`.
std::shared_ptr<KalvoLiveAPIClient> makeClient(const QUrl& url, MentorInfoRef mentor)
{
    // Negotiation ignores the mentor and the cancel token and yields the given URL, so the path
    // alone decides which script of the live peer the client meets. The URL is captured by value,
    // since the callback can run long after this function has returned.
    KalvoLiveAPIClient::Services services;
    services.negotiateLiveWebSocket = [url](MentorInfoRef, platform::CancelToken) { return fixedURL(url); };
    services.conversationActivity = [] {};
    return std::make_shared<KalvoLiveAPIClient>(std::move(mentor), live::LoggingOptions { 3 }, std::move(services));
}

// Base fixture whose service callbacks record what a session asks for. They capture the fixture
// itself, so a test may change livePath, widgetURL or onWindow after SetUp and the next callback
// uses the new value.
class LiveSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a peer that did not
        // start shows up here and not as a series of timeouts.
        ASSERT_TRUE(livePeer.isRunning());
        // Counts the clients, which lets tests tell a replaced client (2) from a session that
        // failed before making one (0). livePath is read at this moment, so it has to be set
        // before the session becomes ready.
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
            // Runs after the window is recorded but before the session receives it. That gives a
            // test an exact point at which to cancel a running call.
            if (onWindow)
                onWindow();
            return window;
        };
        // Stores the completion instead of running it, so the alert counts as still open and no
        // button is chosen on the session's behalf.
        services.presentAlert = [this](const Alert& alert, std::function<void(int)> completion) {
            alerts << alert.messageText;
            pendingAlert = std::move(completion);
        };
    }

    Peer livePeer { QStringLiteral("backend/live_peer.py") };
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
    // The base SetUp comes first because it fills the services the session is built from. The
    // session is then made before the controller, which receives only a raw pointer to it.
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
    // Releases in the reverse order of SetUp: the controller holds a raw pointer to the session
    // and must be gone before the session is destroyed.
    void TearDown() override
    {
        controller.reset();
        session.reset();
    }

    // Tests each link before following it, because there is no session socket before a session
    // starts or after it ends. In those states the answer is simply false, which makes it usable
    // as a polling condition.
    bool socketConnected() const
    {
        auto* socket = controller->sessionSocket();
        return socket && socket->socket() && socket->socket()->status() == platform::SocketIOClient::Status::connected;
    }
    // Asks the socket peer to send the items back as if the backend had produced them; each array
    // element is one response. It follows the socket pointers unchecked, so call it only once
    // socketConnected() has been true.
    void replay(const Json& items)
    {
        controller->sessionSocket()->socket()->emitEvent(QStringLiteral("replay"), items);
    }
    // Collects the events the peer reports as received from the window, each an object with
    // "event" and "args". The handler hangs on the current socket, so a later session with a new
    // socket would need its own call.
    void watchSocketEvents()
    {
        controller->sessionSocket()->socket()->on(
            QStringLiteral("received"), [this](const Json& data) { received.push_back(data.at(0)); });
    }
    // Plays the audio hardware by calling the engine's tap directly with full blocks of 1600
    // frames, so speak(3) delivers 4800 frames. The tap has to be installed already, which is why
    // the test waits for a ready client first.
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

    Peer socketPeer { QStringLiteral("socketio/server.py") };
    std::shared_ptr<RecordingEnvironment> environment = std::make_shared<RecordingEnvironment>();
    FakeEngine engine;
    RecordingPlayer player;
    MentorInfoRef mentor = makeMentor(QStringLiteral("m-1"));
    std::unique_ptr<MentorLiveSession> session;
    std::unique_ptr<LiveMentorViewController> controller;
    std::vector<Json> received;
};

TEST_F(WindowSessionTest, CallCarriesSpeechTranscriptsAndAFunctionCallUntilTheEndButton)
{
    // Installed before the session starts, so the check at the end of the test covers connecting,
    // talking and ending.
    DefaultLogCapture log;
    controller->startCompanionSession();
    EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    watchSocketEvents();

    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto client = session->kalvoLiveAPIClient();
            return client && client->status.value() == Status::preparing;
        },
        20s));
    // The session takes over the id of the socket that reported readiness.
    EXPECT_EQ(session->sessionSocketID, controller->sessionSocket()->socket()->sid());
    // Screen sharing stays blocked while the client is only preparing. It opens up after the
    // client is ready, and the test polls for that further down.
    EXPECT_TRUE(controller->buttonsController()->isShareScreenDisabled.value());

    // The service becomes ready once the session has its settings: a file summary brings them.
    replay(Json::array({ Json { { "response_type", "file-summary" }, { "payload", { { "summary", "A report" } } } } }));
    ASSERT_TRUE(waitUntil([&] { return session->kalvoLiveAPIClient()->status.value() == Status::ready; }, 20s));
    EXPECT_EQ(linesStartingWith(livePeer, "RECV set_settings").size(), 1);
    // value(0) yields an empty string when no line was found, so a missing message fails this
    // check instead of reading past the end of the list.
    EXPECT_TRUE(linesStartingWith(livePeer, "RECV set_settings")
                    .value(0)
                    .contains("The user has provided an additional file containing information: "));
    ASSERT_TRUE(waitUntil([&] { return !controller->buttonsController()->isShareScreenDisabled.value(); }));

    speak(3);
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV send_message").isEmpty(); }, 30s));
    // The wait above was for send_message, yet exactly one send_function_output must already be
    // there. This relies on the session sending a call's output before it says anything about it.
    const QStringList output = linesStartingWith(livePeer, "RECV send_function_output");
    ASSERT_EQ(output.size(), 1);
    EXPECT_TRUE(output[0].contains("\"output\": \"https://www.youtube.com/watch?v=tornado\""))
        << output[0].toStdString();
    EXPECT_TRUE(output[0].contains("\"call_id\": \"call-1\""));
    EXPECT_TRUE(linesStartingWith(livePeer, "RECV send_message")[0].contains(
        "Say exactly the following: Here's what I've found!"));
    EXPECT_EQ(searches, QStringList { "how tornadoes form" });
    EXPECT_EQ(opened, QList<QUrl> { widgetURL });
    EXPECT_GT(player.appendedFrames, 0);
    EXPECT_GE(player.silences, 1);

    // Two is a lower bound: one transcript for the user and one for the mentor. More updates may
    // follow, so below only the first and the last entry are tied to a role, while every entry
    // must carry the event name and mentor id.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 2; }));
    std::vector<std::pair<std::string, std::string>> transcripts;
    for (const auto& event : received) {
        ASSERT_EQ(event.at("event"), "mentor.update-transcript");
        const auto& update = event.at("args").at(0);
        EXPECT_EQ(update.at("persona_id"), "m-1");
        transcripts.emplace_back(update.at("transcript").at("role"), update.at("transcript").at("content"));
    }
    EXPECT_EQ(transcripts.front().first, "user");
    EXPECT_EQ(transcripts.front().second, "Find me a video about tornadoes");
    EXPECT_EQ(transcripts.back().first, "mentor");

    // The screen is shared while the session runs: video starts, frames go out, video stops.
    controller->toggleScreenSharing();
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV start_video").isEmpty(); }));
    // NV12 stores colour at half the width and half the height, so both sides must be even: 64x32
    // of luma goes with 32x16 of chroma.
    auto frame = platform::PixelBuffer::create(64, 32, platform::PixelFormat::nv12VideoRange);
    ASSERT_TRUE(frame);
    // The environment refers to the capture provider weakly, so lock() gives a usable pointer only
    // while something else, here the running share, keeps the provider alive.
    environment->captureProvider.lock()->deliver(frame);
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV send_video").isEmpty(); }));
    // Setting the flag by hand makes sure it is true before the second toggle, so finding it false
    // afterwards shows that the toggle cleared it.
    controller->buttonsController()->isShareScreenSelected = true;
    controller->toggleScreenSharing();
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV stop_video").isEmpty(); }));
    EXPECT_FALSE(controller->buttonsController()->isShareScreenSelected.value());
    // Still one start after two toggles: the second one stopped the video and did not begin
    // another.
    EXPECT_EQ(linesStartingWith(livePeer, "RECV start_video").size(), 1);

    // take() returns the effects recorded since the last take and empties the record, so the
    // "sleep:off" found below must come from the end button.
    environment->take();
    controller->handleEndButton();
    // The window's own state is checked without waiting, because the end button has to reset it
    // before it returns. Only the peer's CLOSE line needs polling, as it comes from another
    // process.
    EXPECT_EQ(controller->activity(), Activity::idle);
    EXPECT_EQ(controller->sessionSocket(), nullptr);
    EXPECT_EQ(session->kalvoLiveAPIClient(), nullptr);
    EXPECT_TRUE(environment->effects.contains("sleep:off"));
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "CLOSE /live/session").isEmpty(); }));
    EXPECT_EQ(linesStartingWith(livePeer, "CLOSE /live/session"), QStringList { "CLOSE /live/session 1001" });
    EXPECT_FALSE(engine.engine->isSetUp());
    EXPECT_TRUE(environment->alerts.empty());

    // No transcript, file summary or token in the log a user keeps.
    for (const QString& line : DefaultLogCapture::lines())
        for (const char* secret : { "tornadoes", "A report", "good-token", "Here's what I've found" })
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
}

TEST_F(WindowSessionTest, ASecondReadinessReplacesTheLiveClientAndEndsTheFirst)
{
    // On this path the client reaches ready without the test supplying a file summary first. It
    // has to be chosen before the session starts, since the path is read when the client is made.
    livePath = QStringLiteral("/live/odd");
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto client = session->kalvoLiveAPIClient();
            return client && client->status.value() == Status::ready;
        },
        20s));
    // Keeping a shared pointer to the first client also keeps its address in use, so the later
    // inequality cannot be upset by a new client placed at the same address.
    const auto first = session->kalvoLiveAPIClient();

    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil([&] { return clientsMade == 2; }, 20s));
    EXPECT_NE(session->kalvoLiveAPIClient(), first);
    // Exactly one CLOSE line means that the first connection ended while the second stayed open.
    ASSERT_TRUE(waitUntil([&] { return linesStartingWith(livePeer, "CLOSE /live/odd").size() == 1; }));
    EXPECT_EQ(linesStartingWith(livePeer, "CLOSE /live/odd"), QStringList { "CLOSE /live/odd 1001" });
    EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
}

TEST_F(WindowSessionTest, SocketErrorsOfferAReconnectThatStartsANewSession)
{
    // The expected alert has the form "alert:title|text|force=1", as the recording environment
    // writes it.
    struct Case {
        Json message;
        QString alert;
    };
    // The second row sends a number where text is expected: the error 3 is not shown as such but
    // replaced by "UnknownError".
    const std::vector<Case> table {
        { Json { { "response_type", "socket-error" }, { "error", "Session limit reached" } },
            "alert:Disconnected from service.|Session limit reached|force=1" },
        { Json { { "response_type", "socket-error" }, { "error", 3 } },
            "alert:Disconnected from service.|UnknownError|force=1" },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.alert.toStdString());
        // Emptied for each row because the wait looks for any alert and the reconnect takes the
        // front one; a leftover from the previous row would satisfy both.
        environment->alerts.clear();
        controller->startCompanionSession();
        ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
        environment->take();
        replay(Json::array({ row.message }));
        ASSERT_TRUE(waitUntil([&] { return !environment->alerts.empty(); }));
        EXPECT_EQ(environment->take(), QStringList { row.alert });
        // The error alone does not end the session. The activity remains as it was until the user
        // picks a button.
        EXPECT_EQ(controller->activity(), Activity::talkingToMentor);

        // Reconnect: the old session stops, and the new one is shown as a session again.
        environment->alerts.front().second(alertFirstButtonReturn);
        // Taken straight after the button's completion, so "sleep:off" shows that the old session
        // was stopped within that call. The new session is already the current activity at this
        // point, while its socket still has to connect and is polled for.
        const QStringList effects = environment->take();
        EXPECT_TRUE(effects.contains("sleep:off"));
        EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
        ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
        // Ends the session so that the next row starts from idle.
        controller->handleEndButton();
        EXPECT_EQ(controller->activity(), Activity::idle);
    }
}

TEST_F(WindowSessionTest, AnUnansweredCallDuringASessionEndsItAndGivesTheMicrophoneBack)
{
    environment->caller = true;
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    // An outgoing call silences the microphone buffers at once. The failed and idle states that
    // follow must end the session and lift the mute, otherwise the next session would start
    // without sound from the user.
    controller->handleCallStateChange(CallState::calling);
    EXPECT_TRUE(engine.engine->isMicMuteBuffers.load());
    controller->handleCallStateChange(CallState::failed);
    controller->handleCallStateChange(CallState::idle);
    EXPECT_EQ(controller->activity(), Activity::idle);
    EXPECT_EQ(controller->sessionSocket(), nullptr);
    EXPECT_FALSE(engine.engine->isMicMuteBuffers.load());
    EXPECT_FALSE(controller->isSessionSocketLoopRunning() && controller->sessionSocket());
}

TEST_F(WindowSessionTest, AFailingSessionIsStoppedAndExplained)
{
    // Refusing the microphone makes the session fail after the socket is ready but before a live
    // client is made, hence a count of 0 below and one alert that names the mentor.
    engine.microphoneAllowed = false;
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    environment->take();
    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil([&] { return !environment->alerts.empty(); }));
    EXPECT_EQ(environment->take(),
        QStringList { "alert:Can't connect to mentor Ada Lovelace.|Try again later or choose "
                      "another mentor.|force=1" });
    EXPECT_EQ(clientsMade, 0);
    EXPECT_FALSE(session->connectionTask().isRunning());
    // The socket stays until the user ends the session.
    EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
    EXPECT_NE(controller->sessionSocket(), nullptr);
}

TEST_F(WindowSessionTest, SwitchingTheCompanionDuringASessionStopsIt)
{
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    // Showing a mentor with another id stops the session before the call returns, so the checks
    // below need no waiting. The session object stays in use and already carries the new mentor.
    controller->showMentor(makeMentor(QStringLiteral("m-2")));
    EXPECT_EQ(controller->activity(), Activity::idle);
    EXPECT_EQ(controller->sessionSocket(), nullptr);
    EXPECT_EQ(session->mentor->id(), "m-2");
}

// Uploads go to the backend peer, whose upload slots point at the peer's own storage path.
class PeerUploadEnvironment : public RecordingEnvironment {
public:
    // Declared before the manager, which holds a raw pointer to it. Members are destroyed in
    // reverse order, so the credentials are still there while the manager goes away.
    backend_test::FakeCredentials credentials;
    std::unique_ptr<MentorAPIManager> manager;

    PeerUploadEnvironment()
    {
        credentials.value = backend_test::FakeCredentials::signedIn();
        MentorAPIManager::Environment environment;
        environment.baseURL = backend_test::PeerControl::baseURL();
        environment.credentials = &credentials;
        environment.builtInMentorsPath.clear();
        manager = std::make_unique<MentorAPIManager>(environment);
    }
    // Notes the path before uploading and appends " (missing)" if no file is there at that moment.
    // A later check such as endsWith("/photo.jpg") thus also proves that the temporary copy
    // existed when its upload began, although it is deleted by the time of the check.
    QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token) override
    {
        uploads << path + (QFile::exists(path) ? "" : " (missing)");
        auto uploading = manager->uploadFile(path, token);
        co_return co_await std::move(uploading);
    }
};

TEST_F(WindowSessionTest, FilesForDiscussionReachTheUploadPeerAndTheirSummaryComesBack)
{
    using backend_test::PeerControl;
    // The environment is handed over when a controller is built, so using the uploading one takes
    // a new controller. The socket factory is carried over, and the old controller is released
    // first so that two never share the session.
    auto uploader = std::make_shared<PeerUploadEnvironment>();
    uploader->socketFactory = environment->socketFactory;
    environment = uploader;
    controller.reset();
    controller = std::make_unique<LiveMentorViewController>(environment, session.get());
    controller->showMentor(mentor);
    // Comes before the peer is configured: a reset afterwards would undo the settings. It also
    // matters for the request list read at the end, which should hold this test's requests only.
    PeerControl::resetPeer();
    // Makes the peer hand out upload slots on its own address. With {blob} filled in, the first
    // slot becomes blob/upload-1, which is the path the PUT reply below is registered for.
    PeerControl::control(
        "/__backend/storage", { { "base", PeerControl::baseURL().toString().toStdString() + "blob/{blob}" } });
    for (const char* blob : { "/blob/upload-1", "/blob/upload-2" })
        PeerControl::respond("PUT", blob, { { "status", 201 }, { "body", "" } });

    QTemporaryDir folder;
    // Writes an image when a format is given and a short text file when it is empty. The format is
    // passed explicitly to save(), so the content does not depend on the file name.
    auto write = [&](const QString& name, const QByteArray& format) {
        const QString path = folder.filePath(name);
        if (format.isEmpty()) {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write("notes");
        } else {
            QImage image(8, 8, QImage::Format_RGB32);
            image.fill(Qt::red);
            image.save(path, format.constData());
        }
        return path;
    };
    const QString bmp = write("photo.bmp", "BMP");
    const QString png = write("shot.png", "PNG");
    const QString text = write("notes.txt", {});

    // Nothing happens without a live session.
    environment->take();
    controller->uploadFileForDiscussion(png);
    EXPECT_TRUE(environment->effects.isEmpty());

    livePath = QStringLiteral("/live/odd");
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    // The backend answers each summary request on the session socket.
    controller->sessionSocket()->socket()->on(QStringLiteral("received"), [this](const Json& data) {
        // Records the request and answers it with a text naming its upload, for example "Summary
        // of upload-1". The id in the text lets the end of the test recognise both summaries in
        // the live conversation.
        const Json& event = data.at(0);
        received.push_back(event);
        if (event.at("event") == "mentor.file-summarization")
            replay(Json::array({ Json { { "response_type", "file-summary" },
                { "payload",
                    { { "summary", "Summary of " + event.at("args").at(0).at("id").get<std::string>() } } } } }));
    });
    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil([&] { return session->kalvoLiveAPIClient() != nullptr; }, 20s));
    environment->take();

    controller->uploadFileForDiscussion(bmp);
    controller->uploadFileForDiscussion(png);
    controller->uploadFileForDiscussion(text);
    // Three files were chosen but only two requests are expected, because the text file is refused
    // before anything is uploaded. Its alert is checked below.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, 20s));
    ASSERT_EQ(environment->uploads.size(), 2);
    // Other image kinds go up as a JPEG copy, which is gone afterwards; the chosen files stay.
    EXPECT_TRUE(environment->uploads[0].endsWith("/photo.jpg")) << environment->uploads[0].toStdString();
    // The JPEG copy is made in a folder of its own, away from the user's file, and that folder
    // must disappear together with the copy.
    EXPECT_NE(QFileInfo(environment->uploads[0]).absolutePath(), folder.path());
    EXPECT_FALSE(QFile::exists(environment->uploads[0]));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(environment->uploads[0]).absolutePath()));
    EXPECT_EQ(environment->uploads[1], png);
    EXPECT_TRUE(QFile::exists(bmp) && QFile::exists(png));
    EXPECT_EQ(environment->take(),
        QStringList {
            "alert:Unable to upload a file.|Please choose another file to discuss it with the mentor.|force=1" });

    // The peer gave out two slots, stored both files and completed both uploads.
    std::multiset<std::string> names, paths;
    // The uploads are started without waiting for one another, so their requests may interleave.
    // Multisets ignore that order but still count repeats, which the checks for exactly one PUT
    // and one completion depend on.
    for (const auto& request : PeerControl::requests()) {
        paths.insert(request.at("method").get<std::string>() + " " + request.at("path").get<std::string>());
        if (request.at("path") == "/v2/organizations/org-1/uploads")
            names.insert(Json::parse(request.at("body").get<std::string>()).at("originalFileName").get<std::string>());
    }
    EXPECT_EQ(names, (std::multiset<std::string> { "photo.jpg", "shot.png" }));
    for (const char* path :
        { "PUT /blob/upload-1", "PUT /blob/upload-2", "POST /v2/organizations/org-1/uploads/upload-1/complete",
            "POST /v2/organizations/org-1/uploads/upload-2/complete" })
        EXPECT_EQ(paths.count(path), 1u) << path;

    std::set<std::string> ids;
    for (const auto& event : received) {
        EXPECT_EQ(event.at("event"), "mentor.file-summarization");
        const auto& request = event.at("args").at(0);
        EXPECT_EQ(request.at("persona_id"), "m-1");
        // The request has to carry the id of the current socket, since the summary comes back over
        // that connection.
        EXPECT_EQ(request.at("socket_id"), controller->sessionSocket()->socket()->sid()->toStdString());
        ids.insert(request.at("id").get<std::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string> { "upload-1", "upload-2" }));
    // Each summary (the payload's JSON text) reaches the live conversation as its settings.
    const auto summaries = [&] {
        // The summary is JSON text inside a string of another JSON message, so its quotes appear
        // with backslashes in the peer's output. The raw literal spells them that way, and
        // filter() looks for it as a plain substring.
        return linesStartingWith(livePeer, "RECV set_settings")
            .filter(R"(additional file containing information: {\"summary\":\"Summary of upload-)");
    };
    ASSERT_TRUE(waitUntil([&] { return summaries().size() == 2; }, 20s)) << lines(livePeer).join("\n").toStdString();
}

// Function calls answered on a live client that is ready at once.
class FunctionCallTest : public LiveSessionTest {
protected:
    void SetUp() override
    {
        LiveSessionTest::SetUp();
        ASSERT_TRUE(backend.isRunning());
        // Held in the fixture and read through the callback at the time of use. The writer's
        // requests go to the local backend peer.
        credentials = AzureCredentials { backend.url(QStringLiteral("/")), QStringLiteral("key"),
            QStringLiteral("2024-02-01"), QStringLiteral("writer") };
        services.azureCredentials = [this] { return credentials; };
        client = makeClient(livePeer.url(QStringLiteral("/live/odd"), QStringLiteral("ws")), nullptr);
        // The client is connected here without a controller or session socket. Waiting for ready
        // in SetUp means each function call can be answered immediately.
        client->startConnection(0ms);
        ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::ready; }, 20s));
    }
    void TearDown() override { client->disconnect(); }

    // Posts the replies the backend peer should give to coming chat requests, one array element
    // per reply, and waits until the request is done. Call it before starting anything that
    // contacts the writer.
    void scriptChat(const Json& replies)
    {
        auto request = platform::HttpRequest::post(backend.url(QStringLiteral("/__chat")));
        request.setJsonBody(replies);
        runTask(http.send(request));
    }
    // Builds one line of a streamed chat reply. chunk("go up.") gives data:
    // {"choices":[{"delta":{"content":"go up."},"index":0}],"id":"c"}.
    static QString chunk(const char* content)
    {
        return QString::fromStdString("data: "
            + Json { { "id", "c" }, { "choices", { { { "index", 0 }, { "delta", { { "content", content } } } } } } }
                  .dump());
    }
    // The messages the live peer received for the call, as (type, detail) pairs.
    QStringList answers()
    {
        QStringList found;
        for (const auto& line : lines(livePeer)) {
            if (line.startsWith("RECV send_function_output") || line.startsWith("RECV send_message")) {
                // Fields 0 and 1 are "RECV" and the message type; section from 2 on returns the
                // remaining text with its spaces intact, which is the JSON message.
                const Json message = Json::parse(line.section(' ', 2).toStdString());
                const auto& data = message.at("data");
                // Function outputs carry "output" and spoken messages "text", so one of them fills
                // the detail. " (silent)" is added only if trigger_response is present and false;
                // a message without that key counts as one that triggers a response.
                found << QString::fromStdString(message.at("type").get<std::string>() + ":"
                    + (data.contains("output") ? data.at("output") : data.at("text")).get<std::string>()
                    + (data.contains("trigger_response") && !data.at("trigger_response").get<bool>() ? " (silent)"
                                                                                                     : ""));
            }
        }
        return found;
    }

    Peer backend { QStringLiteral("backend/server.py") };
    platform::HttpClient http;
    std::optional<AzureCredentials> credentials;
    std::shared_ptr<KalvoLiveAPIClient> client;
};

TEST_F(FunctionCallTest, CallsAreAnsweredWithTheirOutputThenWhatToSay)
{
    // An empty windowTitle means that no window may be opened at all, which differs from a window
    // left with empty text. The widget is the URL the search service will return for the row.
    struct Case {
        const char* name;
        live::FunctionNames function;
        Json arguments;
        QUrl widget;
        bool cancelWhileWriting;
        QStringList expected;
        QStringList opened;
        QString windowTitle;
        QString windowText;
    };
    // A failed call still gets an output, so the live service is not left waiting, but no sentence
    // to say follows it.
    const QString failed = "send_function_output:Failed to process the request";
    // The article rows show that the content type is accepted as "contentType" or "content_type",
    // that the topic is capitalised for the title, and that a missing length fails before a window
    // opens. The search rows show that only the https address is opened; file and plain http
    // answers count as failures and open nothing.
    const std::vector<Case> table {
        { "article, content type under its other key", live::FunctionNames::generateTextContent,
            { { "topic", "space travel" }, { "contentType", "blog post" }, { "audience", "kids" },
                { "length", "short" } },
            {}, false,
            { "send_function_output:Rockets go up.",
                "send_message:Say exactly the following: Your content about space travel is ready! (silent)" },
            {}, "Space Travel", "Rockets go up." },
        { "article whose writer stops before the end", live::FunctionNames::generateTextContent,
            { { "topic", "space" }, { "content_type", "essay" }, { "audience", "all" }, { "length", "long" } }, {},
            true, { failed }, {}, "Space", "" },
        { "article without a length", live::FunctionNames::generateTextContent,
            { { "topic", "space" }, { "content_type", "essay" }, { "audience", "all" } }, {}, false, { failed }, {}, "",
            "" },
        { "map search", live::FunctionNames::searchPlaceOnMap, { { "query", "Lisbon" } },
            QUrl("https://maps.example.com/?q=Lisbon"), false,
            { "send_function_output:https://maps.example.com/?q=Lisbon",
                "send_message:Say exactly the following: Here's what I've found! (silent)" },
            { "https://maps.example.com/?q=Lisbon" }, "", "" },
        { "search without a query", live::FunctionNames::findWebsiteByQuery, Json::object(),
            QUrl("https://a.example.com/"), false, { failed }, {}, "", "" },
        { "search answer that is no web page", live::FunctionNames::findWebsiteByQuery, { { "query", "x" } },
            QUrl("file:///etc/passwd"), false, { failed }, {}, "", "" },
        { "search answer over plain http", live::FunctionNames::findYoutubeVideo, { { "query", "x" } },
            QUrl("http://videos.example.com/1"), false, { failed }, {}, "", "" },
    };
    // One reply is enough for three article rows: the second is cancelled as its window opens, and
    // the third fails on its arguments. The two chunks join to "Rockets go up." and the last line
    // ends the stream.
    scriptChat(Json::array({ Json { { "status", 200 },
        { "lines", { chunk("Rockets ").toStdString(), chunk("go up.").toStdString(), "data: [DONE]" } } } }));
    // The peer's output grows over the whole table, so this counts the answers that belong to
    // finished rows and serves as the offset for the current one. It runs 0, 2, 3, 4, 6, 7, 8 and
    // ends at 9. As each row adds at least one, the call ids built from it are distinct.
    int answered = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        widgetURL = row.widget;
        opened.clear();
        windows.clear();
        MentorLiveSession session(services);
        // Declared after the session so that it is destroyed first, because the running call uses
        // the session by reference.
        platform::TaskHandle task;
        // The hook refers to this row's task, so the other branch has to clear it; otherwise a
        // later window would cancel a task that no longer exists.
        if (row.cancelWhileWriting)
            onWindow = [&] { task.cancel(); };
        else
            onWindow = nullptr;
        auto call = std::make_shared<const live::FunctionResponseInfo>(
            QStringLiteral("call-%1").arg(answered), QStringLiteral("item"), row.function, row.arguments);
        task.start([&](platform::CancelToken token) { return session.answerFunctionCall(token, client, call); });
        // The task may finish before the peer has printed the last message, so the answers get a
        // wait of their own.
        ASSERT_TRUE(waitUntil([&] { return !task.isRunning(); }, 20s));
        ASSERT_TRUE(waitUntil([&] { return answers().size() == answered + row.expected.size(); }));
        EXPECT_EQ(answers().mid(answered), row.expected);
        answered += int(row.expected.size());
        EXPECT_EQ(opened.size(), row.opened.size());
        if (!row.opened.isEmpty()) {
            EXPECT_EQ(opened.value(0).toString(), row.opened[0]);
        }
        if (row.windowTitle.isEmpty()) {
            EXPECT_TRUE(windows.empty());
        } else {
            ASSERT_EQ(windows.size(), 1);
            EXPECT_EQ(windows[0]->title, row.windowTitle);
            EXPECT_EQ(windows[0]->text(), row.windowText);
            // The controls must be usable again however the writing ended, including after a
            // cancel.
            EXPECT_FALSE(windows[0]->disableControls());
        }
    }
}

// Canvas generation over a stream the test feeds.
class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps one channel per generation and returns a copy of it. The test feeds its own
        // handle, so both have to refer to the same stream. A deque leaves earlier channels in
        // place when a new one is added.
        services.streamArtifacts = [this](MentorInfoRef, QString socketID) {
            socketIDs << socketID;
            streams.emplace_back();
            return streams.back();
        };
        services.makeTextOutputWindow = [this](const QString& title) {
            auto window = std::make_shared<RecordingTextWindow>(title);
            windows.push_back(window);
            return window;
        };
        services.presentAlert = [this](const Alert& alert, std::function<void(int)> completion) {
            alerts << alert.messageText;
            dismiss = std::move(completion);
        };
        // Canvas generation needs no audio engine, so none is passed. The mentor and socket id,
        // which otherwise come from the controller and the socket, are set by hand.
        session = std::make_unique<MentorLiveSession>(services);
        session->mentor = makeMentor(QStringLiteral("m-1"));
        session->sessionSocketID = QStringLiteral("sid-1");
        session->onCanvasGenerationStateChanged = [this](bool generating) { states.push_back(generating); };
    }
    // Runs the event loop ten times, since a coroutine that resumes may queue further work for the
    // next pass. This suffices without a timeout because the stream is fed within the process and
    // no network is involved.
    void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    LiveSessionServices services;
    std::unique_ptr<MentorLiveSession> session;
    std::deque<platform::Channel<ArtifactResponse>> streams;
    std::vector<std::shared_ptr<RecordingTextWindow>> windows;
    QStringList socketIDs;
    QStringList alerts;
    std::function<void(int)> dismiss;
    std::vector<bool> states;
};

TEST_F(CanvasTest, PiecesStreamIntoTheWindowAndTheFullTextReplacesThem)
{
    struct Case {
        const char* name;
        std::vector<ArtifactResponse> elements;
        bool fails;
        QString text;
        QStringList alerts;
    };
    // Pieces are appended: "# Pl" and "an" show as "# Plan" until the full text "# Plan\n"
    // replaces them. A normal end without a full text empties the window, while an empty full text
    // or an error keeps the pieces and raises an alert, for an error with its own message.
    const std::vector<Case> table {
        { "pieces then the whole text",
            { ArtifactResponse::token("# Pl"), ArtifactResponse::token("an"), ArtifactResponse::fullText("# Plan\n") },
            false, "# Plan\n", {} },
        { "pieces without a whole text", { ArtifactResponse::token("# Pl") }, false, "", {} },
        { "an empty whole text", { ArtifactResponse::token("# Pl"), ArtifactResponse::fullText("") }, false, "# Pl",
            { "Could not generate artifact." } },
        { "a failing stream keeps what came", { ArtifactResponse::token("# Pl") }, true, "# Pl", { "network down" } },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        windows.clear();
        alerts.clear();
        states.clear();
        session->generateCanvas();
        settle();
        ASSERT_EQ(windows.size(), 1);
        EXPECT_EQ(windows[0]->title, "Canvas");
        // The controls stay disabled while text is streaming in, and the end of the row checks
        // that they come back.
        EXPECT_TRUE(windows[0]->disableControls());
        for (const auto& element : row.elements)
            streams.back().send(element);
        if (row.fails)
            streams.back().finishWithError(platform::ErrorException({ "HttpClient", 1, "network down" }));
        else
            streams.back().finish();
        settle();
        EXPECT_EQ(alerts, row.alerts);
        if (!row.alerts.isEmpty()) {
            // The generation ends only once the alert was dismissed.
            EXPECT_EQ(states, std::vector<bool> { true });
            dismiss(alertFirstButtonReturn);
            settle();
        }
        EXPECT_EQ(states, (std::vector<bool> { true, false }));
        EXPECT_EQ(windows[0]->text(), row.text);
        EXPECT_FALSE(windows[0]->disableControls());
    }
    // One stream was opened per row, four in all, each for the session's socket id.
    EXPECT_EQ(socketIDs, QStringList(4, "sid-1"));
}

TEST_F(CanvasTest, ANewGenerationOrClosingTheWindowCancelsWithoutAnAlert)
{
    session->generateCanvas();
    settle();
    streams.back().send(ArtifactResponse::token("first"));
    settle();
    session->generateCanvas();
    settle();
    ASSERT_EQ(windows.size(), 2);
    // Cancelling keeps the pieces that had arrived, unlike a stream that ends normally without a
    // full text.
    EXPECT_EQ(windows[0]->text(), "first");
    // The newer window must remain the current one even though the first generation reports its
    // end after the second began; that late report may not clear the newer state.
    EXPECT_EQ(session->generationWindow(), windows[1]);
    // The first reports its end after the second started.
    EXPECT_EQ(states, (std::vector<bool> { true, true, false }));

    windows[0]->close(); // an older window still ends the running generation
    settle();
    EXPECT_EQ(session->generationWindow(), nullptr);
    EXPECT_FALSE(session->generationTask().isRunning());
    EXPECT_EQ(states, (std::vector<bool> { true, true, false, false }));
    EXPECT_TRUE(alerts.isEmpty());

    // Without a socket id there is nothing to request a canvas for: no window opens and no state
    // is reported, so both counts stay at 2 and 4.
    session->sessionSocketID.reset();
    session->generateCanvas();
    settle();
    EXPECT_EQ(windows.size(), 2);
    EXPECT_EQ(states.size(), 4);
}

} // namespace
