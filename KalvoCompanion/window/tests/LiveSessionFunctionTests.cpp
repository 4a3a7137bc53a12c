// The live session's function calls on a live client that is ready at once, and canvas
// generation over a stream the test feeds.
#include "LiveSessionTestSupport.h"
#include "platform/net/HttpClient.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using namespace std::chrono_literals;
using Status = live::Status;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;

// Function calls answered on a live client that is ready at once.
class FunctionCallTest : public LiveSessionTest {
protected:
    // Leaves the test a client that is already ready. answerFunctionCall gets it as an argument,
    // so it is made here directly and not through services.makeLiveClient, and does not count in
    // clientsMade.
    void SetUp() override
    {
        LiveSessionTest::SetUp();
        ASSERT_TRUE(backend.isRunning());
        credentials = AzureCredentials { backend.url(QStringLiteral("/")), QStringLiteral("key"),
            QStringLiteral("2024-02-01"), QStringLiteral("writer") };
        services.azureCredentials = [this] { return credentials; };
        client = makeClient(livePeer.url(QStringLiteral("/live/odd"), QStringLiteral("ws")), nullptr);
        client->startConnection(0ms);
        ASSERT_TRUE(waitUntil([&] { return client->status.value() == Status::ready; }, 20s));
    }
    // The live peer belongs to the base fixture and is destroyed later, so the client disconnects
    // while its server side still exists.
    void TearDown() override { client->disconnect(); }

    void scriptChat(const Json& replies)
    {
        auto request = platform::HttpRequest::post(backend.url(QStringLiteral("/__chat")));
        request.setJsonBody(replies);
        runTask(http.send(request));
    }
    // Builds one event line of a streamed chat reply. chunk("go up.") gives data:
    // {"choices":[{"delta":{"content":"go up."},"index":0}],"id":"c"}; the JSON library sorts the
    // keys.
    static QString chunk(const char* content)
    {
        return QString::fromStdString("data: "
            + Json { { "id", "c" }, { "choices", { { { "index", 0 }, { "delta", { { "content", content } } } } } } }
                  .dump());
    }
    // The messages the live peer received for the call, as (type, detail) pairs.
    QStringList answers()
    {
        // A logged line is RECV, the type, then the JSON. section(' ', 2) takes everything after
        // the second space, so spaces inside the JSON survive. The list covers the peer's whole
        // output since it started, so a caller has to skip what earlier calls left.
        QStringList found;
        for (const auto& line : lines(livePeer)) {
            if (line.startsWith("RECV send_function_output") || line.startsWith("RECV send_message")) {
                const Json message = Json::parse(line.section(' ', 2).toStdString());
                const auto& data = message.at("data");
                // A function output carries output, a message carries text. A trigger_response of
                // false adds the mark, so a message with the text Hi becomes send_message:Hi
                // (silent); a missing or true flag adds nothing.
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

// The rows share one client and one peer, so their answers pile up in one log. answered counts
// those of the finished rows: it is 0, 2, 3, 4, 6, 7 and 8 as the rows start, and each row
// compares just the part after it.
TEST_F(FunctionCallTest, CallsAreAnsweredWithTheirOutputThenWhatToSay)
{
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
    const QString failed = "send_function_output:Failed to process the request";
    // The window title is the topic with its words capitalised: space travel becomes Space Travel.
    // The file and http answers end as failures with nothing opened, unlike the https one. An
    // article without its length fails and no window is made for it.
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
    // The two pieces join to "Rockets go up.", which the first row expects both in the window and
    // as the function output. One reply is enough, as no later row reads an article to its end.
    scriptChat(Json::array({ Json { { "status", 200 },
        { "lines", { chunk("Rockets ").toStdString(), chunk("go up.").toStdString(), "data: [DONE]" } } } }));
    int answered = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        widgetURL = row.widget;
        opened.clear();
        windows.clear();
        MentorLiveSession session(services);
        // Declared after the session, so on an early return the task is destroyed before the
        // session its coroutine uses.
        platform::TaskHandle task;
        // The hook runs inside makeTextOutputWindow, before the session has the window, so the
        // cancel comes before any text and the window stays empty. It holds a reference to this
        // row's task, so the other rows clear it.
        if (row.cancelWhileWriting)
            onWindow = [&] { task.cancel(); };
        else
            onWindow = nullptr;
        auto call = std::make_shared<const live::FunctionResponseInfo>(
            QStringLiteral("call-%1").arg(answered), QStringLiteral("item"), row.function, row.arguments);
        task.start([&](platform::CancelToken token) { return session.answerFunctionCall(token, client, call); });
        ASSERT_TRUE(waitUntil([&] { return !task.isRunning(); }, 20s));
        // The task can end before the peer has logged the messages, so the log needs a wait of its
        // own; comparing at once could see only part of the answers.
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
            EXPECT_FALSE(windows[0]->disableControls());
        }
    }
}

// Canvas generation over a stream the test feeds.
class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Returns a copy of the channel while the test feeds streams.back(), so this works only
        // because copies of a channel share one stream.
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
        session = std::make_unique<MentorLiveSession>(services);
        session->mentor = makeMentor(QStringLiteral("m-1"));
        session->sessionSocketID = QStringLiteral("sid-1");
        session->onCanvasGenerationStateChanged = [this](bool generating) { states.push_back(generating); };
    }
    // One round may queue the next step of a coroutine, hence several. The number is fixed, which
    // suffices because the test feeds the stream in process and no network is waited for.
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
    // In the first row the pieces make "# Plan" and the whole text then replaces them, adding the
    // line break. Without a whole text the window ends empty and no alert comes; an empty one
    // counts as a failure, and the window keeps its pieces.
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
        // Lets the generation make its window and ask for its stream; until then streams.back() is
        // not this row's channel.
        settle();
        ASSERT_EQ(windows.size(), 1);
        EXPECT_EQ(windows[0]->title, "Canvas");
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
            // Plays the user pressing the first button, which lets the waiting generation finish.
            dismiss(alertFirstButtonReturn);
            settle();
        }
        EXPECT_EQ(states, (std::vector<bool> { true, false }));
        EXPECT_EQ(windows[0]->text(), row.text);
        EXPECT_FALSE(windows[0]->disableControls());
    }
    EXPECT_EQ(socketIDs, QStringList(4, "sid-1"));
}

