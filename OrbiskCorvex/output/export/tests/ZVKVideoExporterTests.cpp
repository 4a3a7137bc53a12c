/*
 * Exports short compositions to real movie files and compares decoded frames, durations, streams
 * and sound with references worked out from the source movies. The fixture makes the sources once
 * for the suite and gives each test an empty folder of its own for output. A test builds a
 * composition, creates an exporter, and lets start or exportAll gather what the callbacks deliver
 * in a shared Result, which is read once done is set. Expected frames are picked by time: the
 * sources run at 25 frames a second and the exports at 30. The file move has a separate test
 * without the fixture.
 */
#include "OrbiskCorvex/output/export/ZVKVideoExporter.h"
#include "OrbiskCorvex/output/export/_ZVKFileMove.h"
#include "OrbiskCorvex/output/export/tests/ZVKExportTestSupport.h"
#include "testing/ToneLevel.h"
#include "testing/WaitChecks.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>

#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::MediaTime;
using namespace exporttest;
using testing_support::toneLevel;

namespace {

// Both divide by 8, so the quarters and eighths used below fall on whole pixels. The silent
// movie's source string spells the same size out and has to change along with these.
constexpr int kWidth = 320, kHeight = 192;

class VideoExporter : public ::testing::Test {
protected:
    // Encoding the sources takes time, so they are made once and the tests only read or copy them.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X characters in place, hence the writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "zvkexport-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        sources = pattern;
        // The first movie brightens by 2 a frame in neutral grey, while the second darkens from
        // 220 and is tinted. A wrong clip, a wrong frame or swapped colour planes therefore
        // changes the picture measurably.
        makeMovie((sources / "a.mp4").string(), rampSource(kWidth, kHeight, 5, "N*2", 128, 128), 5, true);
        makeMovie((sources / "b.mp4").string(), rampSource(kWidth, kHeight, 5, "220-N*2", 80, 170), 5, true);
        makeMovie((sources / "silent.mp4").string(), "testsrc=s=320x192:r=25:d=1", 1, false);
        QImage mark(kWidth / 4, kHeight / 4, QImage::Format_ARGB32);
        mark.fill(QColor(0, 255, 0));
        ASSERT_TRUE(mark.save(QString::fromStdString((sources / "mark.png").string())));
    }
    static void TearDownTestSuite() { fs::remove_all(sources); }
    void SetUp() override
    {
        // A fresh folder for each test lets it list the folder and expect exactly the files it
        // made, which is how leftovers are found.
        std::string pattern = (fs::temp_directory_path() / "zvkexport-out-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // Filled by the exporter's callbacks. The lock guards progress alone; the other fields are
    // written before done is set, so they may be read without it once done is true.
    struct Result {
        std::atomic<bool> done { false };
        bool success = false;
        ZVKErrorRef error;
        QImage snapshot;
        std::vector<float> progress;
        std::mutex lock;
    };
    static std::shared_ptr<Result> start(ZVKVideoExporter& exporter, std::function<void(float)> onProgress = nullptr)
    {
        // Shared with both callbacks, so it lives as long as either of them is held, even if the
        // test has already let go of it.
        auto result = std::make_shared<Result>();
        exporter.startVideoCreationWithProgress(
            [result, onProgress](float value) {
                {
                    std::lock_guard guard(result->lock);
                    result->progress.push_back(value);
                }
                if (onProgress)
                    onProgress(value);
            },
            [result](bool success, ZVKErrorRef error, QImage snapshot) {
                result->success = success;
                result->error = std::move(error);
                result->snapshot = std::move(snapshot);
                // Has to come last: a waiting test reads success, error and snapshot as soon as it
                // sees this.
                result->done = true;
            });
        return result;
    }
    static std::shared_ptr<Result> exportAll(ZVKVideoExporter& exporter)
    {
        auto result = start(exporter);
        // qWaitFor keeps the Qt event loop turning for up to 120 s, so callbacks delivered through
        // that loop can arrive; a plain blocking wait would hold them back.
        EXPECT_TRUE(QTest::qWaitFor([&] { return result->done.load(); }, 120000));
        return result;
    }
    static std::string text(const fs::path& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Two clips joined by a one-second transition, the first 4.25 s long so that 3.5 s (on the
    // frame grid) is a quarter into it; optionally under a quarter-size picture watermark.
    static std::shared_ptr<ZVKOrbiskCompositionData> twoClips(std::int64_t transition, bool watermarked)
    {
        ZVKOrbiskCompositionBuilderParameters parameters;
        parameters.outputSize = { double(kWidth), double(kHeight) };
        // The transition overlaps the clips: it runs from 3.25 s to 4.25 s, and the whole lasts
        // 4.25 + 3 - 1 = 6.25 s. At output time t the second clip is at t - 3.25 s.
        parameters.compositionItems = { clip((sources / "a.mp4").string(), 4.25),
            std::make_shared<ZVKTransitionCompositionItem>(transition, MediaTime::make(1, 1)),
            clip((sources / "b.mp4").string(), 3) };
        if (watermarked)
            parameters.watermark = std::make_shared<ZVKOrbiskCompositionWatermark>(
                (sources / "mark.png").string(), platform::AffineTransform { 0.25, 0, 0, 0.25, 0, 0 }, 1.0, 0);
        return build(parameters);
    }

    static inline fs::path sources;
    fs::path root;
};

// The frame size equals that of the two long sources, so exported and source frames compare byte
// for byte without scaling.
const platform::Mp4Writer::VideoSettings kVideo { kWidth, kHeight, 2000000, 30 };
const platform::Mp4Writer::AudioSettings kAudio { 44100, 1, 96000 };

TEST_F(VideoExporter, SnapshotTimesInsideTheCompositionAreKeptOnItsTimeScale)
{
    auto composition = std::make_shared<ZVKMutableComposition>();
    auto& track = composition->addMutableTrackWithMediaType(ZVKMediaTypeVideo);
    // An empty range is enough to give the composition a length, here 10 s on a scale of 600,
    // without any media.
    composition->insertEmptyTimeRange(track, { MediaTime::zero(), MediaTime::make(6000, 600) });
    EXPECT_FALSE(ZVKVideoExporter::create(nullptr, nullptr, nullptr, (root / "o.mp4").string(), kVideo, kAudio));
    EXPECT_FALSE(ZVKVideoExporter::create(composition, nullptr, nullptr, "", kVideo, kAudio));
    auto exporter = ZVKVideoExporter::create(composition, nullptr, nullptr, (root / "o.mp4").string(), kVideo, kAudio);
    ASSERT_TRUE(exporter);
    EXPECT_FALSE(exporter->snapshotCMTime().isValid());
    struct Case {
        MediaTime given;
        std::int64_t value;
        std::int32_t timescale; // 0: stored as invalid
    };
    // Valid times are rounded to the nearest 1/600 s: 1/1001 s is 0.6 of a unit and becomes 1. The
    // range is half open, so 0 is kept, while 10 s, the composition's very end, is stored as
    // invalid.
    const Case cases[] = {
        { MediaTime::make(2, 1), 1200, 600 },
        { MediaTime::make(1, 3), 200, 600 },
        { MediaTime::make(1, 1001), 1, 600 },
        { MediaTime::zero(), 0, 600 },
        { MediaTime::make(10, 1), 0, 0 },
        { MediaTime::make(11, 1), 0, 0 },
        { MediaTime::make(-1, 1), 0, 0 },
        { MediaTime::invalid(), 0, 0 },
    };
    for (const Case& c : cases) {
        exporter->setSnapshotCMTime(c.given);
        const MediaTime stored = exporter->snapshotCMTime();
        if (c.timescale == 0) {
            EXPECT_FALSE(stored.isValid()) << c.given.seconds();
            continue;
        }
        EXPECT_EQ(stored.value, c.value) << c.given.seconds();
        EXPECT_EQ(stored.timescale, c.timescale) << c.given.seconds();
    }
}

TEST_F(VideoExporter, DissolveAndWatermarkMatchTheCpuReference)
{
    const auto data = twoClips(1, true);
    ASSERT_TRUE(data);
    const fs::path output = root / "movie.mp4";
    auto exporter = ZVKVideoExporter::newWithOrbiskCompositionData(*data, output.string(), kVideo, kAudio);
    ASSERT_TRUE(exporter);
    // Lies before the transition and well inside the movie, so a snapshot has to be delivered.
    exporter->setSnapshotCMTime(MediaTime::make(2, 1));
    const auto result = exportAll(*exporter);
    ASSERT_TRUE(result->success) << (result->error ? result->error->localizedDescription().value_or("") : "");
    EXPECT_EQ(exporter->restoredFramesCount(), 0u);
    EXPECT_EQ(result->snapshot.size(), QSize(kWidth, kHeight));
    EXPECT_EQ(exporter->snapshotImage().size(), QSize(kWidth, kHeight));
    // The finished movie is the only entry, so whatever was written beside it during the export is
    // gone.
    EXPECT_EQ(exporttest::namesIn(root), std::vector<std::string> { "movie.mp4" });
    {
        std::lock_guard guard(result->lock);
        ASSERT_FALSE(result->progress.empty());
        // Progress must not step back, and its last value must be close to 1.
        EXPECT_TRUE(std::is_sorted(result->progress.begin(), result->progress.end()));
        EXPECT_GT(result->progress.back(), 0.99f);
    }
    // 4.25 s + 3 s joined over 1 s, with the clips' sound.
    EXPECT_NEAR(probeDuration(output.string()), 6.25, 1.0 / 30 + 0.03);
    EXPECT_NE(
        run("ffprobe -v error -show_entries stream=codec_name " + output.string()).find("aac"), std::string::npos);

    // A quarter into the dissolve the incoming clip shows at a quarter over the outgoing one, with
    // the watermark's quarter-size rectangle in the middle. The sources at their own frames there:
    // the first clip's frame showing at 3.5 s (3.48 s) and the second's at 0.25 s (0.24 s).
    const RgbFrame outgoing = frameOf((sources / "a.mp4").string(), 3.48, kWidth, kHeight);
    const RgbFrame incoming = frameOf((sources / "b.mp4").string(), 0.24, kWidth, kHeight);
    ASSERT_FALSE(outgoing.bytes.empty());
    ASSERT_FALSE(incoming.bytes.empty());
    // The reference is blended on decoded RGB bytes: an incoming 200 over an outgoing 100 gives
    // 0.25 * 200 + 0.75 * 100 = 125.
    RgbFrame reference = outgoing;
    for (std::size_t i = 0; i < reference.bytes.size(); ++i)
        reference.bytes[i] = std::uint8_t(std::lround(0.25 * incoming.bytes[i] + 0.75 * outgoing.bytes[i]));
    // The mark covers 80 by 48 pixels from (120, 72), which centres it on (160, 96). It is drawn
    // after the blend because it lies over both clips and does not fade with them.
    const int markX = kWidth * 3 / 8, markY = kHeight * 3 / 8;
    for (int y = markY; y < markY + kHeight / 4; ++y)
        for (int x = markX; x < markX + kWidth / 4; ++x) {
            std::uint8_t* p = reference.bytes.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 3;
            p[0] = 0, p[1] = 255, p[2] = 0;
        }
    // 3.5 s is output frame 105 exactly, so no neighbouring frame can be picked. 35 dB allows a
    // root mean square error of about 4.5 levels out of 255, which leaves room for the encoding
    // losses.
    const RgbFrame exported = frameOf(output.string(), 3.5, kWidth, kHeight);
    EXPECT_GE(psnr(exported, reference), 35.0);
    // Before the transition the first clip alone lies under the watermark (1.1 s shows its frame
    // of 1.08 s).
    RgbFrame alone = frameOf((sources / "a.mp4").string(), 1.08, kWidth, kHeight);
    for (int y = markY; y < markY + kHeight / 4; ++y)
        for (int x = markX; x < markX + kWidth / 4; ++x) {
            std::uint8_t* p = alone.bytes.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 3;
            p[0] = 0, p[1] = 255, p[2] = 0;
        }
    EXPECT_GE(psnr(frameOf(output.string(), 1.1, kWidth, kHeight), alone), 35.0);
    // The same frame without the blend is far off: the check sees the dissolve.
    RgbFrame cut = reference;
    // Bytes of 0 and 255 belong to the pure green mark and stay. The others fall back to the
    // outgoing clip, so the two pictures differ only where the blend shows.
    for (std::size_t i = 0; i < cut.bytes.size(); ++i)
        if (cut.bytes[i] != 0 && cut.bytes[i] != 255)
            cut.bytes[i] = outgoing.bytes[i];
    EXPECT_LT(psnr(exported, cut), 30.0);
}

// The transition is again checked at 3.5 s, a quarter of the way in, where the seam between the
// clips stands at three quarters of the width.
TEST_F(VideoExporter, PushLeftMatchesTheCpuReference)
{
    const auto data = twoClips(9, false);
    ASSERT_TRUE(data);
    const fs::path output = root / "movie.mp4";
    auto exporter = ZVKVideoExporter::newWithOrbiskCompositionData(*data, output.string(), kVideo, kAudio);
    const auto result = exportAll(*exporter);
    ASSERT_TRUE(result->success);
    EXPECT_EQ(exporter->restoredFramesCount(), 0u);
    // A quarter in, the outgoing clip has moved a quarter out to the left and the incoming one
    // fills the rest from the right.
    const RgbFrame outgoing = frameOf((sources / "a.mp4").string(), 3.48, kWidth, kHeight);
    const RgbFrame incoming = frameOf((sources / "b.mp4").string(), 0.24, kWidth, kHeight);
    RgbFrame reference = outgoing;
    const int edge = kWidth * 3 / 4;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const RgbFrame& from = x < edge ? outgoing : incoming;
            // With the edge at 240, output columns 0 to 239 read the outgoing columns 80 to 319,
            // and columns 240 to 319 read the incoming columns 0 to 79.
            const int sourceX = x < edge ? x + kWidth / 4 : x - edge;
            std::copy_n(
                from.at(sourceX, y), 3, reference.bytes.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 3);
        }
    EXPECT_GE(psnr(frameOf(output.string(), 3.5, kWidth, kHeight), reference), 35.0);
    // Outside the transition the second clip alone is the picture (its frame showing at 2.25 s
    // is at 2.24 s): no colour or plane goes astray on the way.
    EXPECT_GE(psnr(frameOf(output.string(), 5.5, kWidth, kHeight),
                  frameOf((sources / "b.mp4").string(), 2.24, kWidth, kHeight)),
        35.0);
}

// The output's first second shows source seconds 2 to 3, the next second is empty, and the third
// shows source seconds 0 to 1. Taking the source out of order makes the frames on either side of
// the gap differ strongly, so it is clear which one is repeated.
TEST_F(VideoExporter, AGapRepeatsTheLastFrameAndNoSoundTrackGivesVideoOnly)
{
    const auto asset = ZVKAsset::assetWithPath((sources / "a.mp4").string());
    const auto source = asset->tracksWithMediaType(ZVKMediaTypeVideo).at(0);
    auto composition = std::make_shared<ZVKMutableComposition>();
    composition->naturalSize = { double(kWidth), double(kHeight) };
    auto& track = composition->addMutableTrackWithMediaType(ZVKMediaTypeVideo);
    const MediaTime second = MediaTime::make(600, 600);
    ASSERT_TRUE(
        composition->insertTimeRange(track, { MediaTime::make(1200, 600), second }, source, asset, MediaTime::zero()));
    composition->insertEmptyTimeRange(track, { second, second });
    ASSERT_TRUE(
        composition->insertTimeRange(track, { MediaTime::zero(), second }, source, asset, MediaTime::make(1200, 600)));
    auto video = std::make_shared<ZVKVideoComposition>();
    video->renderSize = composition->naturalSize;
    _ZVKVideoCompositionMainInstruction instruction;
    // The instruction spans all 3 s but has layers only for the first and third, so during the gap
    // there is an instruction with nothing to draw.
    instruction.timeRange = { MediaTime::zero(), MediaTime::make(1800, 600) };
    for (int start : { 0, 2 }) {
        _ZVKVideoCompositionLayerInstruction layer;
        layer.trackID = track.trackID;
        layer.timeRange = { MediaTime::make(start * 600, 600), second };
        instruction.layerInstructions.push_back(layer);
    }
    video->instructions = { instruction };
    const fs::path output = root / "gap.mp4";
    auto exporter = ZVKVideoExporter::create(composition, video, nullptr, output.string(), kVideo, kAudio);
    // Later than the last frame (2.967 s) but inside the last 0.05 s: that frame is the snapshot.
    exporter->setSnapshotCMTime(MediaTime::make(1794, 600));
    const auto result = exportAll(*exporter);
    ASSERT_TRUE(result->success);
    EXPECT_EQ(result->snapshot.size(), QSize(kWidth, kHeight));
    // The last frame before the gap is output frame 29. frameOf takes the first frame at or after
    // its time, so asking a millisecond early keeps rounding from skipping to frame 30.
    const RgbFrame last = frameOf(output.string(), 29.0 / 30 - 0.001, kWidth, kHeight);
    const RgbFrame inGap = frameOf(output.string(), 1.5, kWidth, kHeight);
    const RgbFrame after = frameOf(output.string(), 2.5, kWidth, kHeight);
    // The frame held in the gap has a luma near 148, from source frame 74, while the one at 2.5 s
    // comes from source frame 12 with a luma near 24.
    EXPECT_GE(psnr(inGap, last), 40.0);
    EXPECT_LT(psnr(inGap, after), 30.0);
    // Output time 29/30 s is source time 2.967 s, where the frame of 2.96 s is showing.
    EXPECT_GE(psnr(last, frameOf((sources / "a.mp4").string(), 2.96, kWidth, kHeight)), 35.0);
    // Exactly one line means exactly one stream: audio settings alone do not create a sound track.
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + output.string()), "video\n");
}

// The builder stretches or squeezes a section to an exact length: its sound is re-timed to fill
// that place, so the section's last moments sound at its end, neither what follows it in the file
// nor cut off. The source is a second of 440 Hz, then a second of 880 Hz.
TEST_F(VideoExporter, AStretchedOrSqueezedSectionSoundsThroughItsPlace)
{
    const fs::path tone = root / "tone.wav";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:d=1 -f lavfi -i "
                           "sine=frequency=880:sample_rate=44100:d=1 -filter_complex \"[0][1]concat=n=2:v=0:a=1\" "
                  + tone.string())
                              .c_str()),
        0);
    const auto asset = ZVKAsset::assetWithPath(tone.string());
    ASSERT_FALSE(asset->tracksWithMediaType(ZVKMediaTypeAudio).empty());
    struct Case {
        const char* what;
        double sourceSeconds;
        double slotSeconds;
        double endFrom, endTo; // the slot's last moments
        double endHz; // the tone there
    };
    // Stretched, the window from 1.05 to 1.2 s plays source 0.84 to 0.96 s, still 440 Hz; sound
    // that ran on unstretched would have reached 880 Hz. Squeezed, 0.85 to 0.97 s plays source
    // 1.06 to 1.21 s, already 880 Hz; sound that was merely cut off would still be at 440 Hz.
    const Case cases[] = {
        { "stretched", 1.0, 1.25, 1.05, 1.2, 440 },
        { "squeezed", 1.25, 1.0, 0.85, 0.97, 880 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto composition = std::make_shared<ZVKMutableComposition>();
        composition->naturalSize = { double(kWidth), double(kHeight) };
        auto& track = composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio);
        const platform::MediaTimeRange section { MediaTime::zero(), MediaTime::fromSeconds(c.sourceSeconds, 600) };
        ASSERT_TRUE(composition->insertTimeRange(
            track, section, asset->tracksWithMediaType(ZVKMediaTypeAudio).at(0), asset, MediaTime::zero()));
        // Scaling works on the section as inserted, so it has to follow the insertion; the
        // composition then lasts exactly as long as the slot.
        composition->scaleTimeRange(track, section, MediaTime::fromSeconds(c.slotSeconds, 600));
        ASSERT_EQ(composition->duration(), MediaTime::fromSeconds(c.slotSeconds, 600));
        const fs::path output = root / (std::string(c.what) + ".mp4");
        auto exporter = ZVKVideoExporter::create(composition, nullptr, nullptr, output.string(), kVideo, kAudio);
        ASSERT_TRUE(exporter);
        ASSERT_TRUE(exportAll(*exporter)->success);

        // The entry text also carries a further ffprobe option, which limits the answer to the
        // audio stream.
        EXPECT_NEAR(probeDuration(output.string(), "stream=duration -select_streams a"), c.slotSeconds, 0.03);
        const fs::path raw = root / (std::string(c.what) + ".f32");
        ASSERT_EQ(
            std::system(
                ("ffmpeg -v error -y -i " + output.string() + " -map 0:a -f f32le -ac 1 " + raw.string()).c_str()),
            0);
        // The raw file holds nothing but mono 32-bit floats, so its size divided by 4 is the
        // number of samples.
        std::vector<float> samples(fs::file_size(raw) / sizeof(float));
        std::ifstream(raw, std::ios::binary)
            .read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        // Allows 2 percent to be missing, so the 1.25 s slot needs at least 54022 samples. The
        // tone windows end before that point.
        ASSERT_GE(samples.size(), std::size_t(c.slotSeconds * 44100 * 0.98));
        const double otherHz = c.endHz == 440 ? 880 : 440;
        // Both cases begin in the 440 Hz half of the source. The expected tone must be five times
        // as strong as the other, which leaves room for coding noise.
        EXPECT_GT(toneLevel(samples, 44100, 0.1, 0.5, 440), 5 * toneLevel(samples, 44100, 0.1, 0.5, 880));
        EXPECT_GT(toneLevel(samples, 44100, c.endFrom, c.endTo, c.endHz),
            5 * toneLevel(samples, 44100, c.endFrom, c.endTo, otherHz));
    }
}

