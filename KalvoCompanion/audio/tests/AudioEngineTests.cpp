/*
 * Drives AudioEngine against a fake graph and fake hardware, so set-up, playback, microphone taps
 * and teardown can be checked without sound devices. The fixture hands the engine a graph factory
 * and a microphone-access coroutine, and both record their calls. A typical test sets the engine
 * up, names the current response, schedules buffers tagged with a response, then calls hear() to
 * run their completions, which moves the played duration and ends the run. Counters are shared by
 * the graphs a fixture creates, so their totals span a teardown, while graph() refers to the
 * newest one.
 */
#include "FakeAudioGraph.h"
#include "KalvoCompanion/audio/AudioDevice.h"
#include "KalvoCompanion/audio/AudioEngine.h"
#include "testing/CoroutineRunner.h"
#include "testing/EventLoopWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using kalvo::AudioEngine;
using kalvo::live::EventMetadata;
using kalvo::testing::FakeAudioGraph;
using kalvo::testing::FakeAudioHardware;
using testing_support::runTask;

namespace {

// Makes a constant-valued buffer of the given length at 24000 frames a second, so speech(0.5) has
// 12000 frames and should add 0.5 to the played duration. The value serves as a marker when a test
// needs to tell buffers apart.
std::shared_ptr<const platform::PcmBuffer> speech(double seconds, float value = 0.25f)
{
    auto buffer = std::make_shared<platform::PcmBuffer>(kalvo::playerAudioFormat(), int(24000 * seconds));
    // The fill below covers frameLength() samples, so the length has to be set first.
    buffer->setFrameLength(buffer->frameCapacity());
    std::fill_n(buffer->floatData(), buffer->frameLength(), value);
    return buffer;
}

// Tags a buffer with the response it belongs to and, if given, the item. Without an item the field
// stays nullopt.
EventMetadata ids(const QString& response, std::optional<QString> item = std::nullopt)
{
    return EventMetadata { response, std::move(item), false };
}

// Holds the fakes, the call counts and the engine under test. The engine is declared last, so it
// is destroyed before the members its callbacks reach through this.
class AudioEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hardware = std::make_shared<FakeAudioHardware>();
        hardware->devices[1] = { "Microphone", "mic", 0, true, false };
        hardware->devices[2] = { "Speaker", "spk", 0, false, true };
        hardware->defaultInput = 1;
        hardware->defaultOutput = 2;
        // The hardware is installed as the current one before the engine exists, so the engine's
        // lookups find these two devices and no real ones.
        kalvo::AudioHardware::setCurrent(hardware);
        engine = std::make_unique<AudioEngine>(
            [this] {
                // The rate is read when a graph is created, so changing inputRate affects the next
                // graph and leaves the present one as it was.
                auto graph = std::make_unique<FakeAudioGraph>(counters, inputRate);
                // The pointer is noted before ownership passes to the engine. Entries in graphs do
                // not own anything, and one for a replaced graph must not be followed.
                graphs.push_back(graph.get());
                return graph;
            },
            [this]() -> QCoro::Task<bool> {
                // Counted before the answer is given, so refused requests count as well.
                ++accessRequests;
                co_return accessGranted;
            });
        engine->onStartPlaying = [this] { ++starts; };
        engine->onFinishPlaying = [this] { ++finishes; };
    }
    void TearDown() override
    {
        // The engine goes first, while the fake hardware is still installed and the counts its
        // callbacks change are still alive.
        engine.reset();
        kalvo::AudioHardware::setCurrent(nullptr);
    }
    FakeAudioGraph& graph() { return *graphs.back(); }
    void setUpAndStart()
    {
        runTask(engine->setUp());
        // start() returns something that tests false on success. A failed ASSERT here leaves just
        // this helper, and the calling test carries on.
        ASSERT_FALSE(engine->start());
    }

    std::shared_ptr<FakeAudioHardware> hardware;
    std::shared_ptr<FakeAudioGraph::Counters> counters = std::make_shared<FakeAudioGraph::Counters>();
    std::vector<FakeAudioGraph*> graphs;
    double inputRate = 48000;
    bool accessGranted = true;
    int accessRequests = 0;
    int starts = 0;
    int finishes = 0;
    std::unique_ptr<AudioEngine> engine;
};

} // namespace

