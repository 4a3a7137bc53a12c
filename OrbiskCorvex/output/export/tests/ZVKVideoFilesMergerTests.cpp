/*
 * Runs ZVKVideoFilesMerger on small movies that ffmpeg generates in a temporary directory made
 * afresh for each test. One test merges three one-second clips, the middle one without sound, and
 * then measures the streams, length and silent stretch of the result with ffprobe and ffmpeg. The
 * other checks that absent or unreadable input starts nothing and leaves an earlier output file as
 * it was. Both need the ffmpeg command line tool, since the clips are made through the shell.
 */
#include "OrbiskCorvex/output/export/ZVKVideoFilesMerger.h"
#include "OrbiskCorvex/output/export/tests/ZVKExportTestSupport.h"
#include "testing/WaitChecks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class VideoFilesMerger : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so it needs this writable string; root is
        // set only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "zvkmerge-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // One second of pictures, with a 440 Hz tone or without sound; fragmented as the recorder
    // writes its clips (fragments cut between key frames too), or with one index in front.
    std::string movie(const std::string& name, bool withSound, bool fragmented = false)
    {
        const fs::path path = root / name;
        std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=s=64x48:r=25:d=1 ";
        if (withSound)
            command += "-f lavfi -i sine=frequency=440:sample_rate=44100:d=1 -c:a aac ";
        // The fragment duration is in microseconds: 0.3 s, so a one-second clip spans several
        // fragments.
        if (fragmented)
            command += "-frag_duration 300000 -movflags +empty_moov+delay_moov+default_base_moof ";
        else
            command += "-movflags +faststart ";
        command += "-c:v libx264 -pix_fmt yuv420p -shortest " + path.string();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns a string. A failed command therefore lets the test run on.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path.string();
    }

    fs::path root;
};

TEST_F(VideoFilesMerger, JoinsMoviesWithSilenceWhereOneHasNoSound)
{
    const std::vector<std::string> inputs { movie("a.mp4", true, true), movie("b.mp4", false),
        movie("c.mp4", true, true) };
    const fs::path output = root / "out.mp4";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // merger is created.
    std::ofstream(output) << "earlier";
    auto merger = ZVKVideoFilesMerger::create(inputs, output.string(), { 64, 48, 200000, 25 }, { 44100, 1, 96000 });
    ASSERT_TRUE(merger);
    // The earlier file stays until the merge is complete.
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(merger->progress(), 0.0f);
    ASSERT_TRUE(merger->start());
    ASSERT_TRUE_WITHIN(merger->state() != ZVKVideoFilesMergerStateMerging, 60000);
    // The wait ends on any state but merging, failure included, so success is checked separately
    // and the error text shown.
    ASSERT_EQ(merger->state(), ZVKVideoFilesMergerStateCompleted)
        << merger->error()->localizedDescription().value_or("");
    EXPECT_FLOAT_EQ(merger->progress(), 1.0f);
    EXPECT_FALSE(merger->start());
    // The exact listing also proves that the merge leaves no temporary file beside the output.
    EXPECT_EQ(exporttest::namesIn(root), (std::vector<std::string> { "a.mp4", "b.mp4", "c.mp4", "out.mp4" }));

    const std::string streams
        = exporttest::run("ffprobe -v error -show_entries stream=codec_name -show_entries format=duration "
                          "-of default=noprint_wrappers=1 "
            + output.string());
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    std::smatch duration;
    ASSERT_TRUE(std::regex_search(streams, duration, std::regex("duration=([0-9.]+)"))) << streams;
    // Three clips of 1 s make 3 s; the tolerance leaves room for audio frames that don't end
    // exactly with the pictures.
    EXPECT_NEAR(std::stod(duration[1]), 3.0, 0.1);

    // The middle second is silent, the others are not.
    const std::string silences
        = exporttest::run("ffmpeg -v info -i " + output.string() + " -af silencedetect=n=-50dB:d=0.3 -f null -");
    std::smatch start, end;
    ASSERT_TRUE(std::regex_search(silences, start, std::regex("silence_start: ([0-9.]+)"))) << silences;
    ASSERT_TRUE(std::regex_search(silences, end, std::regex("silence_end: ([0-9.]+)"))) << silences;
    // Each search finds the first match only, so a silence in the first clip would fail here.
    EXPECT_NEAR(std::stod(start[1]), 1.0, 0.1);
    EXPECT_NEAR(std::stod(end[1]), 2.0, 0.1);
}

TEST_F(VideoFilesMerger, NothingToReadStartsNothing)
{
    // Empty inputs or an empty output path are refused by create; an unreadable movie is refused
    // only by start.
    EXPECT_FALSE(ZVKVideoFilesMerger::create({}, (root / "out.mp4").string(), { 64, 48 }, {}));
    EXPECT_FALSE(ZVKVideoFilesMerger::create({ movie("a.mp4", true) }, "", { 64, 48 }, {}));
    std::ofstream(root / "broken.mp4") << "not a movie";
    std::ofstream(root / "out.mp4") << "earlier";
    auto merger
        = ZVKVideoFilesMerger::create({ (root / "broken.mp4").string() }, (root / "out.mp4").string(), { 64, 48 }, {});
    EXPECT_FALSE(merger->start());
    EXPECT_EQ(merger->state(), ZVKVideoFilesMergerStateIdle);
    merger->cancel();
    EXPECT_EQ(merger->state(), ZVKVideoFilesMergerStateIdle);
    std::ifstream in(root / "out.mp4");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "earlier");
}

} // namespace
