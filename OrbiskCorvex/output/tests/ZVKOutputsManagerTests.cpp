/*
 * Drives the outputs manager through its public calls and checks the states, error codes,
 * notifications and frame source calls that result. Scripted outputs settle each action at once or
 * fail a chosen one, so a test decides what the manager has to react to. The fixture builds a
 * manager on a recording frame source, and its helpers turn completion callbacks into returned
 * errors by running the Qt event loop while they wait. That works because the engine's main queue
 * is the test's own thread, which has to be arranged before a manager is created.
 */
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/output/outputs/ZVKPreviewOutput.h"
#include "ZVKOutputsTestSupport.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// An output whose actions are immediate transitions, with a recorded duration and an action that
// can be made to fail; it remembers the resources and commands it was given.
class ScriptedOutput : public ZVKOutput {
public:
    explicit ScriptedOutput(std::string name, float recorded = 1)
        : ZVKOutput(std::move(name))
        , recorded(recorded)
    {
        // State and destination state are set together, so the output begins settled in Idle with
        // no transition pending.
        setState(ZVKOutputStateIdle);
        setDestinationState(ZVKOutputStateIdle);
    }
    float duration() const override { return recorded; }
    std::optional<std::int64_t> recordingTimeLeftInSeconds() const override { return timeLeft; }
    void prepareRecordingWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypePrepare, c); }
    void startRecordingWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypeStart, c); }
    void pauseWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypePause, c); }
    void completeWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypeComplete, c); }
    void exportWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypeExport, c); }
    void resetWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypeReset, c); }
    void discardWithCompletion(ZVKOutputCompletion c) override { act(ZVKOutputActionTypeDiscard, c); }
    void prepareResourceAtPath(const std::string& p) override { prepared.push_back(p); }
    void unprepareResourceAtPath(const std::string& p) override { unprepared.push_back(p); }
    void pushActionsStreamCommand(const ZVKActionsStreamCommandRef& c) override { commands.push_back(c); }

    // What duration() reports. The default of 1 means something was recorded, unlike the preview
    // output, which completing discards.
    float recorded;
    // Empty until a test sets it, which means this output puts no limit on the recording time.
    std::optional<std::int64_t> timeLeft;
    // At most one action fails per output. Left at 0, the actions that these tests run all
    // succeed.
    ZVKOutputActionType failing = 0;
    std::vector<std::string> prepared, unprepared;
    // Holds the references as pushed, so comparing this list checks that the same command objects
    // arrived, not just equal ones.
    std::vector<ZVKActionsStreamCommandRef> commands;
    std::vector<ZVKOutputActionType> actions;

private:
    // The recording actions all end up here. The action is logged before its outcome is chosen, so
    // a failing one is listed as well.
    void act(ZVKOutputActionType action, ZVKOutputCompletion completion)
    {
        actions.push_back(action);
        if (action == failing) {
            // The destination becomes Failed at once, while the state itself follows in the posted
            // work. For a moment the output is therefore on its way to Failed, as a real
            // asynchronous failure would be.
            setDestinationState(ZVKOutputStateFailed);
            setError(ZVKOutput::errorWithCode(6));
            // The posted work holds no strong reference, so it does not prolong the output's life.
            // The completion is called even when the output is gone, because a caller may still be
            // waiting for it.
            std::weak_ptr<ZVKOutput> weak = weak_from_this();
            mainQueue()->post([weak, completion] {
                if (auto self = weak.lock())
                    self->setState(ZVKOutputStateFailed);
                callCompletion(completion, ZVKOutput::errorWithCode(6));
            });
            return;
        }
        performImmediateTransition(action, std::move(completion), action == ZVKOutputActionTypePrepare);
    }
};