TEST_F(AudioEngineTest, SetUpBuildsOnceWithATapOfTwoHundredMilliseconds)
{
    runTask(engine->setUp());
    runTask(engine->setUp());
    EXPECT_EQ(accessRequests, 1) << "the second set-up returns at once";
    EXPECT_EQ(counters->attachCount, 1);
    EXPECT_EQ(counters->tapCount, 1);
    EXPECT_TRUE(counters->voiceProcessing);
    // The tap size follows the input rate: 48000 frames a second times 0.2 seconds is 9600 frames.
    EXPECT_EQ(graph().tapSize, 9600u);
    EXPECT_EQ(graph().tapFormat.sampleRateHz, 48000);
    EXPECT_TRUE(engine->isSetUp());
}

// Walks one engine through two different failures and then a success, to show that neither failure
// leaves state behind that blocks the next attempt.
TEST_F(AudioEngineTest, SetUpFailures)
{
    // Device id 0 stands for having no default microphone.
    hardware->defaultInput = 0;
    try {
        runTask(engine->setUp());
        FAIL() << "no microphone";
    } catch (const AudioEngine::SetUpError& error) {
        // The reason is a variant. std::get throws if it holds the other alternative, so this
        // checks the kind of error as well as its value.
        EXPECT_EQ(std::get<AudioEngine::AudioEngineError>(error.reason()),
            AudioEngine::AudioEngineError::defaultMicrophoneUnavailable);
    }
    EXPECT_EQ(accessRequests, 0) << "the device is checked before access is asked";
    EXPECT_FALSE(engine->isSetUp());

    hardware->defaultInput = 1;
    accessGranted = false;
    try {
        runTask(engine->setUp());
        FAIL() << "access refused";
    } catch (const AudioEngine::SetUpError& error) {
        EXPECT_EQ(std::get<AudioEngine::Failure>(error.reason()), AudioEngine::Failure::unableToAccessMicrophone);
        EXPECT_STREQ(error.what(), "Microphone access was denied.");
    }
    EXPECT_EQ(AudioEngine::recoverySuggestion(AudioEngine::Failure::unableToAccessMicrophone),
        "Please allow the application access to the microphone in the system Settings.");

    accessGranted = true;
    runTask(engine->setUp());
    EXPECT_TRUE(engine->isSetUp()) << "a failed set-up can be retried";
    // Over all three attempts the player was attached once.
    EXPECT_EQ(counters->attachCount, 1);
}

TEST_F(AudioEngineTest, CancelledSetUpLeavesNoTapAndDoesNotAttachTwice)
{
    platform::CancelToken token;
    // The token is cancelled before the task begins, so the outcome does not depend on timing.
    token.cancel();
    EXPECT_THROW(runTask(engine->setUp(token)), platform::CancellationError);
    EXPECT_FALSE(engine->isSetUp());
    EXPECT_FALSE(graph().hasTap());
    // This retry passes no cancelled token and must finish on the same graph. The totals of one
    // attach and one tap cover both attempts together.
    runTask(engine->setUp());
    EXPECT_EQ(counters->attachCount, 1);
    EXPECT_EQ(counters->tapCount, 1);
}

TEST_F(AudioEngineTest, NoUsableInputRateFailsSetUp)
{
    inputRate = 0;
    // The engine's present graph was made with 48000. Tearing down makes the engine ask the
    // factory for a new graph, which picks up the rate of 0.
    engine->teardown();
    EXPECT_THROW(runTask(engine->setUp()), AudioEngine::SetUpError);
    EXPECT_FALSE(engine->isSetUp());
}

