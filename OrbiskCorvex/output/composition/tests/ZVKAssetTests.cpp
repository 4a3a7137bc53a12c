/*
 * Checks assets, their readers, the frame extractor and the track data against real media. The
 * fixture has ffmpeg write a clip whose pictures carry their own index, and indexOf() reads it
 * back, so a test can tell exactly which frame it was given. Rotated copies of the clip serve the
 * orientation test. The tests need an ffmpeg with libx264 on the path.
 */
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/output/composition/_ZVKTweakedMediaDurationCache.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreatorTrackData.h"
#include "platform/engine/FrameExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

namespace fs = std::filesystem;

namespace {

// Two seconds at 25 frames a second, each frame's grey level telling its index (4 per frame),
// key frames every 10 frames and B-frames between: made by the ffmpeg CLI once per run.
class MediaFixtures : public ::testing::Test {
protected:
    // Runs once before the fixture's first test; the files are shared by its tests, which only
    // read them or add others beside them.
    static void SetUpTestSuite()
    {
        // mkdtemp() writes the final name over the X's, so it needs a writable string, not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "zvkasset-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // 25 frames a second for 2 s are frames 0 to 49. Luma runs from 16 to 16 + 49 * 4 = 212,
        // under the video-range white of 235, so no two frames share a level.
        const std::string base = "ffmpeg -v error -y -f lavfi -i color=c=black:s=64x48:r=25:d=2 "
                                 "-vf geq=lum=16+N*4:cb=128:cr=128 -c:v libx264 -g 10 -bf 2 -pix_fmt yuv420p ";
        ASSERT_EQ(std::system((base + (folder / "frames.mp4").string()).c_str()), 0);
        // Only a stream copy keeps the rotation the muxer is asked for. The CLI's "rotate" turns
        // counter-clockwise: 270 is a phone held upright (a 90° track transform).
        for (const char* degrees : { "90", "180", "270" }) {
            const std::string turn = "ffmpeg -v error -y -i " + (folder / "frames.mp4").string()
                + " -c copy -metadata:s:v:0 rotate=" + degrees + " "
                + (folder / ("turned" + std::string(degrees) + ".mp4")).string();
            ASSERT_EQ(std::system(turn.c_str()), 0);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    // The index a frame's grey level stands for (video range: 16 + 4 * index).
    static int indexOf(const platform::PixelBufferRef& image)
    {
        // The middle of the 64x48 picture: row 24, column 32 at four bytes a pixel, second byte.
        // The picture is grey, so any colour channel would do.
        const double grey = image->baseAddress()[(24 * image->bytesPerRow()) + 32 * 4 + 1];
        // Undoes the stretch from video range to full range. Frame 25 has luma 116, which becomes
        // about 116 in full range; 116 * 219 / 255 / 4 is 24.9 and rounds to 25. The step of 4
        // leaves room for coding errors.
        return int(std::lround(grey * 219.0 / 255.0 / 4.0));
    }

    static inline fs::path folder;
};

// One extractor serves all the requests, so the cases also test moving between them; their order
// matters.
TEST_F(MediaFixtures, FramesAreFoundExactlyInAnyOrderAndOnlyTheReturnedOnesConverted)
{
    auto extractor = platform::FrameExtractor::open((folder / "frames.mp4").string());
    ASSERT_TRUE(extractor);
    struct Case {
        platform::MediaTime at;
        int frame;
    };
    // The second time is 1023/12800 s, one tick before frame 2 at 1024/12800. The third rounds to
    // 600/600 s, the start of frame 25. Times outside the clip are held to its first or last
    // frame.
    const Case cases[] = {
        { platform::MediaTime::make(1, 25), 1 },
        // Just before the next frame still shows this one.
        { platform::MediaTime::make(2 * 12800 / 25 - 1, 12800), 1 },
        { platform::MediaTime::fromSeconds(1.0 + 1e-6, 600), 25 },
        { platform::MediaTime::make(49, 25), 49 },
        // Back, far back, then far past the end and before the start.
        { platform::MediaTime::make(13, 25), 13 },
        { platform::MediaTime::zero(), 0 },
        { platform::MediaTime::make(5, 1), 49 },
        { platform::MediaTime::make(-1, 1), 0 },
        { platform::MediaTime::make(37, 25), 37 },
    };
    int requests = 0;
    for (const Case& c : cases) {
        const auto frame = extractor->frameAt(c.at);
        ASSERT_TRUE(frame) << c.at.seconds();
        ++requests;
        EXPECT_EQ(indexOf(frame->image), c.frame) << c.at.seconds();
        EXPECT_EQ(frame->time, platform::MediaTime::make(c.frame, 25)) << c.at.seconds();
    }
    // Reaching a frame between key frames means decoding others on the way; the count shows that
    // those were not converted. It is read before the invalid request below, which is not counted
    // in requests.
    EXPECT_EQ(extractor->convertedFrameCount(), requests);
    EXPECT_FALSE(extractor->frameAt(platform::MediaTime::invalid()));
    EXPECT_FALSE(platform::FrameExtractor::open((folder / "missing.mp4").string()));
}

TEST_F(MediaFixtures, AssetsKnowTheirTracksDurationAndOrientation)
{
    const auto asset = ZVKAsset::assetWithPath((folder / "frames.mp4").string());
    ASSERT_TRUE(asset->isPlayable());
    EXPECT_EQ(asset->duration(), platform::MediaTime::make(2, 1));
    const auto video = asset->tracksWithMediaType(ZVKMediaTypeVideo);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].naturalSize.width, 64);
    EXPECT_EQ(ZVKAsset::orientationOfTransform(video[0].preferredTransform), 4);
    EXPECT_TRUE(asset->tracksWithMediaType(ZVKMediaTypeAudio).empty());

