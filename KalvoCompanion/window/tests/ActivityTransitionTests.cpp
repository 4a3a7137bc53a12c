// Every change between two activities, beyond the common paths of ActivityTests: what it asks of
// the program, in order, and the microphone it leaves.
#include "WindowTestSupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;

// Runs this thread's queued events in five passes, so that work queued by an earlier pass can
// still run before the caller reads the recorded effects. The count is fixed: it waits for no
// timer and no other thread.
void flush()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Objects at file scope are initialised from top to bottom, so this and sessionStarted have to
// stay above the lists that copy them.
const QString sleepOn = "sleep:on On a call session";
const QString sessionStarted = "event:regular_session_started companion_id=m-1 companion_slug=ada "
                               "is_digital_twin=false is_my_digital_twin=true";
// The start event and the download carry m-1, the id MachineFixture gives to makeMentor; they have
// to change together.
const QStringList sessionEntry { "panel:mentorSession", sleepOn, "status:Busy", "radial:hide", "idle:stopTimer 1",
    "idle:restartTimer", "window:deminiaturize", sessionStarted, "download:m-1" };
const QStringList callerRings { "panel:webRTCCall", sleepOn, "radial:hide", "status:Busy", "ringback:start" };
// For the caller's side: ringback:stop is expected even from idle, where nothing rang. The
// callee's row for this change spells out the same list without that entry.
const QStringList callAccepted { "panel:webRTCCall", sleepOn, "output:attach", "status:Busy", "ringback:stop",
    "idle:active 0", "idle:stop" };
const QStringList callConnected { "panel:webRTCCall", sleepOn, "status:Busy", "window:deminiaturize",
    "event:call_session_started" };

// Members are built in the order written: session takes the engine's pointer, and controller takes
// environment and session, so those come first. The panel subscriptions come last and are
// therefore destroyed first.
struct MachineFixture {
    std::shared_ptr<RecordingEnvironment> environment = std::make_shared<RecordingEnvironment>();
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    LiveMentorViewController controller { environment, &session };
    // Panel changes land in the same list as the environment's other effects, so one comparison
    // checks the order across both.
    std::vector<platform::Subscription> panel = recordPanel(controller, environment->effects);

    explicit MachineFixture(bool caller)
    {
        // The side picks the effects, so it is set before any change of activity: on ringing, a
        // caller gets ringback:start, a callee incomingSound:start and attention.
        environment->caller = caller;
        session.playerView = &player;
        controller.showMentor(makeMentor(QStringLiteral("m-1")));
        // Drops what showing the companion recorded, so that a test starts from an empty list.
        environment->take();
    }
};

