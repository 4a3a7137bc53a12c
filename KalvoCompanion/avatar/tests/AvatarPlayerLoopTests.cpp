// The player's ticks: the idle loop, speaking from the speech buffer, and keeping the mouth in step
// with the voice.
#include "KalvoCompanion/avatar/AvatarPlayer.h"
#include "KalvoCompanion/avatar/tests/AvatarPlayerFixture.h"
#include "KalvoCompanion/avatar/tests/LogCapture.h"

#include <QImageReader>

#include <gtest/gtest.h>

using namespace kalvo;
using namespace std::chrono_literals;
using testing_support::AvatarPlayerTest;
using testing_support::LogCapture;
using Kind = PlayerPresentation::Kind;

// Checks which frame the player presents and how far its pointer moves through the speech samples,
// on a clock the tests advance themselves. Once lip-sync is ready and 4800 samples lie ahead of
// the pointer, a frame can speak and the pointer moves on by 640, one 40 ms period at 16 kHz.
// Without a full window the idle loop goes on, and both draw on the same back-and-forth frame
// index. The played duration can also move the pointer, and stopSpeaking() takes it back to 0.
// Direct calls on the player are followed by settle() or tick() before results are read, and
// taken() hands over the records gathered since the last call.
TEST_F(AvatarPlayerTest, IdleLoopRunsBackAndForthShowingEachEndOnce)
{
    const struct {
        int frames;
        std::vector<int> shown; // after frame 0
    } cases[] = {
        { 1, { 0, 0, 0, 0, 0 } },
        { 2, { 1, 0, 1, 0, 1, 0 } },
        { 5, { 1, 2, 3, 4, 3, 2, 1, 0, 1, 2 } },
        { 0, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        makePlayer();
        player->setFrames(urls.mid(0, c.frames));
        player->setPaused(false);
        player->settle();
        std::vector<int> shown;
        for (const auto& record : taken()) {
            EXPECT_EQ(record.kind, Kind::first);
            EXPECT_EQ(record.frameIndex, 0);
        }
        // A single frame gets one tick more than the records expected of it: six ticks present it
        // five times, so one of them presents nothing.
        tick(int(c.shown.size()) + (c.frames == 1 ? 1 : 0));
        for (const auto& record : taken()) {
            EXPECT_EQ(record.kind, Kind::idle);
            shown.push_back(record.frameIndex);
        }
        EXPECT_EQ(shown, c.shown);
    }

    // Paused, nothing moves and resuming goes on from there; new frames restart at 0.
    player.reset();
    makePlayer();
    player->setFrames(urls);
    resume();
    tick(3);
    player->setPaused(true);
    // Pausing twice must count as once: the single resume below has to set the loop going again.
    player->setPaused(true);
    player->settle();
    tick(5);
    clear();
    // The index names the frame to show next, not the one on screen: three ticks showed 1, 2 and
    // 3, so 4 is due. Its staying 4 after five paused ticks is the proof that nothing moved, since
    // clear() has dropped the records.
    EXPECT_EQ(player->state().currentFrameIndex, 4);
    resume();
    tick(1);
    auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frameIndex, 4);
    player->setFrames(urls.mid(0, 4));
    player->settle();
    records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::first);
    EXPECT_EQ(player->state().currentFrameIndex, 1);
}

TEST_F(AvatarPlayerTest, SpeaksFromAFullWindowAndConsumes640SamplesPerFrame)
{
    // One sample short of a window leaves the pointer at 0 and the loop idle. The exact 4800
    // speaks and uses up 640, so the other 4160 stay for the next window.
    const struct {
        size_t samples;
        Kind kind;
        int64_t pointer;
    } cases[] = { { 4799, Kind::idle, 0 }, { 4800, Kind::speaking, 640 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        start(material());
        const int before = presented;
        append(c.samples);
        // Only the idle case needs a tick. A run's first speaking frame is presented by the append
        // that completes its window, and a tick here would add a second record.
        if (c.kind == Kind::idle)
            tick();
        const auto records = taken();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, c.kind);
        EXPECT_EQ(records[0].frameIndex, 1);
        EXPECT_EQ(player->state().bufferPtr, c.pointer);
        EXPECT_EQ(presented, before + 1);
    }
    // Every further full window speaks, in the loop's order, each 640 samples on.
    append(3 * 640);
    // The buffer now ends at 6720. Windows from 640, 1280 and 1920 end at 5440, 6080 and 6720, so
    // all three are full; one from 2560 would need 7360, so the fourth tick is idle and the loop
    // turns back from frame 4 to 3.
    tick(4);
    const auto records = taken();
    ASSERT_EQ(records.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(records[size_t(k)].kind, Kind::speaking) << k;
        EXPECT_EQ(records[size_t(k)].frameIndex, 2 + k);
        EXPECT_EQ(records[size_t(k)].samplePosition, 640 * (k + 1));
    }
    EXPECT_EQ(records[3].kind, Kind::idle);
    EXPECT_EQ(records[3].frameIndex, 3);
    EXPECT_EQ(player->stats().lateFrames, 0);
    EXPECT_EQ(player->stats().discardedResults, 0); // shown frames are not counted as too late
}

