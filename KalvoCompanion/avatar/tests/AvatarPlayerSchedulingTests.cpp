// Lip-synced frames made ahead of the ticks that show them: late frames, a run's first frame, frames
// planned ahead, work dropped with the frames it was for.
#include "KalvoCompanion/avatar/AudioConstants.h"
#include "KalvoCompanion/avatar/AudioFeatureExtractor.h"
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"

#include <gtest/gtest.h>

using namespace kalvo;
using testing_support::AvatarPlayerTest;
using Kind = PlayerPresentation::Kind;

TEST_F(AvatarPlayerTest, ALateFrameIsSkippedItsSamplesConsumedAndItsResultDropped)
{
    const struct {
        const char* name;
        double secondsPerFrame; // the model's warm-up figure
        int heldTicks; // ticks the clock waits for the run's first frame
        // Whether its result, come after its tick, is dropped: where the model makes fewer frames
        // than ticks, the tick after it may show it instead, a tick behind (see LipSyncCadence).
        bool dropped;
    } cases[] = {
        // The clock waits 100 ms for a run's first frame, then moves on without it.
        { "a frame within the wait", 0.0, 2, true },
        // As long as the frame takes (222 ms with its margin), where that is longer.
        { "a frame slower than the usual wait", 0.2, 5, false },
        // Beyond 300 ms, waiting would only put the voice that much later.
        { "a frame slower than the longest wait", 0.3, 0, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lipSync = material({ 0, 1, 2, 3, 4 }, true);
        lipSync->secondsPerFrame = c.secondsPerFrame;
        start(lipSync);
        player->appendAudio(testing_support::speechSamples(4800 + 640 * 4));
        gate->waitEntered();
        const int before = presented;
        tickClock(c.heldTicks);
        EXPECT_TRUE(taken().empty());
        EXPECT_EQ(player->state().bufferPtr, 0);
        tickClock();
        auto records = taken();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, Kind::late);
        EXPECT_EQ(records[0].samplePosition, 0);
        EXPECT_EQ(player->state().bufferPtr, 640);
        EXPECT_EQ(presented, before); // the previous image stays
        gate->open();
        player->settle();
        if (c.dropped)
            EXPECT_GE(player->stats().discardedResults + player->stats().skippedJobs, 1)
                << "skipped " << player->stats().skippedJobs << " late " << player->stats().lateFrames;
        for (const auto& record : taken()) {
            EXPECT_NE(record.samplePosition, 0) << "a late frame was shown out of cadence";
            if (record.kind == Kind::speaking)
                EXPECT_LE(record.samplePosition - record.lipsPosition, 640) << "shown more than a tick late";
        }
        player.reset();
        gate.reset();
    }
}

TEST_F(AvatarPlayerTest, ARunsFirstFrameIsMadeBeforeTheFramesAfterIt)
{
    // The inference thread is busy with an answer that was stopped while the next one's first
    // window and then more of it arrive: the first frame, which the clock waits for, goes first.
    start(material({ 0, 1, 2, 3, 4 }, true));
    player->appendAudio(testing_support::speechSamples(4800));
    gate->waitEntered();
    player->stopSpeaking();
    const auto next = testing_support::speechSamples(4800 + 640 * 3, 0.11f);
    player->appendAudio(std::span<const float>(next).first(4800));
    player->appendAudio(std::span<const float>(next).subspan(4800));
    player->state();
    gate->open();
    player->settle();

    AudioFeatureExtractor features(AudioConstants::original());
    auto first = features.melChunk(std::span<const float>(next).first(4800));
    ASSERT_TRUE(first.ok());
    const auto made = gate->mels();
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[1], first.value()) << "a later frame of the new answer was made first";
    std::lock_guard lock(mutex);
    ASSERT_EQ(runStarts.size(), 1u);
    EXPECT_EQ(runStarts[0].samplePosition, 0);
}

TEST_F(AvatarPlayerTest, FramesAreMadeSixTicksAheadWhenTheirAudioIsIn)
{
    // A model that now and then takes longer than a tick costs no frame when the frames of the
    // next ticks are already made: before any tick, the run's first frame and the six after it.
    start(material({ 0, 1, 2, 3, 4 }, true));
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 10));
    gate->waitEntered();
    gate->open();
    player->settle();
    EXPECT_GE(gate->mels().size(), 7u);
    const auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::speaking);
    // Each of them shows on its tick.
    tick(6);
    for (const auto& record : taken())
        EXPECT_EQ(record.kind, Kind::speaking) << record.samplePosition;
    EXPECT_EQ(player->stats().lateFrames, 0);
}

TEST_F(AvatarPlayerTest, NewFramesDropQueuedLipSyncWork)
{
    start(material({ 0, 1, 2, 3, 4 }, true));
    player->appendAudio(testing_support::speechSamples(4800 + 640 * 4));
    // Switched to another cache while the first frame is being made.
    const QStringList other = testing_support::writeLipSyncCache(path("other"), 3);
    player->setFrames(other, path("other"));
    gate->open();
    player->settle();
    tick(3);
    const auto records = taken();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].kind, Kind::first);
    for (const auto& record : records)
        EXPECT_NE(record.kind, Kind::speaking);
    EXPECT_FALSE(player->state().hasLipSync);
}

// A frame's lip-synced face depends on the first samples of its window only (the chunk's reach):
// once those are in, it is made, from the same features as from the whole window, while its tick
// speaks only when the whole window is in. Speech that arrives just ahead of the voice so leaves
// the lanes that much more time. A run's first frame waits for its window, as its tick does.
TEST_F(AvatarPlayerTest, FramesAreMadeOnceTheSamplesTheyReadAreIn)
{
    const int64_t reads = AudioConstants::original().samplesRead();
    const struct {
        int64_t appended;
        size_t made; // before any tick
    } cases[] = {
        { 4799, 0 }, // the first window is not complete
        { 4800, 3 }, // 0, and 640 and 1280 whose samples read end before 4800
        { 1920 + reads - 1, 3 },
        { 1920 + reads, 4 },
    };
    const auto speech = testing_support::speechSamples(4800 + 640 * 8);
    AudioFeatureExtractor features(AudioConstants::original());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appended);
        start(material({ 0, 1, 2, 3, 4 }, true));
        player->appendAudio(std::span<const float>(speech).first(size_t(c.appended)));
        gate->open();
        player->settle();
        const auto mels = gate->mels();
        ASSERT_EQ(mels.size(), c.made);
        for (size_t k = 0; k < mels.size(); ++k)
            EXPECT_EQ(mels[k], features.melChunk(std::span<const float>(speech).subspan(k * 640, 4800)).value()) << k;
        // The rest of the answer: every frame made early shows on its own tick.
        player->appendAudio(std::span<const float>(speech).subspan(size_t(c.appended)));
        player->settle();
        tick(4);
        for (const auto& record : taken())
            EXPECT_TRUE(record.kind == Kind::speaking || record.kind == Kind::first) << record.samplePosition;
        EXPECT_EQ(player->stats().lateFrames, 0);
        EXPECT_EQ(player->stats().discardedResults, 0);
        player.reset();
        gate.reset();
    }
}