TEST(ActivityTransitions, EveryChangeRunsTheEffectsOfItsRow)
{
    using A = Activity;
    // These paths lead a fresh, idle controller to the starting activity through real changes, so
    // a row also sees what earlier steps left behind, such as the microphone flag.
    const std::vector<A> fromRinging { A::initiatingCall };
    const std::vector<A> fromPreparing { A::initiatingCall, A::preparingCall };
    const std::vector<A> fromConnected { A::initiatingCall, A::preparingCall, A::talkingToUser };
    const std::vector<A> fromFinishing { A::initiatingCall, A::preparingCall, A::talkingToUser, A::finishingCall };
    struct Row {
        const char* name;
        std::vector<A> path;
        bool caller;
        A target;
        QStringList effects;
        // The expected isMicMuteBuffers after the change. In this table it is true exactly where
        // the program is the caller, the path begins with initiatingCall and the target is not
        // idle: "ringing to connected" expects true, "incoming ringing to connected" false.
        bool micZeroed;
    };
    // An empty effect list means that the change is accepted but asks for nothing. "ringing to
    // ringing" still expects true for the microphone, because the flag set on the path has to
    // survive the repeat.
    const std::vector<Row> table {
        { "idle to preparing", {}, true, A::preparingCall, callAccepted, false },
        { "idle to connected", {}, true, A::talkingToUser, callConnected, false },
        { "session to preparing (callee)", { A::talkingToMentor }, false, A::preparingCall,
            { "panel:webRTCCall", sleepOn, "output:attach", "status:Busy", "idle:active 0", "idle:stop" }, false },
        { "session to connected", { A::talkingToMentor }, true, A::talkingToUser, callConnected, false },
        { "session to finishing", { A::talkingToMentor }, true, A::finishingCall, { "panel:webRTCCall", sleepOn },
            false },
        { "ringing to session", fromRinging, true, A::talkingToMentor, sessionEntry, true },
        { "ringing to connected", fromRinging, true, A::talkingToUser, callConnected, true },
        { "incoming ringing to connected", fromRinging, false, A::talkingToUser, callConnected, false },
        { "preparing to idle", fromPreparing, true, A::idle,
            { "panel:initial real=0", "sleep:off", "idle:start", "status:Available" }, false },
        { "preparing to session", fromPreparing, true, A::talkingToMentor, sessionEntry, true },
        { "preparing to ringing", fromPreparing, true, A::initiatingCall, callerRings, true },
        { "preparing to ringing (callee)", fromPreparing, false, A::initiatingCall,
            { "panel:webRTCCall", sleepOn, "radial:hide", "status:Busy", "incomingSound:start", "attention" }, false },
        { "preparing to finishing", fromPreparing, true, A::finishingCall,
            { "panel:webRTCCall", sleepOn, "output:detach", "panel:webRTCCall" }, true },
        { "connected to idle", fromConnected, true, A::idle,
            { "panel:initial real=0", "sleep:off", "idle:start", "status:Available",
                "event:call_session_ended session_duration=0" },
            false },
        { "connected to session", fromConnected, true, A::talkingToMentor, sessionEntry, true },
        { "connected to ringing", fromConnected, true, A::initiatingCall, callerRings, true },
        { "connected to preparing", fromConnected, true, A::preparingCall, callAccepted, true },
        { "finishing to session", fromFinishing, true, A::talkingToMentor, sessionEntry, true },
        { "finishing to ringing", fromFinishing, true, A::initiatingCall, callerRings, true },
        { "finishing to preparing", fromFinishing, true, A::preparingCall, callAccepted, true },
        { "finishing to connected", fromFinishing, true, A::talkingToUser, callConnected, true },
        { "finishing (callee) to finishing", fromFinishing, false, A::finishingCall, {}, false },
        { "ringing to ringing", fromRinging, true, A::initiatingCall, {}, true },
        { "preparing to preparing", fromPreparing, true, A::preparingCall, {}, true },
        { "connected to connected", fromConnected, true, A::talkingToUser, {}, true },
        { "idle to idle", {}, true, A::idle, {}, false },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A new fixture for each row keeps the activity and the microphone flag of one row out of
        // the next.
        MachineFixture fixture(row.caller);
        for (Activity step : row.path)
            fixture.controller.setActivity(step);
        // The path's queued effects have to run before the take below discards them; otherwise
        // they would be counted as effects of the row's own change.
        flush();
        fixture.environment->take();
        fixture.controller.setActivity(row.target);
        flush();
        // Compares order and repeats too: "preparing to finishing" expects panel:webRTCCall both
        // before and after output:detach.
        EXPECT_EQ(fixture.environment->take(), row.effects);
        EXPECT_EQ(fixture.controller.activity(), row.target);
        EXPECT_EQ(fixture.controller.menuDataProvider()->publishedActivity.value(), row.target);
        EXPECT_EQ(fixture.engine.engine->isMicMuteBuffers.load(), row.micZeroed);
    }
}

// Kept while it lives: the companion window's debug lines.
class DebugLogCapture {
public:
    // Qt's message handler is one per process and a plain function pointer, which is why keep and
    // its list are static. The previous handler is remembered here for the destructor to put back.
    DebugLogCapture()
        : m_previous(qInstallMessageHandler(keep))
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.MentorViewController.debug=true"));
        // The list outlives each capture, so lines from an earlier one have to go.
        lines().clear();
    }
    ~DebugLogCapture()
    {
        QLoggingCategory::setFilterRules({});
        qInstallMessageHandler(m_previous);
    }
    static QStringList& lines()
    {
        static QStringList kept;
        return kept;
    }

private:
    // Keeps messages of every category and does not pass them on to the previous handler, so a
    // test has to filter for its own line and print the rest itself on failure.
    static void keep(QtMsgType, const QMessageLogContext&, const QString& message) { lines() << message; }
    QtMessageHandler m_previous;
};

TEST(ActivityTransitions, AChangeWithoutARowIsRefusedAndLogged)
{
    MachineFixture fixture(true);
    fixture.controller.setActivity(Activity::talkingToMentor);
    flush();
    fixture.environment->take();
    // Starts after the first, accepted change, so that the lines kept come from the repeated one.
    DebugLogCapture log;
    fixture.controller.setActivity(Activity::talkingToMentor);
    flush();
    EXPECT_TRUE(fixture.environment->take().isEmpty());
    // The log is what tells a refusal from an accepted change with an empty effect list, since
    // both leave the recorded effects empty. The filter matches part of a line, so any text around
    // it does not matter.
    EXPECT_EQ(log.lines().filter("ACTIVITY: talkingToMentor > talkingToMentor refused").size(), 1)
        << log.lines().join('\n').toStdString();
}

} // namespace
