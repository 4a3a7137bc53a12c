/*
 * Drives the live window controller with recording fakes and compares the effects they note, in
 * order, with expected lists. Where a table drives a controller, each row gets a fresh Fixture, so
 * no state passes from row to row. Effects of the preparation are taken and dropped before the
 * step under test, so the lists hold only what that step caused. Work that is merely queued is run
 * by flush, while delayed work is awaited in real time with waitUntil.
 */
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "WindowTestSupport.h"
#include "testing/CoroutineRunner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;
using testing_support::waitUntil;

// Several rounds, because handling one event can queue another, for example when a coroutine
// resumes. It does not wait for timers that are still running.
void flush()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The full analytics text for the Fixture's companion "m-1"; a change to the properties or their
// order must be made here as well.
const QString started = "event:regular_session_started companion_id=m-1 companion_slug=ada is_digital_twin=false "
                        "is_my_digital_twin=true";
// Voice sessions and calls are expected to keep the machine awake with the same reason text.
const QString sleepOn = "sleep:on On a call session";

// The member order matters: the session uses the engine, and the controller uses the session and
// the environment. Destruction runs in reverse, so the subscriptions go first and the controller
// goes before what it points to.
struct Fixture {
    std::shared_ptr<RecordingEnvironment> environmentRef = std::make_shared<RecordingEnvironment>();
    RecordingEnvironment* environment;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    LiveMentorViewController controller { environmentRef, &session };
    std::vector<platform::Subscription> panel;

    // `caller` tells whether the user placed the call, which separates outgoing from incoming
    // calls in the tables.
    explicit Fixture(bool caller = false)
        : environment(environmentRef.get())
    {
        panel = recordPanel(controller, environment->effects);
        environment->caller = caller;
        session.playerView = &player;
        controller.showMentor(makeMentor(QStringLiteral("m-1")));
        // Drops what showing the companion recorded, so a test starts with an empty list.
        environment->take();
    }
    // Brings the controller to a starting activity through real transitions. Flushing before the
    // effects are dropped keeps late ones from turning up in the list the test compares.
    void walk(const std::vector<Activity>& path)
    {
        for (Activity activity : path)
            controller.setActivity(activity);
        flush();
        environment->take();
    }
};

// One step of the activity machine. `path` is walked from idle, then the pointer state and the
// clock are set, then `target` is entered; `effects` and `micZeroed` are what must result.
struct Transition {
    const char* name;
    std::vector<Activity> path;
    bool caller;
    bool hovering;
    int advanceSeconds;
    Activity target;
    QStringList effects;
    bool micZeroed;
};