TEST_F(AvatarPlayerTest, AStalledClockPassesTheSkippedTicksSamplesSoTheMouthKeepsUpWithTheVoice)
{
    start(material());
    // Enough for the tick after the stall: its window starts at 3200 and ends at 8000, within the
    // 9920 samples appended. With too few, that tick would be idle and prove nothing about the
    // pointer.
    append(4800 + 640 * 8);
    ASSERT_EQ(player->state().bufferPtr, 640); // the run's first frame, shown at once
    clear();
    // Five periods in one: four deadlines skipped, then one tick that speaks where the voice is.
    clock->advance(200ms);
    player->settle();
    const auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Kind::speaking);
    EXPECT_EQ(records[0].samplePosition, 640 * 5);
    EXPECT_EQ(records[0].frameIndex, 2); // 2, 3, 4, 3 passed unseen
    EXPECT_EQ(player->state().bufferPtr, 640 * 6);
    EXPECT_EQ(player->stats().skippedTicks, 4);
    EXPECT_EQ(player->stats().lateFrames, 4);
}

TEST_F(AvatarPlayerTest, LipSyncedFramesAreMadeAtTheSizeIdleFramesAreShownAndEachRunStartIsTraced)
{
    // A view far smaller than the 200 x 150 frames: they are decoded at 60 x 45.
    targetSize = QSize(60, 40);
    start(material());
    append(4800 + 640);
    auto records = taken();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].kind, Kind::speaking);
    QImage idle;
    {
        // Frame 1 is the one the run starts on. It is decoded straight to the scaled size because
        // the pixels outside the face are compared for exact equality, which another way of
        // scaling could upset.
        QImageReader reader(urls[1]);
        reader.setScaledSize(QSize(60, 45));
        idle = reader.read().convertToFormat(QImage::Format_RGB32);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(lastImage.size(), QSize(60, 45));
    // The face rectangle (10.5, 20.4, 95.6, 96.4) scaled by 0.3 covers (3, 6, 29, 29).
    const QRect face(3, 6, 29, 29);
    // Sums the red, green and blue differences over the face. The mean per pixel must exceed 10,
    // so a few stray pixels cannot pass for a drawn face.
    double inside = 0;
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x) {
            const QRgb a = lastImage.pixel(x, y), b = idle.pixel(x, y);
            const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            if (face.contains(x, y))
                inside += d;
            else
                ASSERT_EQ(d, 0) << x << "," << y;
        }
    EXPECT_GT(inside / (29 * 29), 10) << "no face drawn";

    // Each run's first frame is traced once, its steps in order.
    ASSERT_EQ(runStarts.size(), 1u);
    const auto& t = runStarts[0];
    EXPECT_EQ(t.samplePosition, 0);
    EXPECT_LE(t.received, t.windowReady);
    EXPECT_LE(t.windowReady, t.queued);
    EXPECT_LE(t.queued, t.started);
    EXPECT_LE(t.started, t.finished);
    EXPECT_LE(t.finished, t.presented);
    EXPECT_GT(t.modelMs, 0);
}

TEST_F(AvatarPlayerTest, AudioBeforeLipSyncIsReadyLeavesTheIdleLoopAlone)
{
    start();
    // Two windows' worth, so that only the absence of lip-sync can keep the ticks idle. The
    // samples stay unconsumed, with the pointer at 0.
    append(9600);
    tick(2);
    for (const auto& record : taken())
        EXPECT_EQ(record.kind, Kind::idle);
    EXPECT_EQ(player->state().bufferPtr, 0);
}