class ZVKOutputsManagerTest : public ::testing::Test {
protected:
    // The queue is installed first, so that work the manager posts already goes to the Qt main
    // thread.
    void SetUp() override
    {
        useQtMainThreadAsEngineMainQueue();
        source = std::make_shared<RecordingFrameSource>();
        manager = ZVKOutputsManager::create(source);
    }
    // The manager is released while the main queue is still installed, so its destruction runs
    // under the same conditions as its life.
    void TearDown() override
    {
        manager.reset();
        BDSetMainQueue(nullptr);
    }

    // Starts the given action and runs the event loop for up to 10 seconds until it completes. A
    // blocking wait would hang, because completions posted to the main queue need this very
    // thread. The result is null on success. On a timeout an error with code -1 is returned, so
    // the empty probe is not read and callers expecting success fail too.
    ZVKErrorRef run(void (ZVKOutputsManager::*action)(ZVKOutputCompletion))
    {
        CompletionProbe probe;
        (manager.get()->*action)(probe.callback());
        EXPECT_TRUE(QTest::qWaitFor([&] { return probe.done(); }, 10000));
        return probe.done() ? probe.error() : std::make_shared<const ZVKError>("timeout", -1);
    }
    // Works as run() does, but for adding an output: null means success, and a timeout gives code
    // -1.
    ZVKErrorRef add(const ZVKOutputRef& output)
    {
        CompletionProbe probe;
        manager->addOutput(output, probe.callback());
        EXPECT_TRUE(QTest::qWaitFor([&] { return probe.done(); }, 10000));
        return probe.done() ? probe.error() : std::make_shared<const ZVKError>("timeout", -1);
    }

    std::shared_ptr<RecordingFrameSource> source;
    std::shared_ptr<ZVKOutputsManager> manager;
};