// Compares whole lists, so an additional, absent or reordered effect fails the row.
TEST(ActivityMachine, EveryTransitionRunsItsEntryActions)
{
    using A = Activity;
    // Neighbouring rows differ in one respect. Ringing starts the ringback for the caller, but the
    // incoming sound and the call for attention for the one called. A call that never connected
    // goes back to idle without a call_session_ended event. The microphone is zeroed from the
    // ringing of an outgoing call until idle, but not while an incoming call rings, nor when
    // finishingCall is entered directly from idle.
    const std::vector<Transition> table {
        { "session starts", {}, false, false, 0, A::talkingToMentor,
            { "panel:mentorSession", sleepOn, "status:Busy", "radial:hide", "idle:stopTimer 1", "idle:restartTimer",
                "window:deminiaturize", started, "download:m-1" },
            false },
        { "session ends (menu opens under the pointer)", { A::talkingToMentor }, false, true, 75, A::idle,
            { "panel:initial real=0", "sleep:off", "idle:start", "status:Available",
                "event:regular_session_ended companion_id=m-1 companion_slug=ada is_digital_twin=false "
                "is_my_digital_twin=true session_duration=75",
                "radial:show" },
            false },
        { "outgoing call rings", {}, true, false, 0, A::initiatingCall,
            { "panel:webRTCCall", sleepOn, "radial:hide", "status:Busy", "ringback:start" }, true },
        { "incoming call rings during a session", { A::talkingToMentor }, false, false, 0, A::initiatingCall,
            { "panel:webRTCCall", sleepOn, "radial:hide", "status:Busy", "incomingSound:start", "attention" }, false },
        { "outgoing call unanswered", { A::initiatingCall }, true, false, 0, A::finishingCall,
            { "panel:webRTCCall", sleepOn, "ringback:stop" }, true },
        { "incoming call cancelled by the caller", { A::initiatingCall }, false, false, 0, A::finishingCall,
            { "panel:webRTCCall", sleepOn, "incoming:close declinedByRemote" }, false },
        { "unanswered outgoing call back to idle gives the microphone back", { A::initiatingCall }, true, false, 0,
            A::idle, { "panel:initial real=0", "sleep:off", "idle:start", "status:Available", "ringback:stop" },
            false },
        { "call accepted", { A::initiatingCall }, true, false, 0, A::preparingCall,
            { "panel:webRTCCall", sleepOn, "output:attach", "status:Busy", "ringback:stop", "idle:active 0",
                "idle:stop" },
            true },
        { "call connected", { A::initiatingCall, A::preparingCall }, true, false, 0, A::talkingToUser,
            { "panel:webRTCCall", sleepOn, "status:Busy", "window:deminiaturize", "event:call_session_started" },
            true },
        { "connected call ends", { A::initiatingCall, A::preparingCall, A::talkingToUser }, true, false, 0,
            A::finishingCall, { "panel:webRTCCall", sleepOn, "output:detach", "panel:webRTCCall" }, true },
        { "ended call back to idle", { A::initiatingCall, A::preparingCall, A::talkingToUser, A::finishingCall }, true,
            false, 30, A::idle,
            { "panel:initial real=0", "sleep:off", "idle:start", "status:Available",
                "event:call_session_ended session_duration=30" },
            false },
        { "call fails at once", {}, true, false, 0, A::finishingCall, { "panel:webRTCCall", sleepOn, "ringback:stop" },
            false },
        { "same activity again", { A::talkingToMentor }, false, false, 0, A::talkingToMentor, {}, false },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.caller);
        fixture.walk(row.path);
        fixture.environment->hovering = row.hovering;
        // Moved after the walk and before the step, so the whole advance falls into the session:
        // 75 seconds here must appear as session_duration=75.
        fixture.environment->clock = fixture.environment->clock.addSecs(row.advanceSeconds);
        fixture.controller.setActivity(row.target);
        // Some effects come from queued work, so the list is complete only after this.
        flush();
        EXPECT_EQ(fixture.environment->take(), row.effects);
        EXPECT_EQ(fixture.controller.activity(), row.target);
        // The menu reads its own published copy of the activity, which must not lag behind the
        // controller's.
        EXPECT_EQ(fixture.controller.menuDataProvider()->publishedActivity.value(), row.target);
        EXPECT_EQ(fixture.engine.engine->isMicMuteBuffers.load(), row.micZeroed);
    }
}

// No companion is ever shown here, so analytics and downloads have nothing to refer to. Other
// effects, such as those of the panel, are allowed and not checked.
TEST(ActivityMachine, SessionWithoutACompanionRecordsNothing)
{
    auto environment = std::make_shared<RecordingEnvironment>();
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    LiveMentorViewController controller { environment, &session };
    controller.setActivity(Activity::talkingToMentor);
    controller.setActivity(Activity::idle);
    flush();
    for (const auto& effect : environment->effects)
        EXPECT_FALSE(effect.startsWith("event:") || effect.startsWith("download:")) << effect.toStdString();
    // Back in idle, no start time may remain from which a later duration could be counted.
    EXPECT_FALSE(controller.currentCallStartTime());
}

// Like Transition, but the step is a user action or a stop instead of a new activity. `callState`
// is what the fake environment reports and is set apart from the activity, so a row can combine
// the two freely.
struct EndCase {
    const char* name;
    std::vector<Activity> path;
    bool caller;
    CallState callState;
    enum { endButton, idleModeOn, stopForCall } action;
    QStringList effects;
    Activity activityAfter;
    bool muteAfter;
    bool playerPaused;
};