    struct Turned {
        const char* file;
        std::int64_t orientation;
    };
    // The file names carry the value given to ffmpeg, not the track's angle: turned270 has a 90°
    // transform, hence 1, and turned90 a -90° one, hence 2.
    for (const Turned& t :
        { Turned { "turned270.mp4", 1 }, Turned { "turned90.mp4", 2 }, Turned { "turned180.mp4", 3 } }) {
        const auto turned = ZVKAsset::assetWithPath((folder / t.file).string());
        EXPECT_EQ(
            ZVKAsset::orientationOfTransform(turned->tracksWithMediaType(ZVKMediaTypeVideo)[0].preferredTransform),
            t.orientation)
            << t.file;
    }
    // A missing file still gives an asset object; only isPlayable() tells.
    EXPECT_FALSE(ZVKAsset::assetWithPath((folder / "missing.mp4").string())->isPlayable());
}

// Sound is read from where it is sent; a frame asked for again is the buffer given before, so
// that a viewer does not draw it again.
TEST_F(MediaFixtures, ReadersStartWhereSentAndGiveAFrameOnce)
{
    const fs::path tone = folder / "tone.m4a";
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac " + tone.string()).c_str()),
        0);
    auto sound = ZVKAsset::assetWithPath(tone.string())->newSoundReader(48000, 2);
    ASSERT_TRUE(sound);
    EXPECT_TRUE(sound->seekToTime(platform::MediaTime::make(1, 4)));
    std::vector<float> samples;
    std::int64_t frames = 0, total = 0;
    // The block is interleaved stereo, so it holds two floats for each frame; the last one may be
    // shorter than kBlockFrames.
    while (sound->renderNextBlock(samples, frames)) {
        ASSERT_LE(frames, ZVKAsset::SoundReader::kBlockFrames);
        ASSERT_EQ(samples.size(), std::size_t(frames) * 2);
        total += frames;
    }
    // The loop ends alike at the end of the sound and on an error, so the two are told apart here.
    EXPECT_FALSE(sound->failed());
    // 36000 frames are expected; the tolerance of 2048 is about 43 ms.
    EXPECT_NEAR(double(total), 0.75 * 48000, 2048) << "from a quarter second on";
    EXPECT_EQ(ZVKAsset::assetWithPath((folder / "frames.mp4").string())->newSoundReader(48000, 2), nullptr);