TEST_F(ZVKOutputsManagerTest, WithoutOutputsEveryActionSucceedsAndTheManagerStaysIdle)
{
    for (auto action :
        { &ZVKOutputsManager::prepareRecordingWithCompletion, &ZVKOutputsManager::startRecordingWithCompletion,
            &ZVKOutputsManager::pauseWithCompletion, &ZVKOutputsManager::resetWithCompletion })
        EXPECT_FALSE(run(action));
    EXPECT_EQ(manager->state(), ZVKOutputStateIdle);
    // With no output to set a limit, the time left is the largest 64-bit value rather than zero or
    // an empty value.
    EXPECT_EQ(manager->recordingTimeLeftInSeconds(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(manager->fps(), 1);
    // Completing is the exception among these actions: with no outputs it fails with code 3
    // instead of succeeding.
    const auto error = run(&ZVKOutputsManager::completeWithCompletion);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3);
}

TEST_F(ZVKOutputsManagerTest, RunsActionsAcrossOutputsAndStartsComposingOnlyWhileStarted)
{
    auto a = std::make_shared<ScriptedOutput>("a");
    auto b = ZVKPreviewOutput::create("b");
    ASSERT_FALSE(add(a));
    ASSERT_FALSE(add(b));
    EXPECT_FALSE(run(&ZVKOutputsManager::prepareRecordingWithCompletion));
    EXPECT_EQ(manager->state(), ZVKOutputStatePaused);

    // Both calls are made before the event loop runs again, so the pause arrives while the start
    // is still under way. It is refused with code 48, not queued, and the start finishes
    // undisturbed.
    CompletionProbe first, second;
    manager->startRecordingWithCompletion(first.callback());
    manager->pauseWithCompletion(second.callback());
    ASSERT_TRUE_SOON(first.done() && second.done());
    EXPECT_TRUE(first.success());
    ASSERT_TRUE(second.error());
    EXPECT_EQ(second.error()->code(), 48);
    EXPECT_EQ(second.error()->localizedDescription(), "manager busy with another action");
    EXPECT_EQ(manager->state(), ZVKOutputStateStarted);
    EXPECT_TRUE(source->running());

    // The limit of one output becomes the manager's: 120 replaces the unlimited value, and the
    // preview does not lower it.
    a->timeLeft = 120;
    EXPECT_EQ(manager->recordingTimeLeftInSeconds(), 120);

    // Completing removes (discards) the preview, which has recorded nothing.
    std::vector<ZVKNotification> removed;
    // The observer is registered before completing, since the removal happens in the course of
    // that action. The notification may arrive after the completion, hence the wait further down.
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(ZVKOutputsManagerDidRemoveOutputNotification,
        nullptr, nullptr, [&](const ZVKNotification& n) { removed.push_back(n); });
    EXPECT_FALSE(run(&ZVKOutputsManager::completeWithCompletion));
    EXPECT_EQ(manager->state(), ZVKOutputStateCompleted);
    EXPECT_FALSE(source->running());
    ASSERT_TRUE_SOON(removed.size() == 1);
    EXPECT_EQ(*removed[0].userInfo.value(ZVKOutputsManagerNotificationOutputNameKey).toString(), "b");
    EXPECT_EQ(removed[0].userInfo.value(ZVKOutputsManagerNotificationOutputIsDiscardedKey).toInteger(), 1);
    EXPECT_EQ(b->state(), ZVKOutputStateDiscarded);

    // The source is already stopped here, so its running flag could not reveal a needless
    // setRunning(false). Comparing the number of calls does: with automatic control off, exporting
    // must leave the count as it was.
    manager->setAutomaticallyControlsRenderableViewsComposing(false);
    const int calls = source->setRunningCalls();
    EXPECT_FALSE(run(&ZVKOutputsManager::exportWithCompletion));
    EXPECT_EQ(source->setRunningCalls(), calls);
}

TEST_F(ZVKOutputsManagerTest, AFailingOutputIsRemovedAndItsIssueActionDecidesTheManagersState)
{
    // The same failure is played twice. The first round keeps the default issue action and the
    // manager ends up Paused with the healthy output; the second sets RemovePauseAndFail and it
    // ends up Failed.
    for (bool failManager : { false, true }) {
        SCOPED_TRACE(failManager ? "issue action 2" : "issue action 0");
        // Replaces the fixture's manager, so that run() and add() act on a fresh one and nothing
        // carries over from the previous round.
        manager = ZVKOutputsManager::create(source);
        auto healthy = std::make_shared<ScriptedOutput>("healthy");
        auto failing = std::make_shared<ScriptedOutput>("failing");
        failing->failing = ZVKOutputActionTypePrepare;
        ASSERT_FALSE(add(healthy));
        ASSERT_FALSE(add(failing));
        if (failManager)
            manager->setOutputIssueAction(ZVKOutputIssueActionRemovePauseAndFail, "failing");
        // The manager reports its own code 7 without a description. The cause is one level down: a
        // dictionary in the user info maps each failed output's name to its error, here "failing"
        // to the code 6 produced by act().
        const auto error = run(&ZVKOutputsManager::prepareRecordingWithCompletion);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 7);
        EXPECT_FALSE(error->localizedDescription());
        const auto* errors = error->userInfo().value(ZVKOutputsManagerOutputsErrorsKey).toDictionary();
        ASSERT_TRUE(errors);
        EXPECT_EQ(errors->value("failing").toError()->code(), 6);
        EXPECT_EQ(manager->outputsNames(), std::vector<std::string> { "healthy" });
        EXPECT_EQ(manager->state(), failManager ? ZVKOutputStateFailed : ZVKOutputStatePaused);
    }
}

