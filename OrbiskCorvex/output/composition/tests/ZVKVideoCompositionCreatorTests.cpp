/*
 * Runs the video composition creator on small media files and checks the composition, layer
 * instructions, watermark track and audio mix it hands back. The fixture makes its media once with
 * ffmpeg and QImage, in a temporary folder that the tests share through a static path. A test
 * fills in parameters, takes its sources from clip() and passes them to create(), which turns the
 * creator's callback into a return value. The tests therefore rely on the callback having run
 * before the call returns, and on ffmpeg and ffprobe being installed.
 */
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreator.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

using platform::MediaTime;

// Standard error is merged into the output, so a failing command's message shows up in the
// assertion that prints the result. The exit status is dropped, and a pipe that cannot be opened
// gives an empty string.
std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// Five-second clips with and without sound, a two-second movie watermark, thirty seconds of
// music and a picture watermark, made once per run.
class CompositionCreator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the Xs, so the pattern has to be a modifiable string
        // and the folder is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "zvkcreator-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // The source ends in "d=" so that a command can append its length in seconds directly, as
        // in "d=5".
        const std::string video = "ffmpeg -v error -y -f lavfi -i testsrc=s=64x48:r=25:d=";
        const std::string encode = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
        ASSERT_EQ(std::system((video + "5" + encode + (folder / "silent.mp4").string()).c_str()), 0);
        // The sine tone is a second input, and -shortest ends the file with the shorter of the two
        // streams.
        ASSERT_EQ(std::system((video + "5 -f lavfi -i sine=d=5" + encode + "-c:a aac -shortest "
                      + (folder / "sound.mp4").string())
                                  .c_str()),
            0);
        ASSERT_EQ(std::system((video + "2" + encode + (folder / "mark.mp4").string()).c_str()), 0);
        ASSERT_EQ(
            std::system(("ffmpeg -v error -y -f lavfi -i sine=d=30 " + (folder / "music.wav").string()).c_str()), 0);
        // The left 20 columns are opaque red and the rest stays transparent, which gives the
        // watermark both extremes of alpha.
        QImage logo(40, 20, QImage::Format_ARGB32);
        logo.fill(Qt::transparent);
        for (int x = 0; x < 20; ++x)
            for (int y = 0; y < 20; ++y)
                logo.setPixel(x, y, qRgba(255, 0, 0, 255));
        // The upper-case extension makes the watermark test cover file names that are not in lower
        // case.
        ASSERT_TRUE(logo.save(QString::fromStdString((folder / "LOGO.PNG").string())));
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }

    static std::shared_ptr<_ZVKVideoCompositionCreatorVideoData> clip(const char* name)
    {
        return _ZVKVideoCompositionCreatorVideoData::create(
            ZVKAsset::assetWithPath((folder / name).string()), name, nullptr, {}, 1.0f);
    }
    // The lambda writes to locals by reference, so it must not be called after this function
    // returns. The call count catches a creator that answers late, twice or not at all.
    static std::shared_ptr<_ZVKVideoCompositionCreatorResults> create(
        const _ZVKVideoCompositionCreatorParameters& parameters, ZVKErrorRef* error = nullptr)
    {
        std::shared_ptr<_ZVKVideoCompositionCreatorResults> made;
        int calls = 0;
        _ZVKVideoCompositionCreator::createCompositionWithParameters(parameters, [&](auto results, ZVKErrorRef e) {
            made = results;
            if (error)
                *error = e;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return made;
    }

    static inline fs::path folder;
};

// The dissolve is given no length here; the expected times rest on an overlap of one second.
TEST_F(CompositionCreator, ClipsAlternateAndOverlapAtTransitions)
{
    _ZVKVideoCompositionCreatorParameters parameters;
    parameters.outputSize = { 64, 48 };
    parameters.videoTracksData = { clip("silent.mp4"), clip("silent.mp4"), clip("silent.mp4") };
    _ZVKVideoCompositionCreatorTransition dissolve;
    dissolve.type = 1;
    dissolve.overlapsClip = true;
    parameters.videoTracksData[1]->startTransition = dissolve;
    const auto results = create(parameters);
    ASSERT_TRUE(results);
    // 5 + 5 - 1 + 5 seconds; no clip has sound, so no audio tracks.
    EXPECT_EQ(results->composition->duration(), MediaTime::make(14, 1));
    EXPECT_TRUE(results->composition->tracksWithMediaType(ZVKMediaTypeAudio).empty());
    const auto& layers = results->videoComposition->instructions.at(0).layerInstructions;
    ASSERT_EQ(layers.size(), 3u);
    // Overlapping clips need separate tracks. The third clip starts at 9 s, after the first has
    // ended at 5 s, so it can go back to the first track.
    EXPECT_EQ(layers[0].trackID, layers[2].trackID);
    EXPECT_NE(layers[0].trackID, layers[1].trackID);
    // The second clip starts one second before the first one ends: 5 - 1 = 4.
    EXPECT_EQ(layers[1].timeRange.start, MediaTime::make(4, 1));
    EXPECT_EQ(layers[0].orientation, 4);
    // 20/600 of a second is 1/30 s, so thirty frames a second.
    EXPECT_EQ(results->videoComposition->frameDuration, MediaTime::make(20, 600));

    // Parameters without clips must give no results and an error, still through a single callback.
    ZVKErrorRef error;
    EXPECT_FALSE(create({}, &error));
    EXPECT_EQ(error->localizedDescription(), "No items to create composition");
}

TEST_F(CompositionCreator, WatermarksLoopOverTheWholeComposition)
{
    for (const char* file : { "mark.mp4", "LOGO.PNG" }) {
        _ZVKVideoCompositionCreatorParameters parameters;
        parameters.videoTracksData = { clip("sound.mp4") };
        parameters.watermark = std::make_shared<ZVKOrbiskCompositionWatermark>(
            (folder / file).string(), platform::AffineTransform::scale(0.25, 0.25));
        const auto results = create(parameters);
        ASSERT_TRUE(results) << file;
        const auto* track = results->composition->trackWithTrackID(parameters.watermark->trackID());
        ASSERT_TRUE(track) << file;
        // Whole pieces of the watermark's length from 0, the last one cut at the end.
        const MediaTime piece = track->segments.at(0).asset->duration();
        // The two-second movie needs ceil(5 / 2) = 3 pieces, starting at 0, 2 and 4 s, with the
        // last cut to one second.
        ASSERT_EQ(track->segments.size(), std::size_t(std::ceil(5.0 / piece.seconds()))) << file;
        for (std::size_t i = 0; i < track->segments.size(); ++i)
            EXPECT_NEAR(track->segments[i].targetRange.start.seconds(), double(i) * piece.seconds(), 1e-6) << file;
        EXPECT_EQ(track->end(), MediaTime::make(5, 1)) << file;
        // A fixed count for the movie checks the result without leaning on the length the track
        // itself reports.
        if (std::string(file) == "mark.mp4") {
            EXPECT_EQ(track->segments.size(), 3u);
        }
        if (std::string(file) == "LOGO.PNG") {
            // A 31-frame alpha-layer movie: colour above, white coverage below.
            const std::string movie = track->segments[0].asset->path();
            EXPECT_NE(movie.find(".rgba.mp4"), std::string::npos);
            const std::string count = run("ffprobe -v error -show_entries stream=nb_frames,height "
                                          "-of default=noprint_wrappers=1 "
                + movie);
            EXPECT_NE(count.find("nb_frames=31"), std::string::npos) << count;
            EXPECT_NE(count.find("height=20"), std::string::npos) << count;
        }
    }
    // A sound file cannot serve as a watermark, and the whole creation is refused rather than the
    // watermark dropped.
    _ZVKVideoCompositionCreatorParameters wrong;
    wrong.videoTracksData = { clip("sound.mp4") };
    wrong.watermark = std::make_shared<ZVKOrbiskCompositionWatermark>(
        (folder / "music.wav").string(), platform::AffineTransform::identity());
    ZVKErrorRef error;
    EXPECT_FALSE(create(wrong, &error));
    EXPECT_EQ(error->localizedDescription(), "Invalid watermark extension");
}

TEST_F(CompositionCreator, MusicIsCutAtTheEndAndEveryClipHasItsOwnGain)
{
    _ZVKVideoCompositionCreatorParameters parameters;
    parameters.customGainSupportEnabled = true;
    // 14 clips of 5 s: 70 s.
    for (int i = 0; i < 14; ++i)
        parameters.videoTracksData.push_back(clip(i % 2 ? "sound.mp4" : "silent.mp4"));
    // Four items of 30 s cover 120 s, more than the 70 s of video, so the fourth would start at 90
    // s and has no place.
    for (int i = 0; i < 4; ++i)
        parameters.audioTracksData.push_back(_ZVKVideoCompositionCreatorTrackData::create(
            ZVKAsset::assetWithPath((folder / "music.wav").string()), "music" + std::to_string(i)));
    const auto results = create(parameters);
    ASSERT_TRUE(results);
    EXPECT_EQ(results->composition->duration(), MediaTime::make(70, 1));
    ASSERT_TRUE(results->gainController);
    // The empty first audio track, one per clip, one per music item that fits.
    const auto audio = results->composition->tracksWithMediaType(ZVKMediaTypeAudio);
    // The seven silent clips count here too: a clip gets its audio track whether or not it has
    // sound.
    ASSERT_EQ(audio.size(), 1u + 14u + 3u);
    // Two whole items fill 0 to 60 s, which leaves 70 - 60 = 10 s for the third.
    EXPECT_EQ(audio.back()->segments.at(0).targetRange.duration, MediaTime::make(10, 1));
    EXPECT_EQ(audio.back()->segments.at(0).targetRange.start, MediaTime::make(60, 1));
    // Every clip and every music item that fits answers its own gain.
    EXPECT_EQ(results->audioMix->inputParameters.size(), 14u + 3u);
}

} // namespace
