// The companion window's voice session over the session socket peer and the live peer: speech,
// transcripts and a function call, readiness, socket errors and their reconnect, a call or a
// companion switch during a session.
#include "LiveSessionTestSupport.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/PixelFormat.h"

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using namespace std::chrono_literals;
using Activity = MentorViewController::Activity;
using Status = live::Status;
using testing_support::waitUntil;

// One session runs through all the stages, so each stage relies on the state the previous one
// left: readiness, settings, speech, screen sharing, then the end button.
TEST_F(WindowSessionTest, CallCarriesSpeechTranscriptsAndAFunctionCallUntilTheEndButton)
{
    // Created before the session starts, so that the check at the end of the test covers the log
    // lines of the whole session.
    DefaultLogCapture log;
    controller->startCompanionSession();
    EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    // Has to come before the speech, since the transcript events are later read from what was
    // received.
    watchSocketEvents();

    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    // The client does not exist until readiness has been handled, so the condition tests the
    // pointer before reading its status.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto client = session->kalvoLiveAPIClient();
            return client && client->status.value() == Status::preparing;
        },
        20s));
    EXPECT_EQ(session->sessionSocketID, sessionSocket()->socket()->sid());
    EXPECT_TRUE(controller->buttonsController()->isShareScreenDisabled.value());

    // The service becomes ready once the session has its settings: a file summary brings them.
    replay(Json::array({ Json { { "response_type", "file-summary" }, { "payload", { { "summary", "A report" } } } } }));
    // The client can be read without a null check here because the wait for the preparing status
    // has already found it.
    ASSERT_TRUE(waitUntil([&] { return session->kalvoLiveAPIClient()->status.value() == Status::ready; }, 20s));
    EXPECT_EQ(linesStartingWith(livePeer, "RECV set_settings").size(), 1);
    // value(0) yields an empty string for an empty list, so a missing message fails this check
    // instead of reading out of range.
    EXPECT_TRUE(linesStartingWith(livePeer, "RECV set_settings")
                    .value(0)
                    .contains("The user has provided an additional file containing information: "));
    // Screen sharing was disabled while the client was preparing. The button may follow the ready
    // status a little later, hence a wait and not a direct check.
    ASSERT_TRUE(waitUntil([&] { return !controller->buttonsController()->isShareScreenDisabled.value(); }));

    speak(3);
    // The message is the last step of the function call. Once it has arrived, the function output
    // is expected to be there already and is checked without another wait.
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV send_message").isEmpty(); }, 30s));
    const QStringList output = linesStartingWith(livePeer, "RECV send_function_output");
    ASSERT_EQ(output.size(), 1);
    // The peer's line is compared as text, so the space after the colon is part of the match.
    EXPECT_TRUE(output[0].contains("\"output\": \"https://www.youtube.com/watch?v=tornado\""))
        << output[0].toStdString();
    EXPECT_TRUE(output[0].contains("\"call_id\": \"call-1\""));
    EXPECT_TRUE(linesStartingWith(livePeer, "RECV send_message")[0].contains(
        "Say exactly the following: Here's what I've found!"));
    EXPECT_EQ(searches, QStringList { "how tornadoes form" });
    EXPECT_EQ(opened, QList<QUrl> { widgetURL });
    EXPECT_GT(player.appendedFrames, 0);
    EXPECT_GE(player.silences, 1);

    // Transcripts travel over the session socket, separately from the live peer's messages checked
    // above, so they need their own wait.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 2; }));
    std::vector<std::pair<std::string, std::string>> transcripts;
    for (const auto& event : received) {
        ASSERT_EQ(event.at("event"), "mentor.update-transcript");
        const auto& update = event.at("args").at(0);
        EXPECT_EQ(update.at("persona_id"), "m-1");
        transcripts.emplace_back(update.at("transcript").at("role"), update.at("transcript").at("content"));
    }
    // Only the two ends of the conversation are fixed: the user's words come first and the mentor
    // speaks last. Any number of updates may lie between them.
    EXPECT_EQ(transcripts.front().first, "user");
    EXPECT_EQ(transcripts.front().second, "Find me a video about tornadoes");
    EXPECT_EQ(transcripts.back().first, "mentor");

    // The screen is shared while the session runs: video starts, frames go out, video stops.
    controller->toggleScreenSharing();
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV start_video").isEmpty(); }));
    auto frame = platform::PixelBuffer::create(64, 32, platform::PixelFormat::nv12VideoRange);
    ASSERT_TRUE(frame);
    // The provider is reached through lock(), so the frame has to be delivered while sharing is
    // still running and the provider is alive.
    environment->captureProvider.lock()->deliver(frame);
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV send_video").isEmpty(); }));
    // The test calls the controller directly, without a button click, so it sets the selection
    // itself. Otherwise the check that stopping clears it could pass without anything having
    // changed.
    controller->buttonsController()->isShareScreenSelected = true;
    controller->toggleScreenSharing();
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "RECV stop_video").isEmpty(); }));
    EXPECT_FALSE(controller->buttonsController()->isShareScreenSelected.value());
    // Still one start after two toggles: the second one stopped the video and did not start
    // another.
    EXPECT_EQ(linesStartingWith(livePeer, "RECV start_video").size(), 1);

    // Drops the effects recorded so far, so that the "sleep:off" found below must come from ending
    // the session.
    environment->take();
    controller->handleEndButton();
    EXPECT_EQ(controller->activity(), Activity::idle);
    // The socket and the client are gone as soon as handleEndButton returns. Only the close seen
    // by the peer has to be waited for.
    EXPECT_EQ(sessionSocket(), nullptr);
    EXPECT_EQ(session->kalvoLiveAPIClient(), nullptr);
    EXPECT_TRUE(environment->effects.contains("sleep:off"));
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(livePeer, "CLOSE /live/session").isEmpty(); }));
    // 1001 is the WebSocket close code for "going away". Comparing the whole list also proves that
    // the connection was closed just once.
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
    // Chosen before the session starts, so that the first client already uses it. On this path the
    // client becomes ready without the file summary that the previous test has to send.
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
    const auto first = session->kalvoLiveAPIClient();

    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    // Waits for the count of clients made, which shows that the second readiness was handled
    // before the two clients are compared.
    ASSERT_TRUE(waitUntil([&] { return clientsMade == 2; }, 20s));
    EXPECT_NE(session->kalvoLiveAPIClient(), first);
    // Two clients were made but one close is expected, so the replacement stays connected while
    // the first one ends.
    ASSERT_TRUE(waitUntil([&] { return linesStartingWith(livePeer, "CLOSE /live/odd").size() == 1; }));
    EXPECT_EQ(linesStartingWith(livePeer, "CLOSE /live/odd"), QStringList { "CLOSE /live/odd 1001" });
    EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
}