// The outcome depends on both the activity and the call state: with the same outgoing call
// ringing, the end button ends it in the calling state but does nothing once the state is failed.
TEST(ActivityMachine, EndButtonIdleModeAndStoppingFollowTheActivity)
{
    using A = Activity;
    // Shared by the end button and idle mode, which must end a voice session in the same way. The
    // clock is not moved, so the duration is 0.
    const QStringList sessionEnded { "panel:initial real=0", "sleep:off", "idle:start", "status:Available",
        "event:regular_session_ended companion_id=m-1 companion_slug=ada "
        "is_digital_twin=false is_my_digital_twin=true session_duration=0" };
    // Ending or declining a call leaves the activity as it was; in these rows the button only
    // passes the request on. Only the two rows that end a voice session clear the mute. Stopping
    // for a call is the one row that pauses the player, and it leaves no effects, since the call
    // already owns the activity.
    const std::vector<EndCase> table {
        { "end button ends the voice session", { A::talkingToMentor }, false, CallState::idle, EndCase::endButton,
            QStringList { "event:regular_session_end_btn_clicked" } + sessionEnded, A::idle, false, false },
        { "end button declines a ringing incoming call", { A::initiatingCall }, false, CallState::calling,
            EndCase::endButton, { "incoming:close decline" }, A::initiatingCall, true, false },
        { "end button ends an outgoing call", { A::initiatingCall }, true, CallState::calling, EndCase::endButton,
            { "call:end", "event:call_session_end_btn_clicked" }, A::initiatingCall, true, false },
        { "end button ends a connected call", { A::initiatingCall, A::preparingCall, A::talkingToUser }, false,
            CallState::connected, EndCase::endButton, { "call:end", "event:call_session_end_btn_clicked" },
            A::talkingToUser, true, false },
        { "end button while the call manager is terminating", { A::initiatingCall, A::finishingCall }, true,
            CallState::terminating, EndCase::endButton, {}, A::finishingCall, true, false },
        { "end button while the call failed", { A::initiatingCall }, true, CallState::failed, EndCase::endButton, {},
            A::initiatingCall, true, false },
        { "end button in idle", {}, false, CallState::idle, EndCase::endButton, {}, A::idle, true, false },
        { "idle mode ends the voice session", { A::talkingToMentor }, false, CallState::idle, EndCase::idleModeOn,
            sessionEnded, A::idle, false, false },
        { "idle mode during a call", { A::initiatingCall }, false, CallState::calling, EndCase::idleModeOn, {},
            A::initiatingCall, true, false },
        { "idle mode in idle", {}, false, CallState::idle, EndCase::idleModeOn, {}, A::idle, true, false },
        { "stopping for a call keeps the call activity and the mute", { A::initiatingCall, A::preparingCall }, true,
            CallState::negotiating, EndCase::stopForCall, {}, A::preparingCall, true, true },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Fixture fixture(row.caller);
        fixture.walk(row.path);
        fixture.environment->state = row.callState;
        // Mute on and player running are the opposites of what a reset leaves, so a row that
        // expects a change cannot pass by default.
        fixture.controller.buttonsController()->isMuteSelected = true;
        fixture.player.paused = false;
        switch (row.action) {
        case EndCase::endButton:
            fixture.controller.handleEndButton();
            break;
        case EndCase::idleModeOn:
            fixture.controller.idleModeDidChange(true);
            break;
        case EndCase::stopForCall:
            fixture.controller.stopSession(MentorStopReason::startingWebRTCCall);
            break;
        }
        flush();
        EXPECT_EQ(fixture.environment->take(), row.effects);
        EXPECT_EQ(fixture.controller.activity(), row.activityAfter);
        EXPECT_EQ(fixture.controller.buttonsController()->isMuteSelected.value(), row.muteAfter);
        EXPECT_EQ(fixture.player.paused, row.playerPaused);
    }
}

// The cause selects the second part of the alert, while the title names the companion shown.
TEST(ConnectionError, TheAlertNamesTheCompanionAndTheCause)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString informative;
    };
    // The first and last rows both carry an AudioEngine::SetUpError, but around different enums:
    // an unavailable default microphone has its own text, while refused access gets the general
    // one. The two backend rows separate a removed companion from other failures in the same way.
    const std::vector<Case> table {
        { "no microphone",
            std::make_exception_ptr(
                AudioEngine::SetUpError(AudioEngine::AudioEngineError::defaultMicrophoneUnavailable)),
            "Microphone not available. Please check your settings." },
        { "companion removed",
            std::make_exception_ptr(
                MentorAPIManager::FailureError(MentorAPIManager::Failure::avatarIdentifierNotFound)),
            "Most likely this mentor is no longer available. Choose another mentor or contact our support team." },
        { "other backend failure",
            std::make_exception_ptr(MentorAPIManager::FailureError(MentorAPIManager::Failure::generalError)),
            "Try again later or choose another mentor." },
        { "microphone refused",
            std::make_exception_ptr(AudioEngine::SetUpError(AudioEngine::Failure::unableToAccessMicrophone)),
            "Try again later or choose another mentor." },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        fixture.controller.showConnectionError(row.error);
        // The recorded form is title, text and force flag, divided by bars; exactly one alert may
        // appear.
        EXPECT_EQ(fixture.environment->take(),
            QStringList { "alert:Can't connect to mentor Ada Lovelace.|" + row.informative + "|force=1" });
    }
    // With a null session there is no companion to name, so the same error that gave an alert
    // above must give none.
    auto environment = std::make_shared<RecordingEnvironment>();
    LiveMentorViewController bare { environment, static_cast<MentorLiveSession*>(nullptr) };
    bare.showConnectionError(table[0].error);
    EXPECT_TRUE(environment->effects.isEmpty());
}