// A buffer is accepted when the current response and the buffer's response agree, and having
// neither counts as agreeing. With "r1" current, a buffer for "r2" or one without metadata is
// dropped, and with nothing current a buffer for "r1" is dropped too.
TEST_F(AudioEngineTest, ResponseFilter)
{
    struct Case {
        std::optional<QString> current;
        std::optional<EventMetadata> metadata;
        bool accepted;
    };
    const Case cases[] = {
        { "r1", ids("r1"), true },
        { "r1", ids("r2"), false },
        { std::nullopt, ids("r1"), false },
        { std::nullopt, std::nullopt, true },
        { "r1", std::nullopt, false },
        { "", ids(""), true },
        { std::nullopt, ids(""), false },
    };
    setUpAndStart();
    for (const auto& testCase : cases) {
        // Stopping also forgets the current response, so it has to come before the case's own
        // identifier is assigned.
        engine->stopPlayback();
        graph().scheduled.clear();
        // starts grows over the whole test, so each case compares against its value beforehand.
        const int startsBefore = starts;
        engine->currentResponseIdentifier = testCase.current;
        engine->scheduleAudioBuffer(speech(0.1), testCase.metadata);
        EXPECT_EQ(graph().scheduled.size(), testCase.accepted ? 1u : 0u)
            << testCase.current.value_or("nil").toStdString();
        EXPECT_EQ(starts - startsBefore, testCase.accepted ? 1 : 0);
        EXPECT_EQ(engine->isPlaying.value(), testCase.accepted);
        // Completes an accepted buffer so that its run ends before the next case. For a dropped
        // buffer the queue is empty and this does nothing.
        graph().hear(1);
    }
}

TEST_F(AudioEngineTest, ThreeHalfSecondBuffersAddOnePointFiveSecondsAsTheyAreHeard)
{
    setUpAndStart();
    std::vector<double> durations;
    // With immediate delivery each change is recorded inside hear(), and the value at subscription
    // is recorded too, which is where the leading 0 in the expected list comes from.
    auto subscription = engine->currentItemPlayedDuration.subscribe(
        [&](double value) { durations.push_back(value); }, platform::Delivery::immediate);
    engine->currentResponseIdentifier = "resp";
    for (int i = 0; i < 3; ++i)
        engine->scheduleAudioBuffer(speech(0.5), ids("resp", "item-1"));
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(engine->isPlaying.value());
    EXPECT_EQ(engine->currentItemIdentifier, "item-1");
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0) << "nothing heard yet";

    // Two completions of 0.5 seconds give 1.0. One buffer is still outstanding, so the run has not
    // finished.
    graph().hear(2);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 1.0);
    EXPECT_EQ(finishes, 0);
    graph().hear(1);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 1.5);
    EXPECT_EQ(finishes, 1);
    EXPECT_FALSE(engine->isPlaying.value());
    EXPECT_EQ(durations, (std::vector<double> { 0, 0.5, 1.0, 1.5 }));

    // The next answer's run continues the clock until the owner resets it.
    engine->scheduleAudioBuffer(speech(0.25), ids("resp"));
    // The earlier run ended when its last buffer completed, so this buffer opens a second run and
    // starts becomes 2. The duration goes from 1.5 to 1.75.
    graph().hear(1);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 1.75);
    EXPECT_EQ(starts, 2);
}

// Stopping the fake player runs the completions of the buffers it drops, just as hearing them
// would. The engine must not count those as played, and two dropped buffers must still give a
// single finish.
TEST_F(AudioEngineTest, RestartPlayerDropsTheAnswerAndFinishesOnce)
{
    setUpAndStart();
    engine->currentResponseIdentifier = "resp";
    engine->scheduleAudioBuffer(speech(0.5), ids("resp"));
    engine->scheduleAudioBuffer(speech(0.5), ids("resp"));
    runTask(engine->restartPlayer());
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0);
    EXPECT_EQ(finishes, 1);
    EXPECT_FALSE(engine->isPlaying.value());
    EXPECT_FALSE(engine->currentResponseIdentifier);
    EXPECT_TRUE(graph().playing) << "the player plays again for the next answer";

    // The restart cleared the current response, so a late buffer tagged "resp" no longer matches
    // and is filtered out until a new response is named.
    engine->scheduleAudioBuffer(speech(0.5), ids("resp"));
    EXPECT_TRUE(graph().scheduled.empty()) << "the rest of the interrupted answer is dropped";
    EXPECT_EQ(starts, 1);

    engine->currentResponseIdentifier = "next";
    engine->scheduleAudioBuffer(speech(0.5), ids("next"));
    graph().hear(1);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0.5);
    // One finish came from the interruption and one from this answer being heard to its end.
    EXPECT_EQ(finishes, 2);
}