TEST_F(WindowSessionTest, SocketErrorsOfferAReconnectThatStartsANewSession)
{
    struct Case {
        Json message;
        QString alert;
    };
    // The second row sends a number where text is expected, and the alert then falls back to
    // "UnknownError".
    const std::vector<Case> table {
        { Json { { "response_type", "socket-error" }, { "error", "Session limit reached" } },
            "alert:Disconnected from service.|Session limit reached|force=1" },
        { Json { { "response_type", "socket-error" }, { "error", 3 } },
            "alert:Disconnected from service.|UnknownError|force=1" },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.alert.toStdString());
        // take() empties the effects but not the alerts. Without this, the second row's wait would
        // end at once on the first row's alert, and front() would answer the old one.
        environment->alerts.clear();
        controller->startCompanionSession();
        ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
        // Removes the effects of starting, so the alert can be compared as the only effect.
        environment->take();
        replay(Json::array({ row.message }));
        ASSERT_TRUE(waitUntil([&] { return !environment->alerts.empty(); }));
        EXPECT_EQ(environment->take(), QStringList { row.alert });
        // The error alone does not end the session: the activity stays until the user answers the
        // alert.
        EXPECT_EQ(controller->activity(), Activity::talkingToMentor);

        // Reconnect: the old session stops, and the new one is shown as a session again.
        environment->alerts.front().second(alertFirstButtonReturn);
        // The alert's callback has just been run with its first button. The old session's
        // "sleep:off" is already recorded when it returns, so no wait is needed.
        const QStringList effects = environment->take();
        EXPECT_TRUE(effects.contains("sleep:off"));
        EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
        ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
        // Ends the reconnected session, so the next row starts from idle again.
        controller->handleEndButton();
        EXPECT_EQ(controller->activity(), Activity::idle);
    }
}

TEST_F(WindowSessionTest, AnUnansweredCallDuringASessionEndsItAndGivesTheMicrophoneBack)
{
    environment->caller = true;
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    controller->handleCallStateChange(CallState::calling);
    // While the call is being made, the session's engine mutes its microphone buffers. The final
    // check on the same flag shows that this is undone.
    EXPECT_TRUE(engine.engine->isMicMuteBuffers.load());
    // The call fails and then returns to idle, without ever connecting. The outcome is checked
    // after both changes, so the test does not fix which of them ends the session.
    controller->handleCallStateChange(CallState::failed);
    controller->handleCallStateChange(CallState::idle);
    EXPECT_EQ(controller->activity(), Activity::idle);
    EXPECT_EQ(sessionSocket(), nullptr);
    EXPECT_FALSE(engine.engine->isMicMuteBuffers.load());
    EXPECT_FALSE(controller->sessionSocketController().isSessionSocketLoopRunning() && sessionSocket());
}