// Runs in real time and takes a little over six seconds: 3.3 for the first wait and about 3 for
// the second.
TEST(CanvasEntry, ComesBackThreeSecondsAfterTheLastGenerationEnded)
{
    Fixture fixture;
    auto& controller = fixture.controller;
    controller.handleCanvasGenerationStateChange(true);
    EXPECT_FALSE(controller.isCanvasEnabled.value());
    // Starts the three seconds; the new generation in the next step must cancel them.
    controller.handleCanvasGenerationStateChange(false);
    controller.handleCanvasGenerationStateChange(true); // a new generation within the three seconds
    // The wait of 3300 ms is longer than the delay, so a countdown left over from the first
    // generation would enable the entry in this time and fail the test.
    EXPECT_FALSE(waitUntil([&] { return controller.isCanvasEnabled.value(); }, std::chrono::milliseconds(3300)));
    controller.handleCanvasGenerationStateChange(false);
    // The delay starts anew with this end, so the entry must not come back at once. The following
    // wait allows 5000 ms for a delay of 3000, which leaves room for a slow machine.
    EXPECT_FALSE(controller.isCanvasEnabled.value());
    EXPECT_TRUE(waitUntil([&] { return controller.isCanvasEnabled.value(); }, std::chrono::milliseconds(5000)));
}

// Each of the last three rows breaks one condition, namely idle, a hidden radial menu or a current
// companion, and must then change nothing.
TEST(CompanionNavigation, MovesThroughTheCachedCompanionsOnlyWhenIdle)
{
    struct Case {
        const char* name;
        QString current;
        std::function<void(LiveMentorViewController&)> step;
        Activity activity;
        bool radialHidden;
        QStringList effects;
    };
    using C = LiveMentorViewController;
    // With m-1, m-2 and m-3 cached, moving wraps at both ends. selectMentor counts from zero: 1
    // picks m-2, while 3 equals the number of companions, so it is past the end and ignored.
    const std::vector<Case> table {
        { "next after the last is the first", "m-3", [](C& c) { c.showNextCompanion(); }, Activity::idle, true,
            { "current:m-1" } },
        { "previous before the first is the last", "m-1", [](C& c) { c.showPreviousCompanion(); }, Activity::idle, true,
            { "current:m-3" } },
        { "a digit key", "m-1", [](C& c) { c.selectMentor(1); }, Activity::idle, true, { "current:m-2" } },
        { "a digit key past the end", "m-1", [](C& c) { c.selectMentor(3); }, Activity::idle, true, {} },
        { "during a session", "m-1", [](C& c) { c.showNextCompanion(); }, Activity::talkingToMentor, true, {} },
        { "while the radial menu is open", "m-1", [](C& c) { c.showNextCompanion(); }, Activity::idle, false, {} },
        { "without a current companion", "", [](C& c) { c.showNextCompanion(); }, Activity::idle, true, {} },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        auto& environment = *fixture.environment;
        environment.cached = { makeMentor("m-1"), makeMentor("m-2"), makeMentor("m-3") };
        // The row with an empty id matches no companion, which leaves the environment without a
        // current one.
        for (const auto& mentor : environment.cached)
            if (mentor->id() == row.current)
                environment.current = mentor;
        fixture.walk({ row.activity });
        environment.radialHidden = row.radialHidden;
        row.step(fixture.controller);
        // Taken without a flush, so the change of companion has to happen within the call itself.
        EXPECT_EQ(environment.take(), row.effects);
    }
}

