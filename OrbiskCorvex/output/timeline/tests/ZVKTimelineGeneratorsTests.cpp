#include "OrbiskCorvex/output/timeline/ZVKTimelineThumbnailGenerator.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineWaveformGenerator.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace {

using platform::MediaTime;

// Ten seconds at five frames a second (grey 16 + 4 per frame index); a minute of a 440 Hz tone at
// -30 dB on the left channel and silence on the right.
class TimelineFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "zvktimeline-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        const std::string frames = "ffmpeg -v error -y -f lavfi -i color=c=black:s=64x48:r=5:d=10 "
                                   "-vf geq=lum=16+N*4:cb=128:cr=128 -c:v libx264 -g 10 -pix_fmt yuv420p "
            + (folder / "frames.mp4").string();
        ASSERT_EQ(std::system(frames.c_str()), 0);
        const std::string tone = "ffmpeg -v error -y -f lavfi -i "
                                 "\"aevalsrc=0.0316227766*sin(2*PI*440*t)|0:s=8000:d=60\" -c:a pcm_f32le "
            + (folder / "tone.wav").string();
        ASSERT_EQ(std::system(tone.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    static inline fs::path folder;
};

struct ThumbnailProbe : ZVKTimelineThumbnailGeneratorDelegate {
    std::mutex mutex;
    std::vector<float> progress;
    std::vector<ZVKTimelineGeneratorState> states;
    bool cancelOnFirst = false;
    void timelineThumbnailGeneratorDidUpdateSnapshot(ZVKTimelineThumbnailGenerator& g, const QImage&, float p) override
    {
        std::lock_guard lock(mutex);
        progress.push_back(p);
        if (cancelOnFirst)
            g.cancel();
    }
    void timelineThumbnailGeneratorStateDidChange(ZVKTimelineThumbnailGenerator&, ZVKTimelineGeneratorState s) override
    {
        std::lock_guard lock(mutex);
        states.push_back(s);
    }
    ZVKTimelineGeneratorState last()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? ZVKTimelineGeneratorStateIdle : states.back();
    }
};

TEST_F(TimelineFixtures, ThumbnailStripShowsTheFrameInTheMiddleOfEachSlot)
{
    ZVKTimelineThumbnailGenerator generator((folder / "frames.mp4").string(), { MediaTime::zero(), MediaTime::zero() },
        MediaTime::make(1800, 600), { 64, 48 });
    const std::vector<MediaTime> expected { MediaTime::fromSeconds(1.5, 2), MediaTime::fromSeconds(4.5, 2),
        MediaTime::fromSeconds(7.5, 2), MediaTime::fromSeconds(9.5, 2) };
    EXPECT_EQ(generator.requestedTimes(), expected);
    auto probe = std::make_shared<ThumbnailProbe>();
    generator.setDelegate(probe);
    ASSERT_TRUE(generator.start());
    EXPECT_FALSE(generator.start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    EXPECT_EQ(probe->progress, (std::vector<float> { 0.25f, 0.5f, 0.75f, 1.0f }));

    const QImage strip = generator.timelineSnapshot();
    EXPECT_EQ(strip.width(), 214);
    // Frames 7, 22, 37 and 47 (the frames showing at 1.5, 4.5, 7.5 and 9.5 s).
    const int frames[] = { 7, 22, 37, 47 };
    for (int slot = 0; slot < 4; ++slot) {
        // The last slot is a third of the others, and the strip ends with it.
        const int grey = qGreen(strip.pixel(slot < 3 ? 32 + 64 * slot : 203, 24));
        EXPECT_EQ(std::lround(grey * 219.0 / 255.0 / 4.0), frames[slot]) << slot;
    }
}

TEST_F(TimelineFixtures, ThumbnailSizesAndFailures)
{
    const std::string path = (folder / "frames.mp4").string();
    const ZVKTimelineThumbnailGenerator huge(
        path, { MediaTime::zero(), MediaTime::make(10, 1) }, MediaTime::make(10, 1), { 8000, 4000 });
    EXPECT_EQ(huge.snapshotSize().width, 4000);
    EXPECT_EQ(huge.snapshotSize().height, 2000);
    const ZVKTimelineThumbnailGenerator wide(
        path, { MediaTime::zero(), MediaTime::make(10, 1) }, MediaTime::make(1, 2), { 300, 100 });
    EXPECT_EQ(wide.timelineSnapshotSize().width, 4000);
    EXPECT_NEAR(wide.timelineSnapshotSize().height, 66.67, 0.01);
    EXPECT_EQ(wide.snapshotSize().width, 200);

    ZVKTimelineThumbnailGenerator outside(
        path, { MediaTime::make(8, 1), MediaTime::make(5, 1) }, MediaTime::make(1, 1), { 64, 48 });
    EXPECT_FALSE(outside.start());
    EXPECT_EQ(outside.state(), ZVKTimelineGeneratorStateFailed);

    // Cancelled from its first update, the worker stops there.
    ZVKTimelineThumbnailGenerator cancelled(
        path, { MediaTime::zero(), MediaTime::make(10, 1) }, MediaTime::make(1, 5), { 16, 12 });
    auto probe = std::make_shared<ThumbnailProbe>();
    probe->cancelOnFirst = true;
    cancelled.setDelegate(probe);
    ASSERT_TRUE(cancelled.start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateIdle);
    EXPECT_FALSE(cancelled.running());
    EXPECT_EQ(probe->progress.size(), 1u);
}

struct WaveformProbe : ZVKTimelineWaveformGeneratorDelegate {
    std::mutex mutex;
    std::vector<float> leftProgress;
    std::vector<ZVKTimelineGeneratorState> states;
    void timelineWaveformGeneratorDidUpdateWaveformImage(
        ZVKTimelineWaveformGenerator&, const QImage&, int channel, float progress) override
    {
        std::lock_guard lock(mutex);
        if (channel == 0)
            leftProgress.push_back(progress);
    }
    void timelineWaveformGeneratorStateDidChange(ZVKTimelineWaveformGenerator&, ZVKTimelineGeneratorState s) override
    {
        std::lock_guard lock(mutex);
        states.push_back(s);
    }
    ZVKTimelineGeneratorState last()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? ZVKTimelineGeneratorStateIdle : states.back();
    }
};