// The avatar asks for its voice to start later, and when that runs out, later still (its lips took
// longer than it expected): the run's buffers wait, in order, until it answers zero, and only what
// is heard counts; an answer stopped while it waits is dropped whole and not asked about again.
TEST_F(AudioEngineTest, ARunHeldForTheAvatarPlaysInOrderLaterAndCountsOnlyWhatIsHeard)
{
    using namespace std::chrono_literals;
    setUpAndStart();
    std::vector<std::chrono::milliseconds> asked;
    int askedAgain = 0;
    // The argument is how long the run has been held so far. The answers are 30 ms at the start,
    // 20 ms at the second question and 0 at the third, so the voice begins after at least 50 ms.
    engine->voiceStartDelay = [&](std::chrono::milliseconds heldFor) {
        asked.push_back(heldFor);
        if (heldFor == 0ms)
            return 30ms;
        return ++askedAgain == 1 ? 20ms : 0ms;
    };
    engine->currentResponseIdentifier = "resp";
    const auto start = std::chrono::steady_clock::now();
    engine->scheduleAudioBuffer(speech(0.5, 0.1f), ids("resp"));
    engine->scheduleAudioBuffer(speech(0.25, 0.2f), ids("resp"));
    ASSERT_EQ(asked.size(), 1u) << "asked once, as the run starts";
    EXPECT_EQ(asked[0], 0ms);
    EXPECT_TRUE(graph().scheduled.empty()) << "held";
    // A held run already counts as playing: observers see it start when the first buffer is
    // accepted, before the graph has received anything.
    EXPECT_TRUE(engine->isPlaying.value());
    EXPECT_EQ(starts, 1);
    // The waits need the event loop to run. Five seconds is just an upper limit, as the loop is
    // left once both buffers reach the graph.
    ASSERT_TRUE(testing_support::runEventsUntil(
        std::chrono::steady_clock::now() + 5s, [&] { return graph().scheduled.size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    ASSERT_EQ(asked.size(), 3u) << "asked again as each wait ran out";
    EXPECT_GE(asked[1], 30ms);
    EXPECT_GE(asked[2], 50ms);
    // The marker values 0.1 and 0.2 show that the held buffers were released in the order they
    // were scheduled.
    EXPECT_FLOAT_EQ(graph().scheduled[0].buffer->floatData()[0], 0.1f);
    EXPECT_FLOAT_EQ(graph().scheduled[1].buffer->floatData()[0], 0.2f);
    // Speech arriving once the run plays is not held again.
    engine->scheduleAudioBuffer(speech(0.25, 0.3f), ids("resp"));
    EXPECT_EQ(graph().scheduled.size(), 3u);
    graph().hear(3);
    // The three buffers add 0.5, 0.25 and 0.25 seconds. The time spent waiting adds nothing.
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 1.0);
    EXPECT_EQ(finishes, 1);

    // Interrupted while held: nothing plays, the run ends once and adds nothing.
    engine->currentResponseIdentifier = "next";
    engine->scheduleAudioBuffer(speech(0.5), ids("next"));
    // A new run starts from a held time of zero, so the fourth question is again answered with 30
    // ms and the buffer is held.
    EXPECT_EQ(asked.size(), 4u);
    runTask(engine->restartPlayer());
    EXPECT_EQ(finishes, 2);
    EXPECT_FALSE(engine->isPlaying.value());
    EXPECT_EQ(engine->scheduledAudioBuffersCount(), 0);
    // Running events for 100 ms outlasts the 30 ms wait, so a wait that survived the restart would
    // show itself here as a scheduled buffer or a fifth question.
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + 100ms);
    EXPECT_TRUE(graph().scheduled.empty()) << "the held answer never plays";
    EXPECT_EQ(asked.size(), 4u) << "nor is asked about once dropped";
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 1.0);

    // No delay asked: played at once.
    engine->voiceStartDelay = [](std::chrono::milliseconds) { return 0ms; };
    engine->currentResponseIdentifier = "third";
    engine->scheduleAudioBuffer(speech(0.5), ids("third"));
    EXPECT_EQ(graph().scheduled.size(), 1u);
}