TEST_F(AvatarPlayerTest, FramesWithoutACropDrawNothingButConsumeTheirSamples)
{
    // Each entry maps a frame index to a crop, with -1 for none. The run starts on frame 1, which
    // is -1 in the first case and past the end of the list in the second; both must be treated
    // alike.
    const struct {
        const char* name;
        std::vector<int> cropForFrame;
    } cases[] = {
        { "the video's first three frames had no face", { -1, -1, -1, 0, 1 } },
        { "frames beyond the crop records", { 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(material(c.cropForFrame));
        append(4800 + 640);
        const int before = presented;
        tick();
        auto records = taken();
        // One record for the append and the tick together: unlike a speaking first frame, one
        // without a crop is not brought forward to the append. Otherwise the tick would have taken
        // the second full window and left the pointer at 1280.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, Kind::nothing);
        EXPECT_EQ(records[0].frameIndex, 1);
        EXPECT_EQ(player->state().bufferPtr, 640);
        EXPECT_EQ(presented, before);
    }
}

TEST_F(AvatarPlayerTest, PlayedDurationPullsThePointerBackIntoStepFromTwoFramesApart)
{
    // Seconds become samples at 16000 a second, and frames at 640 samples each. Against frame 25,
    // pointers on 24 and 26 are left alone, while 23 and 27 are moved to 16000, so the correction
    // works in both directions.
    const struct {
        double first; // puts the pointer on a frame
        int64_t pointer;
        int64_t after; // after 1.0 s played (expected frame 25)
        bool logged;
    } cases[] = { { 0.92, 14720, 16000, true }, { 0.96, 15360, 15360, false }, { 1.04, 16640, 16640, false },
        { 1.08, 17280, 16000, true } };
    start(material());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Back to 0 first, so that the next duration is many frames away and sure to place the
        // pointer, whatever the previous case left.
        player->stopSpeaking();
        player->playedDurationChanged(c.first);
        player->settle();
        EXPECT_EQ(player->state().bufferPtr, c.pointer);
        // Opened only now, because placing the pointer is itself a correction and is not to be
        // counted.
        LogCapture log;
        player->playedDurationChanged(1.0);
        player->settle();
        EXPECT_EQ(player->state().bufferPtr, c.after);
        EXPECT_EQ(player->state().speakingDuration, 1.0);
        const QString line
            = QString("Synchronized Wav2Lip player. Current frame: %1, expected frame: 25.").arg(c.pointer / 640);
        EXPECT_EQ(log.count(line), c.logged ? 1 : 0) << log.text().toStdString();
    }
    // Every value restarts the idle time-out.
    EXPECT_EQ(activity, 8);
    // Beyond the end of the samples: the pointer goes there and the ticks stay idle.
    player->playedDurationChanged(10.0);
    tick();
    EXPECT_EQ(player->state().bufferPtr, 160000);
    EXPECT_EQ(taken().back().kind, Kind::idle);
}

TEST_F(AvatarPlayerTest, StopSpeakingEndsTheAnswerAndTheBoundIsReported)
{
    makePlayer(8000);
    player->setFrames(urls, path("cache"));
    player->setPaused(false);
    player->settle();
    LogCapture log;
    // With a bound of 8000, the second append has room for 2000 and loses 4000, and the third
    // loses all 100, which makes 4100. The warning comes once for both losses.
    append(6000);
    append(6000);
    append(100);
    EXPECT_EQ(player->stats().droppedSamples, 4100);
    EXPECT_EQ(log.count("Speech buffer full"), 1) << log.text().toStdString();
    player->stopSpeaking();
    player->settle();
    const auto state = player->state();
    EXPECT_EQ(state.bufferPtr, 0);
    EXPECT_EQ(state.bufferEnd, 0);
    clear();
    tick();
    EXPECT_EQ(taken().at(0).kind, Kind::idle);
    // 1000 over the bound again. The second warning shows that stopSpeaking() emptied the buffer
    // and also made the warning due again for the next answer.
    append(9000);
    EXPECT_EQ(log.count("Speech buffer full"), 2);
}