TEST_F(VideoExporter, JoinsMoviesWithSilenceWhereOneHasNoSound)
{
    // The missing movie comes last and is expected to be skipped, while a list with nothing but a
    // missing movie yields no exporter at all.
    const std::vector<std::string> inputs { (sources / "a.mp4").string(), (sources / "silent.mp4").string(),
        (sources / "b.mp4").string(), (root / "missing.mp4").string() };
    EXPECT_FALSE(ZVKVideoExporter::createWithInputVideosList(
        { (root / "missing.mp4").string() }, (root / "o.mp4").string(), kVideo, kAudio));
    const fs::path output = root / "joined.mp4";
    // A smaller size than the sources' makes the frames go through scaling; the width of 80 is
    // looked for in the stream listing.
    auto exporter
        = ZVKVideoExporter::createWithInputVideosList(inputs, output.string(), { 80, 48, 500000, 30 }, kAudio);
    ASSERT_TRUE(exporter);
    const auto result = exportAll(*exporter);
    ASSERT_TRUE(result->success);
    const std::string streams
        = run("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 " + output.string());
    EXPECT_NE(streams.find("h264,80"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    // 5 + 1 + 5 s, with nothing added for the missing movie.
    EXPECT_NEAR(probeDuration(output.string()), 11.0, 0.1);
    // silencedetect reports through the log at info level, so this command cannot use -v error
    // like the others. It lists stretches of at least 0.3 s below -50 dB.
    const std::string silences
        = run("ffmpeg -v info -i " + output.string() + " -af silencedetect=n=-50dB:d=0.3 -f null -");
    // The matches point into the silences string, which therefore has to stay alive while they are
    // read.
    std::smatch silenceStart, silenceEnd;
    ASSERT_TRUE(std::regex_search(silences, silenceStart, std::regex("silence_start: ([0-9.]+)"))) << silences;
    ASSERT_TRUE(std::regex_search(silences, silenceEnd, std::regex("silence_end: ([0-9.]+)"))) << silences;
    EXPECT_NEAR(std::stod(silenceStart[1]), 5.0, 0.1);
    EXPECT_NEAR(std::stod(silenceEnd[1]), 6.0, 0.1);

    // Used once.
    auto again = start(*exporter);
    // The refusal arrives during the call itself, so done is checked without waiting.
    ASSERT_TRUE(again->done);
    EXPECT_FALSE(again->success);
    EXPECT_EQ(again->error->code(), 100);
    EXPECT_EQ(again->error->localizedDescription(), "Already running");
}

TEST_F(VideoExporter, AnExistingOutputStaysUntilAnExportSucceedsAndNothingPartialIsLeft)
{
    const fs::path output = root / "movie.mp4";
    std::ofstream(output) << "earlier";
    const auto data = twoClips(1, false);
    ASSERT_TRUE(data);

    // Cancelled half way: no completion, the earlier file, nothing else.
    auto cancelled = ZVKVideoExporter::newWithOrbiskCompositionData(*data, output.string(), kVideo, kAudio);
    ZVKVideoExporter* running = cancelled.get();
    std::atomic<bool> cancelAsked { false };
    // Cancels from inside the progress callback. The exchange lets just the first value above one
    // half do so, as more values may follow.
    const auto first = start(*cancelled, [&](float value) {
        if (value > 0.5f && !cancelAsked.exchange(true))
            running->cancel();
    });
    ASSERT_TRUE_WITHIN(cancelAsked.load(), 60000);
    // A second cancel, now from the test's own thread. The checks below follow without a wait, so
    // they count on the export being over when this returns.
    cancelled->cancel();
    EXPECT_FALSE(first->done);
    EXPECT_EQ(text(output), "earlier");
    EXPECT_EQ(exporttest::namesIn(root), std::vector<std::string> { "movie.mp4" });

    // A source that can no longer be read fails the export the same way.
    const fs::path broken = root / "broken.mp4";
    fs::copy_file(sources / "b.mp4", broken);
    ZVKOrbiskCompositionBuilderParameters parameters;
    parameters.outputSize = { double(kWidth), double(kHeight) };
    parameters.compositionItems = { clip((sources / "a.mp4").string(), 1), clip(broken.string(), 4) };
    const auto brokenData = build(parameters);
    ASSERT_TRUE(brokenData);
    // Removed only after the build, which needs the file to describe the clip; the export is then
    // the first to find it gone.
    fs::remove(broken);
    auto failing = ZVKVideoExporter::newWithOrbiskCompositionData(*brokenData, output.string(), kVideo, kAudio);
    const auto second = exportAll(*failing);
    EXPECT_FALSE(second->success);
    ASSERT_TRUE(second->error);
    EXPECT_EQ(text(output), "earlier");
    EXPECT_EQ(exporttest::namesIn(root), std::vector<std::string> { "movie.mp4" });

    // A finished export replaces it.
    auto finishing = ZVKVideoExporter::newWithOrbiskCompositionData(*data, output.string(), kVideo, kAudio);
    ASSERT_TRUE(exportAll(*finishing)->success);
    EXPECT_NEAR(probeDuration(output.string()), 6.25, 0.1);
    EXPECT_EQ(exporttest::namesIn(root), std::vector<std::string> { "movie.mp4" });
}

// Needs two file systems, since only then does rename fail with EXDEV and the copying path run.
// Differing device numbers show that; otherwise the test is skipped.
TEST(FileMove, MovesAcrossFileSystemsByCopyingBesideTheDestination)
{
    struct stat shm {
    }, tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0
        || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    std::string from = "/dev/shm/zvkmove-XXXXXX";
    const int fd = ::mkstemp(from.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(from) << "the movie";
    std::string folder = (fs::temp_directory_path() / "zvkmove-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path to = fs::path(folder) / "video.mp4";
    // A file already at the destination shows that the move replaces it.
    std::ofstream(to) << "earlier";

    std::string error;
    ASSERT_TRUE(_ZVKFileMove::moveItem(from, to.string(), &error)) << error;
    EXPECT_FALSE(fs::exists(from));
    std::ifstream in(to);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the movie");
    // A single entry in the folder means that the copy made beside the destination did not stay
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // A missing source changes nothing.
    EXPECT_FALSE(_ZVKFileMove::moveItem(from, to.string(), &error));
    EXPECT_TRUE(fs::exists(to));
    fs::remove_all(folder);
}

} // namespace
