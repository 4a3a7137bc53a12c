/*
 * Checks the behaviour that different outputs have in common: which actions a state admits, when
 * completions run, which frames a preview passes on and how frame statistics add up. Admission is
 * tested on bare state objects from a table, the rest on real preview and share outputs and on the
 * statistics classes. Completions arrive through the main queue, which the fixture ties to Qt's
 * main thread, so tests must let that thread run before they expect an answer.
 */
#include "OrbiskCorvex/output/outputs/ZVKInterprocessShareOutput.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputStates.h"
#include "OrbiskCorvex/output/outputs/ZVKPreviewOutput.h"
#include "ZVKOutputsTestSupport.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

namespace {

class ZVKOutputTest : public ::testing::Test {
protected:
    void SetUp() override { useQtMainThreadAsEngineMainQueue(); }
    void TearDown() override { BDSetMainQueue(nullptr); }
};

TEST_F(ZVKOutputTest, AdmitsActionsByStateAndRefusesWithTheirReasons)
{
    struct Case {
        // A destination that differs from the state stands for a change still under way.
        ZVKOutputState state, destination;
        ZVKOutputActionType action;
        std::optional<std::int64_t> refusalCode; // nothing: admitted
        const char* text;
    };
    // Pausing when already paused is admitted, while starting when started is refused with code 4.
    // During the change from Idle to Paused, a start gets code 2 for busy, but a discard still
    // passes. An undefined state has no name, so its text shows (null).
    const Case cases[] = {
        { ZVKOutputStatePaused, ZVKOutputStatePaused, ZVKOutputActionTypePause, std::nullopt, "" },
        { ZVKOutputStateStarted, ZVKOutputStateStarted, ZVKOutputActionTypeStart, 4,
            "Can't action Start, from state ZVKOutputStateStarted" },
        { ZVKOutputStateIdle, ZVKOutputStatePaused, ZVKOutputActionTypeStart, 2, "Output is busy" },
        { ZVKOutputStateIdle, ZVKOutputStatePaused, ZVKOutputActionTypeDiscard, std::nullopt, "" },
        { ZVKOutputStateExported, ZVKOutputStateExported, ZVKOutputActionTypeReset, 4,
            "Can't action Reset, from state ZVKOutputStateExported" },
        { ZVKOutputStateDiscarded, ZVKOutputStateDiscarded, ZVKOutputActionTypeReset, 4,
            "Can't action Reset, from state ZVKOutputStateDiscarded" },
        { ZVKOutputStateUndefined, ZVKOutputStateUndefined, ZVKOutputActionTypePrepare, 4,
            "Can't action Prepare, from state (null)" },
        { ZVKOutputStateCompleted, ZVKOutputStateCompleted, ZVKOutputActionTypeExport, std::nullopt, "" },
        { ZVKOutputStateFailed, ZVKOutputStateFailed, ZVKOutputActionTypeStart, 4,
            "Can't action Start, from state ZVKOutputStateFailed" },
    };
    for (const auto& c : cases) {
        const ZVKOutputStates object("o", c.state, c.destination);
        ZVKErrorRef error;
        const bool admitted = ZVKOutput::canPerformActionType(c.action, object, &error);
        // An empty refusal code means the row must be admitted. The error is read only for refused
        // rows.
        ASSERT_EQ(admitted, !c.refusalCode) << c.text;
        if (c.refusalCode) {
            EXPECT_EQ(error->domain(), "ZVKOutputErrorDomain");
            EXPECT_EQ(error->code(), *c.refusalCode);
            EXPECT_EQ(error->localizedDescription(), c.text);
        }
    }
    EXPECT_EQ(ZVKOutput::actionTypeToString(32), "Reset");
    EXPECT_EQ(ZVKOutput::actionTypeToString(64), "Discard");
    // Numbers that stand for no single action or state give no text at all, instead of a made-up
    // one.
    EXPECT_EQ(ZVKOutput::actionTypeToString(3), std::nullopt);
    EXPECT_EQ(ZVKOutput::stateToString(0), std::nullopt);
    EXPECT_EQ(ZVKOutput::stateToString(8), std::nullopt);
    EXPECT_TRUE(ZVKOutput::isOuputDiscardedError(std::make_shared<const ZVKError>("ZVKOutputErrorDomain", 3)));
}

TEST_F(ZVKOutputTest, CompletionsNeverRunInsideTheCallThatTriggersThem)
{
    auto preview = ZVKPreviewOutput::create("preview");
    bool ran = false;
    // Stays true until both calls below have returned, so a completion that ran inside its call
    // would be caught.
    bool insideCall = true;
    preview->startRecordingWithCompletion([&](bool, ZVKErrorRef) { ran = true; });
    // A null error counts as success, which the completion has to receive as true.
    ZVKOutput::callCompletion(
        [&](bool success, ZVKErrorRef error) {
            EXPECT_TRUE(success);
            EXPECT_FALSE(error);
            EXPECT_FALSE(insideCall);
        },
        nullptr);
    insideCall = false;
    // Nothing has let the main thread's queue run yet, so the start can't have answered. The wait
    // on the next line gives it the chance.
    EXPECT_FALSE(ran);
    ASSERT_TRUE_SOON(ran);
    EXPECT_EQ(preview->state(), ZVKOutputStateStarted);

    // Already Started: success at once (still queued), no further change.
    CompletionProbe again;
    preview->startRecordingWithCompletion(again.callback());
    EXPECT_FALSE(again.done());
    ASSERT_TRUE_SOON(again.done());
    EXPECT_TRUE(again.success());
}

// Outputs with nothing to export still answer, so whoever waits for the export is not left hanging.
TEST_F(ZVKOutputTest, OutputsWithoutAnExportRefuseItWithAnAnswer)
{
    for (ZVKOutputRef output : { ZVKOutputRef(ZVKPreviewOutput::create("preview")),
             ZVKOutputRef(ZVKInterprocessShareOutput::create("share", "export-test")) }) {
        CompletionProbe probe;
        output->exportWithCompletion(probe.callback());
        ASSERT_TRUE_SOON(probe.done());
        EXPECT_FALSE(probe.success());
        // The same code as for an action the state doesn't admit. The refusal must also leave the
        // output in Idle, as if nothing had been asked.
        EXPECT_EQ(probe.error()->code(), 4) << output->name();
        EXPECT_EQ(output->state(), ZVKOutputStateIdle);
    }
}

TEST_F(ZVKOutputTest, PreviewGetsOnlyItsPassAndNothingWhileIgnoring)
{
    int frames = 0;
    auto preview = ZVKPreviewOutput::create("preview", [&](platform::PixelBuffer*) { ++frames; });
    auto frame = platform::PixelBuffer::create(4, 4);
    // Of the four frames, two count. Pass 0 is accepted at first and pass 1 dropped; after the
    // switch pass 1 is accepted, until ignoring drops the last one.
    preview->appendPixelBuffer(frame.get(), 0);
    preview->appendPixelBuffer(frame.get(), 1);
    preview->setProcessVideoFromRenderingPass(1);
    preview->appendPixelBuffer(frame.get(), 1);
    preview->setIsIgnoreAppendingBuffers(true);
    preview->appendPixelBuffer(frame.get(), 1);
    EXPECT_EQ(frames, 2);
    // The callback is optional, so a preview without one has to take frames too.
    ZVKPreviewOutput::create("silent")->appendPixelBuffer(frame.get(), 0);
}

TEST(ZVKOutputFPSStatistics, CountsFramesOverSpansAndRollsTheWindow)
{
    ZVKOutputFPSStatisticsHistory history;
    // A single frame spans no time, so duration and rate must both be 0 rather than the result of
    // a division by zero.
    history.pushPTS(platform::MediaTime::fromSeconds(0, 600));
    EXPECT_EQ(history.duration(), 0);
    EXPECT_EQ(history.framerate(), 0);
    history.pushPTS(platform::MediaTime::fromSeconds(0.5, 600));
    history.pushPTS(platform::MediaTime::fromSeconds(1.0, 600));
    EXPECT_EQ(history.duration(), 1.0f);
    // The rate is frames divided by span: three frames over 1.0 s give 3, although only two
    // intervals lie between them.
    EXPECT_EQ(history.framerate(), 3.0f);

    struct Listener : ZVKOutputFPSStatisticsDelegate {
        int updates = 0;
        void zvkOutputStatisticsDidUpdateRecentHistory(
            ZVKOutputFPSStatistics*, const ZVKOutputFPSStatisticsHistory&) override
        {
            ++updates;
        }
    };
    auto listener = std::make_shared<Listener>();
    ZVKOutputFPSStatistics statistics;
    statistics.setDelegate(listener);
    // Frames 0 to 301 are 302 frames, and the last lies at 301 / 30, about 10.03 s. That just
    // passes the end of the second window, so the listener hears exactly twice.
    for (int i = 0; i <= 301; ++i)
        statistics.pushPTS(platform::MediaTime::make(i, 30)); // two 5 s windows at 30 fps
    statistics.addDropped();
    EXPECT_EQ(listener->updates, 2);
    EXPECT_EQ(statistics.totalHistory().count(), 302);
    // Clears only the recent window; the dropped frame added above must survive in the totals.
    statistics.resetRecentHistory();
    EXPECT_EQ(statistics.totalHistory().droppedCount(), 1) << "totals kept";
    EXPECT_EQ(statistics.recentHistory().count(), 0);

    auto preview = ZVKPreviewOutput::create("p");
    // A preview keeps no statistics: switching them on has no effect, and there is no statistics
    // object to ask for.
    preview->setIsFPSStatisticsEnabled(true);
    EXPECT_FALSE(preview->isFPSStatisticsEnabled());
    EXPECT_FALSE(preview->fpsStatistics());
}

} // namespace