TEST_F(CanvasTest, ANewGenerationOrClosingTheWindowCancelsWithoutAnAlertAndOpenWindowsGoWithTheSession)
{
    session->generateCanvas();
    settle();
    streams.back().send(ArtifactResponse::token("first"));
    settle();
    // The first stream is neither finished nor failed, so only this new start can have ended the
    // first generation.
    session->generateCanvas();
    settle();
    ASSERT_EQ(windows.size(), 2);
    EXPECT_EQ(windows[0]->text(), "first");
    EXPECT_EQ(session->generationWindow(), windows[1]);
    // The first reports its end after the second started.
    EXPECT_EQ(states, (std::vector<bool> { true, true, false }));

    // Calls the callback the session left through setOnClose, as a user's close would;
    // closedByOwner stays false because only closeWindow sets it.
    windows[0]->close(); // an older window still ends the running generation
    settle();
    EXPECT_EQ(session->generationWindow(), nullptr);
    EXPECT_FALSE(session->generationTask().isRunning());
    EXPECT_EQ(states, (std::vector<bool> { true, true, false, false }));
    EXPECT_TRUE(alerts.isEmpty());

    // Without a socket id nothing starts: no third window and no further state, so both counts
    // stay as they were.
    session->sessionSocketID.reset();
    session->generateCanvas();
    settle();
    EXPECT_EQ(windows.size(), 2);
    EXPECT_EQ(states.size(), 4);

    // The windows still open go with the session (the companion's window); the one the user
    // closed is left alone.
    session.reset();
    EXPECT_FALSE(windows[0]->closedByOwner);
    EXPECT_TRUE(windows[1]->closedByOwner);
}

} // namespace