TEST_F(WindowSessionTest, AFailingSessionIsStoppedAndExplained)
{
    // Denied before the start, yet the socket still connects: the failure shows only once
    // readiness makes the session set up its audio.
    engine.microphoneAllowed = false;
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    environment->take();
    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil([&] { return !environment->alerts.empty(); }));
    EXPECT_EQ(environment->take(),
        QStringList { "alert:Can't connect to mentor Ada Lovelace.|Try again later or choose "
                      "another mentor.|force=1" });
    // The failure comes before a live client is made, so there is no connection to close.
    EXPECT_EQ(clientsMade, 0);
    EXPECT_FALSE(session->connectionTask().isRunning());
    // The socket stays until the user ends the session.
    EXPECT_EQ(controller->activity(), Activity::talkingToMentor);
    EXPECT_NE(sessionSocket(), nullptr);
}

TEST_F(WindowSessionTest, SwitchingTheCompanionDuringASessionStopsIt)
{
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    controller->showMentor(makeMentor(QStringLiteral("m-2")));
    EXPECT_EQ(controller->activity(), Activity::idle);
    EXPECT_EQ(sessionSocket(), nullptr);
    // The session already holds the new companion although it was stopped, so a later start would
    // use m-2.
    EXPECT_EQ(session->mentor->id(), "m-2");
}

// The controller alone, over its own interface: presence follows the signalling connection,
// the live session's connection errors are explained, and a socket that cannot be made offers a
// reconnect that the window carries out.
TEST(SessionSocketController, PresenceAlertsAndReconnectWithoutTheWindowsCore)
{
    auto environment = std::make_shared<RecordingEnvironment>();
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    session.mentor = makeMentor(QStringLiteral("m-1"));
    QStringList reconnects;
    SessionSocketController::Window hooks;
    hooks.reconnect = [&](const MentorInfoRef& mentor) { reconnects << mentor->id(); };
    // Held by pointer so that the test can destroy the controller while the session lives on.
    auto socket = std::make_unique<SessionSocketController>(environment, &session, hooks);

    // The last argument tells whether a call is running. It turns the third change, a return to
    // connected, into "Busy" where the first one gave "Available".
    socket->handleSignallingStatusChange(WebRTCSocketClient::Status::connected, false);
    socket->handleSignallingStatusChange(WebRTCSocketClient::Status::reconnecting, false);
    // Back during a call: busy, not available.
    socket->handleSignallingStatusChange(WebRTCSocketClient::Status::connected, true);
    socket->forwardRemoteStatuses({ { QStringLiteral("owner-1"), WebRTCSocketClient::User::Status::busy } });
    // The favorites are subscribed to twice, once for each change to connected, and not for the
    // reconnecting one. These effects are recorded apart from the statuses.
    EXPECT_EQ(environment->take(), (QStringList { "status:Available", "status:Offline", "status:Busy" }));
    EXPECT_EQ(
        environment->quietEffects, (QStringList { "favorites:subscribe", "favorites:subscribe", "remoteStatuses:1" }));

    // The controller has put its own handler on the session, so calling it stands for a failed
    // connection. A missing microphone gets its own explanation in place of the general advice to
    // try later.
    session.onConnectionError(
        std::make_exception_ptr(AudioEngine::SetUpError(AudioEngine::AudioEngineError::defaultMicrophoneUnavailable)));
    EXPECT_EQ(environment->take(),
        QStringList { "alert:Can't connect to mentor Ada Lovelace.|Microphone not available. Please check your "
                      "settings.|force=1" });

    socket->connectSessionSocket(session.mentor);
    // The microphone alert is still in the list, so the failed socket's alert is the second one,
    // and back() below answers that one.
    ASSERT_TRUE(waitUntil([&] { return environment->alerts.size() == 2; }));
    EXPECT_EQ(environment->take(), QStringList { "alert:Disconnected from service.||force=1" });
    EXPECT_EQ(socket->sessionSocket(), nullptr);
    environment->alerts.back().second(alertFirstButtonReturn);
    // The controller does not reconnect by itself: it passes the mentor to the window's hook,
    // which is all this test supplies.
    EXPECT_EQ(reconnects, QStringList { "m-1" });

    // The session's hooks go with the controller.
    socket.reset();
    // The session outlives the controller here, so handlers left behind could still be called
    // after their owner is gone.
    EXPECT_FALSE(session.onConnectionError);
    EXPECT_FALSE(session.onUpdateTranscript);
}

} // namespace