TEST_F(ZVKOutputsManagerTest, AdmissionRules)
{
    int added = 0;
    auto token = ZVKNotificationCenter::defaultCenter().addObserver(
        ZVKOutputsManagerDidAddOutputNotification, nullptr, nullptr, [&](const ZVKNotification&) { ++added; });
    auto a = std::make_shared<ScriptedOutput>("a");
    EXPECT_FALSE(add(a));
    // Adding an output that is already there counts as success, just like the taken name below.
    // One output remains after both.
    EXPECT_FALSE(add(a));
    ASSERT_TRUE_SOON(added == 1);
    EXPECT_FALSE(add(std::make_shared<ScriptedOutput>("a"))) << "a taken name: success, nothing added";
    EXPECT_EQ(manager->outputs().size(), 1u);
    // A null output is answered with an error instead of being dereferenced.
    EXPECT_EQ(add(nullptr)->code(), 12);

    // Into a Paused manager an Idle output is prepared first.
    EXPECT_FALSE(run(&ZVKOutputsManager::prepareRecordingWithCompletion));
    auto late = std::make_shared<ScriptedOutput>("late");
    EXPECT_FALSE(add(late));
    EXPECT_EQ(late->state(), ZVKOutputStatePaused);

    EXPECT_FALSE(run(&ZVKOutputsManager::startRecordingWithCompletion));
    // A Started manager takes no ordinary additions and says so with code 11, whereas the Paused
    // one above accepted a late output.
    const auto busy = add(std::make_shared<ScriptedOutput>("while started"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code(), 11);
    EXPECT_TRUE(busy->localizedDescription()->starts_with("\n!canAddOutputNow"));

    // A Started output into an empty Idle manager: refused, the manager back to Idle.
    auto other = ZVKOutputsManager::create(source);
    auto started = std::make_shared<ScriptedOutput>("started");
    // Both states are forced by hand, so the output looks settled in Started although no manager
    // started it.
    started->setState(ZVKOutputStateStarted);
    started->setDestinationState(ZVKOutputStateStarted);
    CompletionProbe probe;
    other->addOutput(started, probe.callback());
    ASSERT_TRUE_SOON(probe.done());
    ASSERT_TRUE(probe.error());
    EXPECT_EQ(probe.error()->code(), 6);
    EXPECT_EQ(other->state(), ZVKOutputStateIdle);

    ZVKErrorRef hotPlug;
    // This call answers at once: false as its result, and the reason written through the pointer.
    // The error is a bare code 16.
    EXPECT_FALSE(other->hotPlugStartedOutput(started, &hotPlug));
    EXPECT_EQ(hotPlug->code(), 16);
    EXPECT_TRUE(hotPlug->userInfo().empty());
    EXPECT_FALSE(hotPlug->localizedDescription());
}

TEST_F(ZVKOutputsManagerTest, EmergencyPauseReachesTheDelegateWithTheManagersCode)
{
    // Remembers the last pause error it was told of. A null value means that no call has come yet,
    // which the wait below relies on.
    struct Delegate : ZVKOutputsManagerDelegate {
        ZVKErrorRef paused;
        void outputsManagerDidPauseRecording(ZVKOutputsManager*, ZVKErrorRef error) override { paused = error; }
    };
    auto delegate = std::make_shared<Delegate>();
    manager->setDelegate(delegate);
    auto a = std::make_shared<ScriptedOutput>("a");
    ASSERT_FALSE(add(a));
    ASSERT_FALSE(run(&ZVKOutputsManager::prepareRecordingWithCompletion));
    ASSERT_FALSE(run(&ZVKOutputsManager::startRecordingWithCompletion));
    const auto lowDisk = ZVKOutput::errorWithCode(5);
    // The request returns before the delegate is told, hence the wait. The output's error with
    // code 5 is not passed on as it is: the manager wraps it in its own code 13 and keeps the same
    // object as the underlying error.
    manager->outputRequestEmergencyPausing(a.get(), lowDisk);
    ASSERT_TRUE_SOON(delegate->paused);
    EXPECT_EQ(delegate->paused->domain(), "ZVKOutputsManagerErrorDomain");
    EXPECT_EQ(delegate->paused->code(), 13);
    EXPECT_EQ(delegate->paused->underlying(), lowDisk);
    EXPECT_EQ(manager->state(), ZVKOutputStatePaused);
}

TEST_F(ZVKOutputsManagerTest, ResourcesAndCommandsReachOutputsAddedLater)
{
    auto a = std::make_shared<ScriptedOutput>("a");
    ASSERT_FALSE(add(a));
    // Preparations are counted. After two of them the first unprepare returns false and the path
    // stays prepared; the second returns true, and the output is told exactly once.
    manager->prepareResourceAtPath("/r/twice.png");
    manager->prepareResourceAtPath("/r/twice.png");
    EXPECT_FALSE(manager->unprepareResourceAtPath("/r/twice.png"));
    EXPECT_TRUE(manager->isResourcePreparedAtPath("/r/twice.png"));
    EXPECT_TRUE(manager->unprepareResourceAtPath("/r/twice.png"));
    EXPECT_EQ(a->unprepared, std::vector<std::string> { "/r/twice.png" });

    // Bound and unbound again: unprepared like any other path once nothing holds it.
    manager->prepareResourceAtPath("/r/bound.png");
    // A binding holds the path independently of the count, so the unprepare that follows is
    // refused although there was a single preparation. After unbinding, another unprepare has to
    // be made, and that one releases the path.
    manager->bindResourceAtPath("/r/bound.png");
    EXPECT_FALSE(manager->unprepareResourceAtPath("/r/bound.png")) << "still bound";
    manager->unbindResourceAtPath("/r/bound.png");
    EXPECT_TRUE(manager->unprepareResourceAtPath("/r/bound.png"));
    EXPECT_FALSE(manager->isResourcePreparedAtPath("/r/bound.png"));
    EXPECT_EQ(a->unprepared.back(), "/r/bound.png");

    // The create and the close share the identifier "x" and cancel out, while "y" stays open. This
    // separates what is replayed to a later output from what was merely pushed.
    auto create = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, "x");
    create->commandType = ZVKActionsStreamCommandTypeCreate;
    auto keep = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, "y");
    keep->commandType = ZVKActionsStreamCommandTypeCreate;
    auto close = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, "x");
    close->commandType = ZVKActionsStreamCommandTypeClose;
    manager->prepareResourceAtPath("/r/kept.png");
    manager->pushActionsStreamCommand(create);
    manager->pushActionsStreamCommand(keep);
    manager->pushActionsStreamCommand(close);
    EXPECT_EQ(a->commands.size(), 3u);
    // An output that joins late is brought up to date, not given the history: of three commands it
    // gets the one still open, and of three paths the one still prepared.
    auto b = std::make_shared<ScriptedOutput>("b");
    ASSERT_FALSE(add(b));
    EXPECT_EQ(b->commands, std::vector<ZVKActionsStreamCommandRef> { keep });
    EXPECT_EQ(b->prepared, std::vector<std::string> { "/r/kept.png" });
}

TEST_F(ZVKOutputsManagerTest, FansFramesOutAndMeasuresTheirRate)
{
    // One entry is added per frame delivered, so the size of the list is the number of deliveries;
    // the zeros themselves mean nothing.
    std::vector<std::uint64_t> passes;
    auto preview = ZVKPreviewOutput::create("p", [&](platform::PixelBuffer*) { passes.push_back(0); });
    ASSERT_FALSE(add(preview));
    auto frame = platform::PixelBuffer::create(64, 48);
    manager->videoFrameAvailable(frame.get(), 0);
    EXPECT_EQ(manager->fps(), 1) << "one frame";
    // Neither this pass nor the preview frame reaches the output, yet the measured rate rises
    // above 1 afterwards, so the rate does not depend on what an output receives.
    manager->videoFrameAvailable(frame.get(), 1);
    manager->previewVideoFrameAvailable(frame.get());
    EXPECT_EQ(passes.size(), 1u) << "pass 0 only; no preview frames for a rendered-frame output";
    EXPECT_GT(manager->fps(), 1);
}

} // namespace