    auto pictures = ZVKAsset::assetWithPath((folder / "frames.mp4").string())->newPictureReader();
    ASSERT_TRUE(pictures);
    platform::MediaTime shown;
    const auto first = pictures->frameAt(platform::MediaTime::fromSeconds(0.01, 600), &shown);
    ASSERT_TRUE(first);
    EXPECT_EQ(shown, platform::MediaTime::zero());
    // Frame 0 shows from 0 to 0.04 s, so 0.01 and 0.03 share it while 0.05 falls in frame 1.
    // Holding first keeps its buffer alive, so an equal address really means the same buffer.
    EXPECT_EQ(pictures->frameAt(platform::MediaTime::fromSeconds(0.03, 600), &shown).get(), first.get());
    const auto next = pictures->frameAt(platform::MediaTime::fromSeconds(0.05, 600), &shown);
    ASSERT_TRUE(next);
    EXPECT_NE(next.get(), first.get());
    EXPECT_EQ(shown, platform::MediaTime::make(1, 25));
    EXPECT_EQ(indexOf(next), 1);
}

TEST_F(MediaFixtures, TrackDataFindsItsFrameExactDurationOnce)
{
    EXPECT_EQ(_ZVKVideoCompositionCreatorTrackData::create(
                  ZVKAsset::assetWithPath((folder / "missing.mp4").string()), "gone"),
        nullptr);
    const auto asset = ZVKAsset::assetWithPath((folder / "frames.mp4").string());
    const auto data = _ZVKVideoCompositionCreatorTrackData::create(asset, "clip");
    ASSERT_TRUE(data);
    ASSERT_EQ(data->timeRanges().size(), 1u);
    // Value and timescale are checked apart because an equal time such as 2/1 would pass a plain
    // comparison.
    EXPECT_EQ(data->timeRanges()[0]->duration().value, 1200);
    EXPECT_EQ(data->timeRanges()[0]->duration().timescale, 600);
    EXPECT_EQ(data->customGain(), 1.0f);

    // From the first frame to the frame showing at the end: 49 frames.
    const std::size_t cached = _ZVKTweakedMediaDurationCache::shared().itemsCount();
    EXPECT_EQ(data->tweakMediaDuration(), platform::MediaTime::make(49, 25));
    // The cache is shared by the whole process, so the count is compared with the one taken just
    // before. The step of one relies on no earlier test having asked for this file's duration.
    EXPECT_EQ(_ZVKTweakedMediaDurationCache::shared().itemsCount(), cached + 1);
    // Another identifier on the same asset finds the cached duration: no entry is added.
    const auto again = _ZVKVideoCompositionCreatorTrackData::create(asset, "same file");
    EXPECT_EQ(again->tweakMediaDuration(), platform::MediaTime::make(49, 25));
    EXPECT_EQ(_ZVKTweakedMediaDurationCache::shared().itemsCount(), cached + 1);

    // Both are 1 s to 3 s, one given in seconds and the other in 25ths: ranges are equal by value,
    // whatever their timescale.
    const auto at600 = _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(1, 2);
    const auto at25 = _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartCMTime(
        platform::MediaTime::make(25, 25), platform::MediaTime::make(50, 25));
    EXPECT_TRUE(at600->isEqualToRange(at25.get()));
    EXPECT_FALSE(at600->isEqualToRange(nullptr));
}

TEST(AssetOrientation, ComesFromTheTransformsAngle)
{
    struct Case {
        double degrees;
        std::int64_t orientation;
    };
    // 89.6 is near enough to 90 to count as it, while 45 fits no quarter turn and falls back to 4.
    // The sign counts: 180 gives 3 but -180 gives 4, though the two matrices differ only in a sine
    // that is nearly zero.
    for (const Case& c : { Case { 90, 1 }, Case { -90, 2 }, Case { 180, 3 }, Case { 0, 4 }, Case { 89.6, 1 },
             Case { -180, 4 }, Case { 45, 4 } }) {
        const auto transform = platform::AffineTransform::rotation(c.degrees * std::numbers::pi / 180.0);
        EXPECT_EQ(ZVKAsset::orientationOfTransform(transform), c.orientation) << c.degrees;
    }
}

} // namespace