TEST_F(TimelineFixtures, WaveformBarsFollowTheLevelInAboutTwentyUpdates)
{
    const std::string path = (folder / "tone.wav").string();
    auto generator = ZVKTimelineWaveformGenerator::create(path, { MediaTime::zero(), MediaTime::zero() }, { 120, 40 });
    ASSERT_TRUE(generator);
    ASSERT_EQ(generator->channelCount(), 2);
    EXPECT_TRUE(generator->waveformImageForChannelAtIndex(2).isNull());
    auto probe = std::make_shared<WaveformProbe>();
    generator->setDelegate(probe);
    ASSERT_TRUE(generator->start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    ASSERT_EQ(probe->leftProgress.size(), 20u);
    EXPECT_NEAR(probe->leftProgress[0], 0.05f, 1e-6);
    EXPECT_EQ(probe->leftProgress.back(), 1.0f);
    EXPECT_FALSE(generator->start());

    // -30 dB fills half the height; silence draws nothing.
    const QImage left = generator->waveformImageForChannelAtIndex(0);
    const QImage right = generator->waveformImageForChannelAtIndex(1);
    for (int x : { 1, 60, 118 }) {
        EXPECT_EQ(qAlpha(left.pixel(x, 39)), 255) << x;
        EXPECT_EQ(qAlpha(left.pixel(x, 21)), 255) << x;
        EXPECT_EQ(qAlpha(left.pixel(x, 18)), 0) << x;
        EXPECT_EQ(qAlpha(right.pixel(x, 39)), 0) << x;
    }
}

TEST_F(TimelineFixtures, ShortWaveformRanges)
{
    const std::string path = (folder / "tone.wav").string();
    auto everyBuffer = ZVKTimelineWaveformGenerator::create(
        path, { MediaTime::make(10, 1), MediaTime::fromSeconds(1.5, 600) }, { 30, 10 });
    auto probe = std::make_shared<WaveformProbe>();
    everyBuffer->setDelegate(probe);
    ASSERT_TRUE(everyBuffer->start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    EXPECT_EQ(probe->leftProgress.size(), 3u);
    EXPECT_EQ(probe->leftProgress.back(), 1.0f);

    auto tooShort = ZVKTimelineWaveformGenerator::create(
        path, { MediaTime::zero(), MediaTime::fromSeconds(0.5, 600) }, { 30, 10 });
    auto failed = std::make_shared<WaveformProbe>();
    tooShort->setDelegate(failed);
    EXPECT_FALSE(tooShort->start());
    EXPECT_EQ(failed->last(), ZVKTimelineGeneratorStateFailed);

    // Released while it runs: the worker stops with it.
    auto released = ZVKTimelineWaveformGenerator::create(path, { MediaTime::zero(), MediaTime::zero() }, { 30, 10 });
    ASSERT_TRUE(released->start());
    released.reset();
    EXPECT_FALSE(ZVKTimelineWaveformGenerator::create((folder / "frames.mp4").string(), {}, { 30, 10 }));
}

} // namespace
