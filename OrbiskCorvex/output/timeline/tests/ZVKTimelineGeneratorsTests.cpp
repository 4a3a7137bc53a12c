/*
 * Runs both timeline generators on real media and checks the pixels they paint. The fixture makes
 * two files with ffmpeg, which must be on the path, in a temporary folder shared by the suite, and
 * some tests add clips of their own there. The probes are delegates that record under a mutex what
 * they are told; a test starts a generator, waits for the probe's last state, then compares the
 * record and the image. The later tests include edits built from two clips, whose pictures and
 * sound must follow the video composition and audio mix.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/output/composition/CompositionAsset.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"
#include "OrbiskCorvex/output/composition/ZVKTransitionCompositionItem.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineThumbnailGenerator.h"
#include "OrbiskCorvex/output/timeline/ZVKTimelineWaveformGenerator.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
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
        // mkdtemp writes the unique name over the X's in place, so it needs a string it can
        // change, and the folder is taken from that string afterwards.
        std::string pattern = (fs::temp_directory_path() / "zvktimeline-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // Luma 16 + 4N reaches 212 at frame 49, still within video range, so a pixel's grey tells
        // which frame it came from. Key frames may be ten frames apart, and the frames checked
        // later are not multiples of ten, so showing a key frame in place of the exact one would
        // be noticed.
        const std::string frames = "ffmpeg -v error -y -f lavfi -i color=c=black:s=64x48:r=5:d=10 "
                                   "-vf geq=lum=16+N*4:cb=128:cr=128 -c:v libx264 -g 10 -pix_fmt yuv420p "
            + (folder / "frames.mp4").string();
        ASSERT_EQ(std::system(frames.c_str()), 0);
        // The factor is 10^(-30/20) = 0.0316. At 8000 Hz the samples repeat every 200 and one of
        // them falls on the crest, so each half-second buffer peaks at the full -30 dB.
        const std::string tone = "ffmpeg -v error -y -f lavfi -i "
                                 "\"aevalsrc=0.0316227766*sin(2*PI*440*t)|0:s=8000:d=60\" -c:a pcm_f32le "
            + (folder / "tone.wav").string();
        ASSERT_EQ(std::system(tone.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }
    static std::shared_ptr<ZVKAsset> asset(const char* name)
    {
        return ZVKAsset::assetWithPath((folder / name).string());
    }

    static inline fs::path folder;
};

// Called on the worker thread and read from the test's, hence the mutex. With cancelOnFirst,
// cancel() runs while the mutex is held, which works as long as the new state is reported after
// this callback returns. The waveform generator reports from inside cancel(), so the same pattern
// there would lock the mutex twice.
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
    // Idle also stands for no state told yet.
    ZVKTimelineGeneratorState last()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? ZVKTimelineGeneratorStateIdle : states.back();
    }
};

TEST_F(TimelineFixtures, ThumbnailStripShowsTheFrameInTheMiddleOfEachSlot)
{
    ZVKTimelineThumbnailGenerator generator(
        asset("frames.mp4"), nullptr, { MediaTime::zero(), MediaTime::zero() }, MediaTime::make(1800, 600), { 64, 48 });
    // Ten seconds at a three-second interval give three full slots and a last one of a single
    // second, from 9 to 10, whose middle is 9.5 s.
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
    // 64 * 10 / 3 = 213.3, rounded up.
    EXPECT_EQ(strip.width(), 214);
    // Frames 7, 22, 37 and 47 (the frames showing at 1.5, 4.5, 7.5 and 9.5 s).
    const int frames[] = { 7, 22, 37, 47 };
    for (int slot = 0; slot < 4; ++slot) {
        // The last slot is a third of the others, and the strip ends with it.
        const int grey = qGreen(strip.pixel(slot < 3 ? 32 + 64 * slot : 203, 24));
        // Undoes the conversion from video range: frame 7 has luma 44, shown as grey 28 * 255 /
        // 219 = 33, and 33 * 219 / 255 / 4 = 7.1 rounds back to 7.
        EXPECT_EQ(std::lround(grey * 219.0 / 255.0 / 4.0), frames[slot]) << slot;
    }
}

TEST_F(TimelineFixtures, ThumbnailSizesAndFailures)
{
    const auto path = asset("frames.mp4");
    // Halved to meet the 4000 limit, with the 2:1 shape kept.
    const ZVKTimelineThumbnailGenerator huge(
        path, nullptr, { MediaTime::zero(), MediaTime::make(10, 1) }, MediaTime::make(10, 1), { 8000, 4000 });
    EXPECT_EQ(huge.snapshotSize().width, 4000);
    EXPECT_EQ(huge.snapshotSize().height, 2000);
    // Twenty slots of 300 would be 6000 wide, so everything shrinks by 2/3: slots to 200 and the
    // height from 100 to 66.67.
    const ZVKTimelineThumbnailGenerator wide(
        path, nullptr, { MediaTime::zero(), MediaTime::make(10, 1) }, MediaTime::make(1, 2), { 300, 100 });
    EXPECT_EQ(wide.timelineSnapshotSize().width, 4000);
    EXPECT_NEAR(wide.timelineSnapshotSize().height, 66.67, 0.01);
    EXPECT_EQ(wide.snapshotSize().width, 200);

    // 8 + 5 = 13 s runs past the ten-second end.
    ZVKTimelineThumbnailGenerator outside(
        path, nullptr, { MediaTime::make(8, 1), MediaTime::make(5, 1) }, MediaTime::make(1, 1), { 64, 48 });
    EXPECT_FALSE(outside.start());
    EXPECT_EQ(outside.state(), ZVKTimelineGeneratorStateFailed);

    // Cancelled from its first update, the worker stops there.
    ZVKTimelineThumbnailGenerator cancelled(
        path, nullptr, { MediaTime::zero(), MediaTime::make(10, 1) }, MediaTime::make(1, 5), { 16, 12 });
    auto probe = std::make_shared<ThumbnailProbe>();
    probe->cancelOnFirst = true;
    cancelled.setDelegate(probe);
    ASSERT_TRUE(cancelled.start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateIdle);
    EXPECT_FALSE(cancelled.running());
    // An interval of 0.2 s asks for 50 slots, so a single update shows that the worker stopped
    // early.
    EXPECT_EQ(probe->progress.size(), 1u);
}

// Counts updates by channel 0 alone, as each draw tells the delegate once per channel.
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

// The minute is 120 half-second buffers on 120 pixels, one pixel a bar. The generator then gathers
// 3 s of sound, six bars, per update: 19 updates inside the read loop and the closing one make 20.
TEST_F(TimelineFixtures, WaveformBarsFollowTheLevelInAboutTwentyUpdates)
{
    auto generator = ZVKTimelineWaveformGenerator::create(
        asset("tone.wav"), nullptr, { MediaTime::zero(), MediaTime::zero() }, { 120, 40 });
    ASSERT_TRUE(generator);
    ASSERT_EQ(generator->channelCount(), 2);
    EXPECT_TRUE(generator->waveformImageForChannelAtIndex(2).isNull());
    auto probe = std::make_shared<WaveformProbe>();
    generator->setDelegate(probe);
    ASSERT_TRUE(generator->start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    ASSERT_EQ(probe->leftProgress.size(), 20u);
    // The first update comes after 3 s of 60. The last is passed as a literal 1, so it can be
    // compared exactly.
    EXPECT_NEAR(probe->leftProgress[0], 0.05f, 1e-6);
    EXPECT_EQ(probe->leftProgress.back(), 1.0f);
    // It is no longer running by now; the refusal comes from m_hasRead.
    EXPECT_FALSE(generator->start());

    // -30 dB fills half the height; silence draws nothing.
    const QImage left = generator->waveformImageForChannelAtIndex(0);
    const QImage right = generator->waveformImageForChannelAtIndex(1);
    // Half of 40 is 20, so the bar covers rows 20 to 39. Rows 21 and 18 lie on either side of its
    // top and leave out the rows at the edge itself.
    for (int x : { 1, 60, 118 }) {
        EXPECT_EQ(qAlpha(left.pixel(x, 39)), 255) << x;
        EXPECT_EQ(qAlpha(left.pixel(x, 21)), 255) << x;
        EXPECT_EQ(qAlpha(left.pixel(x, 18)), 0) << x;
        EXPECT_EQ(qAlpha(right.pixel(x, 39)), 0) << x;
    }
}

TEST_F(TimelineFixtures, ShortWaveformRanges)
{
    const auto path = asset("tone.wav");
    // Starting at 10 s takes the seek in run(). 1.5 s make three buffers, too few for batching, so
    // each gives an update; the third is drawn after the loop with progress 1.
    auto everyBuffer = ZVKTimelineWaveformGenerator::create(
        path, nullptr, { MediaTime::make(10, 1), MediaTime::fromSeconds(1.5, 600) }, { 30, 10 });
    auto probe = std::make_shared<WaveformProbe>();
    everyBuffer->setDelegate(probe);
    ASSERT_TRUE(everyBuffer->start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    EXPECT_EQ(probe->leftProgress.size(), 3u);
    EXPECT_EQ(probe->leftProgress.back(), 1.0f);

    auto tooShort = ZVKTimelineWaveformGenerator::create(
        path, nullptr, { MediaTime::zero(), MediaTime::fromSeconds(0.5, 600) }, { 30, 10 });
    auto failed = std::make_shared<WaveformProbe>();
    tooShort->setDelegate(failed);
    // Half a second is under the one-second minimum. start() tells Failed on the calling thread,
    // so no wait is needed.
    EXPECT_FALSE(tooShort->start());
    EXPECT_EQ(failed->last(), ZVKTimelineGeneratorStateFailed);

    // Released while it runs: the worker stops with it.
    auto released
        = ZVKTimelineWaveformGenerator::create(path, nullptr, { MediaTime::zero(), MediaTime::zero() }, { 30, 10 });
    ASSERT_TRUE(released->start());
    // The destructor sets the cancel flag and joins, so reset() returns after the worker has
    // ended.
    released.reset();
    // frames.mp4 has no sound track, so there is no format to read in.
    EXPECT_FALSE(ZVKTimelineWaveformGenerator::create(asset("frames.mp4"), nullptr, {}, { 30, 10 }));
}

// Red (with the tone at -30 dB) for two seconds, then silent blue for two: cut, or dissolving
// over a second. Built as an edit is, by the composition builder, with the red clip's volume.
std::shared_ptr<ZVKOrbiskCompositionData> buildRedThenBlue(
    const fs::path& folder, std::int64_t transition, float redGain = 1.0f)
{
    const fs::path red = folder / "red.mov", blue = folder / "blue.mp4";
    const std::string makeRed = "ffmpeg -v error -y -f lavfi -i color=c=red:s=64x48:r=25:d=2 -f lavfi -i "
                                "\"aevalsrc=0.0316227766*sin(2*PI*440*t)|0.0316227766*sin(2*PI*440*t):s=48000:d=2\" "
                                "-c:v libx264 -pix_fmt yuv420p -c:a pcm_f32le "
        + red.string();
    const std::string makeBlue
        = "ffmpeg -v error -y -f lavfi -i color=c=blue:s=64x48:r=25:d=2 -c:v libx264 -pix_fmt yuv420p " + blue.string();
    // The clips do not depend on the transition or the gain, so a later call with the same folder
    // reuses them.
    if (!fs::exists(red) && (std::system(makeRed.c_str()) != 0 || std::system(makeBlue.c_str()) != 0))
        return nullptr;
    ZVKOrbiskCompositionBuilderParameters parameters;
    parameters.outputSize = { 64, 48 };
    parameters.customGainSupportEnabled = true;
    auto redClip = ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(red.string()));
    redClip->setCustomGain(redGain);
    // A one-second dissolve overlaps the clips, so the edit lasts 2 + 2 - 1 = 3 s; with no
    // transition it lasts 4.
    parameters.compositionItems
        = { redClip, std::make_shared<ZVKTransitionCompositionItem>(transition, MediaTime::make(1, 1)),
              ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(blue.string())) };
    std::promise<std::shared_ptr<ZVKOrbiskCompositionData>> made;
    ZVKOrbiskCompositionBuilder::compositionWithParameters(
        std::move(parameters), [&](auto data, ZVKErrorRef) { made.set_value(data); });
    auto future = made.get_future();
    // A build that does not answer in time becomes a null result, which the callers assert on,
    // instead of hanging the suite.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return nullptr;
    return future.get();
}

// The colour in the middle of each of a strip's slots.
std::vector<QRgb> slotColours(const QImage& strip, int count)
{
    // Slot centres are odd multiples of half a slot: 96 pixels and three slots give x = 16, 48 and
    // 80.
    std::vector<QRgb> colours;
    for (int slot = 0; slot < count; ++slot)
        colours.push_back(strip.pixel(strip.width() * (2 * slot + 1) / (2 * count), strip.height() / 2));
    return colours;
}

// Encoding shifts colours a little, so the bounds are loose; the shared limit of 60 keeps a colour
// from passing as both red and between.
bool isRed(QRgb c)
{
    return qRed(c) > 200 && qBlue(c) < 60;
}
bool isBlue(QRgb c)
{
    return qBlue(c) > 200 && qRed(c) < 60;
}
bool isBetween(QRgb c)
{
    return qRed(c) > 60 && qBlue(c) > 60;
}

// An edit is pictured as its video composition draws it, without being exported: the dissolve's
// middle shows both clips. Without the video composition the first track with a picture shows.
TEST_F(TimelineFixtures, ThumbnailsOfAnEditFollowItsVideoComposition)
{
    ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
    const auto data = buildRedThenBlue(folder, ZVKCompositionTransitionTypeDissolve);
    ASSERT_TRUE(data && data->videoComposition);
    ASSERT_EQ(data->composition->duration(), MediaTime::make(3, 1));
    const auto edit = CompositionAsset::create(*data->composition);
    // One colour check per one-second slot, pictured at 0.5, 1.5 and 2.5 s. Red runs from 0 to 2
    // and blue from 1 to 3, so 1.5 s is halfway through the dissolve; without the video
    // composition the first track still shows red there.
    struct Case {
        std::shared_ptr<const ZVKVideoComposition> videoComposition;
        std::vector<bool (*)(QRgb)> shown;
    };
    for (const Case& c :
        { Case { data->videoComposition, { isRed, isBetween, isBlue } }, Case { nullptr, { isRed, isRed, isBlue } } }) {
        SCOPED_TRACE(c.videoComposition ? "drawn by its video composition" : "as the asset draws it");
        ZVKTimelineThumbnailGenerator generator(
            edit, c.videoComposition, { MediaTime::zero(), MediaTime::zero() }, MediaTime::make(600, 600), { 32, 24 });
        auto probe = std::make_shared<ThumbnailProbe>();
        generator.setDelegate(probe);
        ASSERT_TRUE(generator.start());
        ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
        const auto colours = slotColours(generator.timelineSnapshot(), 3);
        for (std::size_t slot = 0; slot < 3; ++slot)
            EXPECT_TRUE(c.shown[slot](colours[slot])) << slot << " " << std::hex << colours[slot];
    }
}

// A movie recorded turned is pictured the way it is shown, as ffmpeg shows it.
TEST_F(TimelineFixtures, ThumbnailsAreUpright)
{
    const fs::path plain = folder / "halves.mp4", turned = folder / "halves-turned.mp4";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x48:r=5:d=1 -vf "
                           "drawbox=x=32:y=0:w=32:h=48:color=blue:t=fill -c:v libx264 -pix_fmt yuv444p "
                  + plain.string())
                              .c_str()),
        0);
    // Copying the stream leaves the coded pictures as they are; only the rotation is added to the
    // track.
    ASSERT_EQ(std::system(
                  ("ffmpeg -v error -y -i " + plain.string() + " -c copy -metadata:s:v:0 rotate=90 " + turned.string())
                      .c_str()),
        0);
    // ffmpeg's own picture, turned by the track's display matrix.
    const fs::path shown = folder / "halves-shown.bgra";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + turned.string() + " -frames:v 1 -f rawvideo -pix_fmt bgra "
                  + shown.string())
                              .c_str()),
        0);
    ASSERT_EQ(fs::file_size(shown), 48u * 64u * 4u) << "ffmpeg shows it 48 wide and 64 high";
    std::vector<unsigned char> expected(48 * 64 * 4);
    std::FILE* file = std::fopen(shown.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fread(expected.data(), 1, expected.size(), file), expected.size());
    std::fclose(file);

    ZVKTimelineThumbnailGenerator generator(asset("halves-turned.mp4"), nullptr,
        { MediaTime::zero(), MediaTime::make(1, 1) }, MediaTime::make(1, 1), { 48, 64 });
    auto probe = std::make_shared<ThumbnailProbe>();
    generator.setDelegate(probe);
    ASSERT_TRUE(generator.start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    const QImage strip = generator.timelineSnapshot();
    ASSERT_EQ(strip.size(), QSize(48, 64));
    // Turned a quarter, the red and blue halves lie one above the other. Both points have x = 24,
    // so a strip left unturned would show the same colour at both and miss one of them.
    for (const QPoint at : { QPoint(24, 8), QPoint(24, 56) }) {
        // Rows are 48 pixels of four bytes, blue first, so p[2] is red and p[0] blue. The
        // tolerance of 12 leaves room for differences between two colour conversions.
        const unsigned char* p = expected.data() + (at.y() * 48 + at.x()) * 4;
        const QRgb ours = strip.pixel(at);
        EXPECT_NEAR(qRed(ours), p[2], 12) << at.y();
        EXPECT_NEAR(qBlue(ours), p[0], 12) << at.y();
    }
}

// An edit is drawn as it sounds: each clip at the volume its audio mix gives it.
TEST_F(TimelineFixtures, WaveformsOfAnEditFollowItsAudioMix)
{
    // A gain of 0.1 is -20 dB, which takes the tone from -30 to -50. With no transition the clips
    // follow each other for 4 s.
    const auto data = buildRedThenBlue(folder, ZVKCompositionTransitionTypeNone, 0.1f);
    ASSERT_TRUE(data && data->audioMix);
    ASSERT_EQ(data->composition->duration(), MediaTime::make(4, 1));
    const auto edit = CompositionAsset::create(*data->composition);
    struct Case {
        std::shared_ptr<ZVKAudioMix> audioMix;
        int topOfBar; // -30 dB: half the height; a tenth of it (-50 dB): a sixth
    };
    // At a height of 60, -50 dB gives 60 * (1 - 50 / 60) = 10 rows, so the bar's top is row 50;
    // -30 dB gives 30 rows, with the top at row 30.
    for (const Case& c : { Case { nullptr, 30 }, Case { data->audioMix, 50 } }) {
        SCOPED_TRACE(c.topOfBar);
        auto generator = ZVKTimelineWaveformGenerator::create(
            edit, c.audioMix, { MediaTime::zero(), MediaTime::zero() }, { 40, 60 });
        ASSERT_TRUE(generator);
        ASSERT_EQ(generator->channelCount(), 2);
        auto probe = std::make_shared<WaveformProbe>();
        generator->setDelegate(probe);
        ASSERT_TRUE(generator->start());
        ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
        EXPECT_EQ(probe->leftProgress.back(), 1.0f);
        // Eight half-second bars share 40 pixels, five each: x = 2 is in the first, 17 in the
        // fourth, which is the red clip's last, and 30 in the blue clip.
        const QImage left = generator->waveformImageForChannelAtIndex(0);
        // The red clip's half has its bars; the silent blue one none.
        for (int x : { 2, 17 }) {
            EXPECT_EQ(qAlpha(left.pixel(x, c.topOfBar + 1)), 255) << x;
            EXPECT_EQ(qAlpha(left.pixel(x, c.topOfBar - 2)), 0) << x;
        }
        EXPECT_EQ(qAlpha(left.pixel(30, 59)), 0);
    }

    // From a second in: the red clip's last second, then the blue one's first.
    auto later = ZVKTimelineWaveformGenerator::create(
        edit, nullptr, { MediaTime::make(1, 1), MediaTime::make(2, 1) }, { 40, 60 });
    ASSERT_TRUE(later);
    auto probe = std::make_shared<WaveformProbe>();
    later->setDelegate(probe);
    ASSERT_TRUE(later->start());
    ASSERT_EQ_SOON(probe->last(), ZVKTimelineGeneratorStateFinished);
    // Two seconds make four bars of 10 pixels: x = 10 opens the second, still the red clip, and 30
    // the fourth, already the blue one.
    const QImage left = later->waveformImageForChannelAtIndex(0);
    EXPECT_EQ(qAlpha(left.pixel(10, 31)), 255);
    EXPECT_EQ(qAlpha(left.pixel(30, 59)), 0);
}

} // namespace