// With nothing playing, stopPlayback still calls its completion, and does so before returning, so
// a caller waiting on it is not left hanging. No finish is reported because no run had started.
TEST_F(AudioEngineTest, RestartPlayerWhenNotPlayingOnlyForgetsTheResponse)
{
    runTask(engine->setUp());
    engine->currentResponseIdentifier = "resp";
    bool completed = false;
    engine->stopPlayback([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(engine->currentResponseIdentifier);
    EXPECT_EQ(finishes, 0);
}

TEST_F(AudioEngineTest, TapDeliversBlocksAndZeroesThemWhileMuted)
{
    setUpAndStart();
    std::vector<std::vector<float>> received;
    // The samples are copied out on delivery. The same block is sent again below, so keeping a
    // reference would let later changes alter the earlier record.
    engine->setInputTap(
        [&](platform::PcmBuffer& buffer, const kalvo::AudioTime&) { received.push_back(buffer.floatSamples()); });
    platform::PcmBuffer block(graph().tapFormat, 9600);
    block.setFrameLength(9600);
    std::fill_n(block.floatData(), 9600, 0.5f);
    graph().tap(block, {});
    // Muting keeps the blocks coming at full length with zero samples, so the receiver's stream
    // has no gaps.
    engine->isMicMuteBuffers = true;
    graph().tap(block, {});
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::vector<float>(9600, 0.5f));
    EXPECT_EQ(received[1], std::vector<float>(9600, 0.f)) << "silence of the full length while muted";

    // The graph's own tap stays installed after a reset, so the block still reaches the engine,
    // which no longer has a receiver to pass it to.
    engine->reset();
    graph().tap(block, {});
    EXPECT_EQ(received.size(), 2u) << "reset clears the tap";
}

TEST_F(AudioEngineTest, ResetKeepsTheGraphAndConfigurationChangesRestartOnlyWhenStopped)
{
    setUpAndStart();
    FakeAudioGraph* first = &graph();
    // Calls the handler the engine registered with the graph, as a change of audio configuration
    // would.
    graph().configurationChanged();
    EXPECT_EQ(counters->startCount, 1) << "ignored while running";

    engine->reset();
    EXPECT_FALSE(engine->isStarted());
    // Set-up survives a reset, so this returns without asking for access or touching the graph,
    // and the attach and tap counts below stay at 1.
    runTask(engine->setUp());
    EXPECT_EQ(accessRequests, 1) << "still set up after reset";
    graph().configurationChanged();
    EXPECT_EQ(counters->startCount, 2) << "a stopped engine starts again";
    EXPECT_FALSE(engine->hasInputTap());
    EXPECT_EQ(&graph(), first);
    EXPECT_EQ(counters->attachCount, 1);
    EXPECT_EQ(counters->tapCount, 1);

    engine->reset();
    // The fake now refuses to start, so the restart attempted by the handler fails and the engine
    // must cope with that inside the callback.
    graph().failStart = true;
    graph().configurationChanged();
    EXPECT_FALSE(graph().running) << "a failed restart leaves it stopped";
}

TEST_F(AudioEngineTest, TeardownStartsAfreshAndIgnoresLateCompletions)
{
    setUpAndStart();
    engine->currentResponseIdentifier = "resp";
    engine->scheduleAudioBuffer(speech(0.5), ids("resp"));
    engine->scheduleAudioBuffer(speech(0.5), ids("resp"));
    FakeAudioGraph* old = &graph();
    // Takes the completions out of the old graph's queue, so that stopping its player cannot run
    // them. They are kept to be called after a new run has begun.
    auto lateCompletions = std::exchange(old->scheduled, {});

    engine->teardown();
    EXPECT_FALSE(engine->isPlaying.value()) << "observers learn that nothing plays";
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0);
    EXPECT_FALSE(engine->currentResponseIdentifier);
    EXPECT_FALSE(engine->isSetUp());
    EXPECT_FALSE(counters->voiceProcessing);
    EXPECT_NE(&graph(), old);

    setUpAndStart();
    EXPECT_EQ(accessRequests, 2) << "a new graph asks again";
    // The counters are shared between graphs, so 2 means one attach for each of the two graphs.
    EXPECT_EQ(counters->attachCount, 2);
    engine->onFinishPlaying = [this] { ++finishes; };
    engine->currentResponseIdentifier = "new";
    engine->scheduleAudioBuffer(speech(0.5), ids("new"));
    // If these two completions were counted against the new run, its single outstanding buffer
    // would be taken as finished and playback would be reported as over.
    for (auto& entry : lateCompletions)
        entry.completion();
    EXPECT_EQ(engine->scheduledAudioBuffersCount(), 1) << "late completions do not count against the new run";
    EXPECT_TRUE(engine->isPlaying.value());
    graph().hear(1);
    EXPECT_DOUBLE_EQ(engine->currentItemPlayedDuration.value(), 0.5);
    EXPECT_EQ(engine->scheduledAudioBuffersCount(), 0);
}