// One controller goes through all the steps, so their order matters: each part returns to idle and
// empties the list before the next begins.
TEST(CompanionActions, RowsAndCallActionsStartSessionsOrCalls)
{
    using Kind = LiveMentorViewController::MentorRowAction::Kind;
    Fixture fixture;
    auto& environment = *fixture.environment;
    auto& controller = fixture.controller;
    const auto cached = makeMentor("m-2");
    const auto remote = makeMentor("m-7", QStringLiteral("owner-7"));
    // m-2 is cached, m-7 is known only to the backend and m-404 to neither, which gives the three
    // ways a request can go.
    environment.cached = { fixture.session.mentor, cached };
    environment.backend = { { "m-7", remote } };

    // A cached companion: made current, the session starts a moment later.
    controller.performMentorAction({ Kind::callMentor, makeMentor("m-2") });
    // Read before any event is processed: the companion changes at once, while the session must
    // not have started yet.
    EXPECT_EQ(environment.take(), QStringList { "current:m-2" });
    EXPECT_EQ(controller.activity(), Activity::idle);
    // The start is delayed, so it is awaited rather than flushed.
    ASSERT_TRUE(waitUntil([&] { return controller.activity() == Activity::talkingToMentor; }));
    controller.handleEndButton();
    flush();
    environment.take();

    // Outside idle, rows are ignored.
    fixture.walk({ Activity::initiatingCall });
    controller.performMentorAction({ Kind::callMentor, makeMentor("m-2") });
    flush();
    EXPECT_TRUE(environment.take().isEmpty());
    // Idle again, as the next request would otherwise be ignored like the last one.
    fixture.walk({ Activity::idle });

    // Not cached: fetched, queued first, shown; the session waits for its download.
    controller.performMentorAction({ Kind::callMentor, makeMentor("m-7") });
    flush();
    // At this point m-7 is shown and its download requested, but it is not yet made current and no
    // session starts.
    EXPECT_EQ(environment.take(), (QStringList { "download:m-7", "panel:initial real=1" }));
    EXPECT_EQ(fixture.session.mentor, remote);
    // The request is held until the download of this companion is reported.
    ASSERT_TRUE(controller.postponedMentorAction());
    // Reporting m-2 must leave the waiting request alone; only the awaited companion may release
    // it.
    controller.downloadDidFinish(withCache(cached, "c2")); // another companion's download
    EXPECT_TRUE(controller.postponedMentorAction());
    const auto finished = withCache(remote, "c7");
    // The finished companion joins the cache before the report, so the controller finds the state
    // that a completed download leaves.
    environment.cached.push_back(finished);
    controller.downloadDidFinish(finished);
    EXPECT_FALSE(controller.postponedMentorAction());
    // The list holds the overlay and progress being attached and detached again, and m-7 made
    // current twice; a change that drops either repetition has to update it.
    EXPECT_EQ(environment.take(),
        (QStringList { "idle:stop", "idle:active 0", "overlay:attach", "progress:attach", "progress:detach",
            "overlay:detach", "current:m-7", "current:m-7" }));
    ASSERT_TRUE(waitUntil([&] { return controller.activity() == Activity::talkingToMentor; }));
    controller.handleEndButton();
    flush();
    environment.take();

    // A call to the owner goes out at once; an unknown id is told, and nothing else happens.
    controller.performCallAction("m-7", true);
    flush();
    // Unlike the session above, the call does not wait for the download it requests: both effects
    // appear after one flush.
    EXPECT_EQ(environment.take(), (QStringList { "download:m-7", "startCall:m-7" }));
    controller.performCallAction("m-404", false);
    flush();
    const QStringList told = environment.take();
    // Stops the test here if the count is wrong, because told[0] is read next. Only the alert's
    // title is compared, not the text after the bar.
    ASSERT_EQ(told.size(), 1) << told.join(", ").toStdString();
    EXPECT_TRUE(told[0].startsWith("alert:This companion cannot be found|")) << told[0].toStdString();
}

// Terminating and failed both map to finishingCall, so the activity alone does not tell which of
// the two led there.
TEST(ActivityMachine, CallStatesMapToActivities)
{
    const std::vector<std::pair<CallState, Activity>> table {
        { CallState::idle, Activity::idle },
        { CallState::calling, Activity::initiatingCall },
        { CallState::negotiating, Activity::preparingCall },
        { CallState::connected, Activity::talkingToUser },
        { CallState::terminating, Activity::finishingCall },
        { CallState::failed, Activity::finishingCall },
    };
    for (const auto& [state, activity] : table)
        EXPECT_EQ(LiveMentorViewController::activityFor(state), activity);
}

} // namespace