// Pins the dump's exact layout: the device list, the node formats and the graph's description, in
// that order.
TEST_F(AudioEngineTest, DiagnosticsDumpColumns)
{
    // Transport codes are four characters, so "usb" carries a trailing space that the dump leaves
    // out. The microphone keeps transport 0, which prints as unknown.
    hardware->devices[2].transport = kalvo::fourCharCode("usb ");
    runTask(engine->setUp());
    const auto dump = engine->diagnosticsDump();
    ASSERT_EQ(dump.size(), 3);
    EXPECT_EQ(dump[0],
        "<All Audio Devices>:\n"
        "  AudioDevice(id: 1, name: \"Microphone\", uid: \"mic\", isInput: true, isOutput: false, transportType: "
        "unknown)\n"
        "  AudioDevice(id: 2, name: \"Speaker\", uid: \"spk\", isInput: false, isOutput: true, transportType: usb)");
    const QStringList lines = dump[1].split('\n');
    // Splitting text that ends with a line feed yields an extra empty entry, so thirteen lines
    // give fourteen.
    ASSERT_EQ(lines.size(), 14) << "thirteen lines, each ending with a line feed";
    EXPECT_EQ(lines[0], "<AVAudioEngine Nodes Info>");
    EXPECT_EQ(lines[1], "  InputNode (NOT CONNECTED TO MIXER) (deviceID: 7):");
    EXPECT_TRUE(lines[4].startsWith("    tapFormat(forBus: 0)       : "));
    EXPECT_EQ(lines[5], "  PlayerNode:");
    EXPECT_TRUE(lines[8].startsWith("    inputFormat(forBus: 0) : "));
    EXPECT_TRUE(lines[9].startsWith("    outputFormat(forBus: 0): "));
    EXPECT_EQ(lines[10], "  OutputNode (deviceID: 3)");
    EXPECT_TRUE(lines[12].startsWith("    outputFormat(forBus: 0)   : "));
    EXPECT_EQ(lines[13], "");
    // The values line up within a node. "    tapFormat(forBus: 0)" is 24 characters long and seven
    // spaces of padding bring its colon to index 31, while the output node's column is at 30.
    for (int line : { 2, 3, 4, 6 })
        EXPECT_EQ(lines[line].indexOf(": <"), 31) << line;
    EXPECT_EQ(lines[11].indexOf(": <"), 30);
    EXPECT_TRUE(dump[2].startsWith("<AVAudioEngine>:\nFakeAudioGraph"));

    // An unreadable device list leaves just the heading, with no line feed after it.
    hardware->listReadable = false;
    EXPECT_EQ(engine->diagnosticsDump()[0], "<All Audio Devices>:");
}
