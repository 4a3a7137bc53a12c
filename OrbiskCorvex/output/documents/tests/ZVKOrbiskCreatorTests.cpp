/*
 * Runs the creator on real movies and checks what it leaves on disk. The suite makes its source
 * movies and a watermark picture once, while each test gets a fresh folder holding an empty `doc`
 * destination. A test usually starts a creation with callbacks that fill a shared Result, waits
 * for its `done` flag, then reads the folder, the archive or the error. The last test drives the
 * layout step directly, because it needs a track that a composition would not pass on.
 */
#include "OrbiskCorvex/output/documents/ZVKOrbiskCreator.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskVXAConversion.h"
#include "OrbiskCorvex/output/documents/_ZVKOrbiskDocumentLayout.h"
#include "OrbiskCorvex/output/export/tests/ZVKExportTestSupport.h"
#include "OrbiskCorvex/output/recorder/ZVKVideoRecorder.h"
#include "OrbiskCorvex/output/tests/ZVKOutputsTestSupport.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"
#include "testing/WaitChecks.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using platform::MediaTime;
using namespace exporttest;

namespace {

// The source movies, the render settings and the compared frames share this size, so frames can be
// compared pixel by pixel without scaling.
constexpr int kWidth = 320, kHeight = 192;

// A track of a kind documents do not have.
class UnknownTrack : public ZVKOrbiskTrack {
public:
    // There is text to write, so the failure expected for this track comes from its type and not
    // from an empty serialization.
    std::optional<std::string> serialize() const override { return "{}"; }
    ZVKOrbiskTrackType type() const override { return ZVKOrbiskTrackType(4); }
};

// Pictures shown for a second each, from files.
ZVKActionsStreamRef stream(const std::vector<std::string>& paths)
{
    ZVKActionsStreamCommandList commands;
    for (const std::string& path : paths) {
        // Each path gives a create command at 1 s and a close command at 2 s. Two paths therefore
        // give the times 1, 2, 1, 2: the list is grouped by picture, not sorted by time.
        for (const auto type : { ZVKActionsStreamCommandTypeCreate, ZVKActionsStreamCommandTypeClose }) {
            auto command = std::make_shared<ZVKActionsStreamCommand>(std::nullopt, path);
            command->commandType = type;
            command->time = type == ZVKActionsStreamCommandTypeCreate ? 1.0f : 2.0f;
            command->resourceFullPath = path;
            command->contentType = ZVKActionsStreamContentTypeImage;
            commands.push_back(command);
        }
    }
    return std::make_shared<ZVKActionsStream>(2, platform::Size {}, commands);
}

// A clip as the recorder makes it from a live source: 30 frames a second, each after its 1/30 s
// of a 440 Hz tone, paced so the encoder keeps up. Frame i is filled with `colour(i)`.
void record(const std::string& path, double seconds, const std::function<std::array<std::uint8_t, 3>(int)>& colour)
{
    useQtMainThreadAsEngineMainQueue();
    const ZVKDictionary video { { AVVideoWidthKey, kWidth }, { AVVideoHeightKey, kHeight },
        { AVVideoCompressionPropertiesKey, ZVKDictionary { { AVVideoAverageBitRateKey, 2000000 } } } };
    const ZVKDictionary audio { { AVSampleRateKey, 44100 }, { AVNumberOfChannelsKey, 1 } };
    auto recorder = ZVKVideoRecorder::create(path, video, audio);
    recorder->startRecording();
    ASSERT_EQ(recorder->state(), ZVKVideoRecorder::StateRecording);
    const auto format = platform::makeLinearPcmFormat(44100, 1, platform::PcmSampleType::float32, true);
    // 44100 samples a second over 30 frames a second makes 1470 samples for each frame.
    std::vector<float> tone(1470);
    for (int i = 0; i < int(seconds * 30); ++i) {
        // The phase comes from the sample's place in the whole clip, i * 1470 + k, so the tone
        // runs on without a jump where one buffer ends and the next begins.
        for (std::size_t k = 0; k < tone.size(); ++k)
            tone[k] = 0.25f * float(std::sin(2 * M_PI * 440 * double(std::size_t(i) * tone.size() + k) / 44100));
        // `tone` is refilled on the next pass, so the buffer needs its own copy of the samples.
        // The size is in bytes: 1470 floats of 4 bytes are 5880.
        auto buffer = platform::SampleBuffer::createAudioCopying(
            format, tone.data(), tone.size() * 4, std::int64_t(tone.size()), platform::MediaTime::zero());
        recorder->appendAudioBuffer(buffer.get());
        auto frame = platform::PixelBuffer::create(kWidth, kHeight);
        const auto rgb = colour(i);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Rows are found through bytesPerRow, since a row may be longer in memory than its
                // 320 * 4 bytes of pixels.
                std::uint8_t* p
                    = frame->baseAddress() + std::size_t(y) * std::size_t(frame->bytesPerRow()) + std::size_t(x) * 4;
                // The bytes of a pixel lie in the order blue, green, red, alpha, so the colour is
                // written back to front.
                p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0], p[3] = 255;
            }
        recorder->appendPixelBuffer(frame.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Finalizing ends on a callback. Waiting for it here means that the movie is complete when the
    // next step opens it.
    std::atomic<bool> done { false };
    recorder->finalizeRecordingWithCompletionHandler([&] { done = true; });
    ASSERT_TRUE_WITHIN(done.load(), 60000);
    BDSetMainQueue(nullptr);
}

class OrbiskCreator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "zvkcreator-XXXXXX").string();
        // mkdtemp writes a unique suffix over the six X characters and creates the folder, so
        // afterwards `pattern` is the real path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        sources = pattern;
        // The lengths of 5 s and 4 s are repeated where clip() names these movies, so both places
        // have to change together.
        makeMovie((sources / "a.mp4").string(), rampSource(kWidth, kHeight, 5, "N*2", 128, 128), 5, true);
        makeMovie((sources / "b.mp4").string(), rampSource(kWidth, kHeight, 4, "220-N*2", 80, 170), 4, true);
        // 5 s at 30 frames a second is 150 frames, so the grey runs from 40 to 189 and stays
        // within a byte.
        record((sources / "recorded-a.mp4").string(), 5, [](int i) {
            const auto grey = std::uint8_t(40 + i);
            return std::array<std::uint8_t, 3> { grey, grey, grey };
        });
        // 4 s is 120 frames, so the green falls from 180 to 61 without passing below zero.
        record((sources / "recorded-b.mp4").string(), 4, [](int i) {
            return std::array<std::uint8_t, 3> { 200, std::uint8_t(180 - i), 60 };
        });
        QImage mark(kWidth / 4, kHeight / 4, QImage::Format_ARGB32);
        mark.fill(QColor(0, 255, 0));
        ASSERT_TRUE(mark.save(QString::fromStdString((sources / "mark.png").string())));
    }
    static void TearDownTestSuite() { fs::remove_all(sources); }
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zvkcreator-out-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // `doc` lies one level below the test's own folder, so that an archive written beside it
        // is removed with the rest. It has to exist beforehand, because the creator refuses folder
        // output to a folder that is not there.
        destination = root / "doc";
        fs::create_directory(destination);
    }
    void TearDown() override { fs::remove_all(root); }

    struct Result {
        std::atomic<bool> done { false };
        std::shared_ptr<ZVKOrbisk> orbisk;
        std::optional<std::string> archivePath;
        ZVKErrorRef error;
        std::mutex lock;
        // Keeps which phases were reported, not how often or in what order.
        std::set<std::int64_t> phases;
    };
    static std::pair<ZVKOrbiskCreator::ProgressBlock, ZVKOrbiskCreator::CompletionBlock> callbacks(
        const std::shared_ptr<Result>& result)
    {
        // Both may still arrive after a test ended: they hold only the result.
        return { [result](ZVKOrbiskCreatorProgressPhase phase, float) {
                    std::lock_guard guard(result->lock);
                    result->phases.insert(phase);
                },
            [result](std::shared_ptr<ZVKOrbisk> orbisk, std::optional<std::string> path, ZVKErrorRef error) {
                std::lock_guard guard(result->lock);
                result->orbisk = std::move(orbisk);
                result->archivePath = std::move(path);
                result->error = std::move(error);
                // Set last: a test that has seen `done` can read the document, the path and the
                // error without taking the lock.
                result->done = true;
            } };
    }
    static void waitFor(const Result& result) { ASSERT_TRUE_WITHIN(result.done.load(), 120000); }

    // Two clips of 5 s and 4 s that share a transition of 1 s, so the movie lasts 8 s; the
    // snapshot at 2 s falls in the first clip alone. `outputType` is a set of flags that may be
    // joined. Tests take this as a valid start and change what they need.
    ZVKOrbiskCreatorParameters parameters(std::int64_t outputType) const
    {
        ZVKOrbiskCreatorParameters p;
        p.compositionItems = { clip((sources / "a.mp4").string(), 5),
            std::make_shared<ZVKTransitionCompositionItem>(1, MediaTime::make(1, 1)),
            clip((sources / "b.mp4").string(), 4) };
        p.videoSettings = { kWidth, kHeight, 1000000, 30 };
        p.audioSettings = { 44100, 1, 96000 };
        p.outputType = outputType;
        p.outputDestination = destination.string();
        p.snapshotCMTime = MediaTime::make(2, 1);
        return p;
    }
    // Lists direct entries only, folders included, so a comparison with an exact set also catches
    // anything unexpected at that level.
    std::set<std::string> namesIn(const fs::path& folder) const
    {
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(folder))
            names.insert(item.path().filename().string());
        return names;
    }
    // Python prints a name and a compression method for each entry, and method 0 means stored.
    // Names are read up to the next white space, so this works only for entries without spaces in
    // their names.
    static std::set<std::string> zipListing(const std::string& path)
    {
        const std::string text
            = run("python3 -c \"import sys, zipfile; "
                  "[print(i.filename, i.compress_type) for i in zipfile.ZipFile(sys.argv[1]).infolist()]\" "
                + path);
        std::set<std::string> names;
        std::istringstream lines(text);
        std::string name;
        int method = -1;
        while (lines >> name >> method) {
            EXPECT_EQ(method, 0) << name << " is stored";
            names.insert(name);
        }
        return names;
    }

    // Shared by the suite and removed at its end. A file that one test adds here is still there
    // for the tests that run after it.
    static inline fs::path sources;
    fs::path root;
    fs::path destination;
};

// Each case starts from fresh valid parameters and makes one change, so a refusal can be put down
// to that change. The first case changes nothing and shows that the starting point is accepted.
TEST_F(OrbiskCreator, RefusesParametersItCannotWorkWith)
{
    struct Case {
        const char* what;
        std::function<void(ZVKOrbiskCreatorParameters&)> change;
        bool made;
    };
    const Case cases[] = {
        { "valid", [](auto&) {}, true },
        { "width 0", [](auto& p) { p.videoSettings.width = 0; }, false },
        { "height 0", [](auto& p) { p.videoSettings.height = 0; }, false },
        { "no items", [](auto& p) { p.compositionItems.clear(); }, false },
        { "missing folder", [this](auto& p) { p.outputDestination = (root / "missing").string(); }, false },
        { "archive needs no folder",
            [this](auto& p) {
                // The same folder is refused in the case above; only the output type differs.
                p.outputType = ZVKOrbiskCreatorOutputTypeVXA;
                p.outputDestination = (root / "missing").string();
            },
            true },
    };
    for (const Case& c : cases) {
        auto p = parameters(ZVKOrbiskCreatorOutputTypeFolder);
        c.change(p);
        EXPECT_EQ(ZVKOrbiskCreator::create(p) != nullptr, c.made) << c.what;
    }
}

TEST_F(OrbiskCreator, TwoClipsUnderAWatermarkBecomeAFolderAndAnArchive)
{
    // The tracks travel on the clips, while the metadata further down lists their kinds and file
    // names. Both file names are expected in the finished folder.
    auto scenes = ZVKSceneChangesTrack::newWithInfo(
        ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json"));
    scenes->addSceneChange(ZVKSceneChange::newWithIdentifier("intro", 1, 2.5, "Intro", std::nullopt));
    auto transcription = ZVKTextTrack::createWithLanguage("en");
    auto p = parameters(ZVKOrbiskCreatorOutputTypeFolder | ZVKOrbiskCreatorOutputTypeVXA);
    // The recorded movies have the same lengths as the default clips, so the timeline stays at 8
    // s.
    p.compositionItems = { clip((sources / "recorded-a.mp4").string(), 5),
        std::make_shared<ZVKTransitionCompositionItem>(1, MediaTime::make(1, 1)),
        clip((sources / "recorded-b.mp4").string(), 4) };
    // The casts are unchecked and rely on the order above: clips at 0 and 2, the transition at 1.
    std::static_pointer_cast<ZVKVideoClipCompositionItem>(p.compositionItems[0])->setOrbiskTracks({ scenes });
    std::static_pointer_cast<ZVKVideoClipCompositionItem>(p.compositionItems[2])->setOrbiskTracks({ transcription });
    // Scaled by 0.25 with no offset, the mark is expected over the middle quarter of the width and
    // of the height, which the comparison at the end paints in.
    p.watermark = std::make_shared<ZVKOrbiskCompositionWatermark>(
        (sources / "mark.png").string(), platform::AffineTransform { 0.25, 0, 0, 0.25, 0, 0 }, 1.0, 0);
    p.orbiskMetadata = ZVKOrbisk::create("Trip", "Two clips", std::nullopt, { "a" },
        { ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json"),
            ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeTranscription, "transcription.json") });
    auto creator = ZVKOrbiskCreator::create(p);
    ASSERT_TRUE(creator);
    const auto result = std::make_shared<Result>();
    auto [progress, completion] = callbacks(result);
    creator->startOrbiskCreationWithProgress(progress, completion);
    EXPECT_TRUE(creator->isRunning());
    waitFor(*result);
    ASSERT_FALSE(result->error) << result->error->code();
    ASSERT_TRUE(result->orbisk);
    EXPECT_FALSE(creator->isRunning());
    EXPECT_EQ(result->phases, (std::set<std::int64_t> { 0, 1, 2 }));

    // The folder: the document's files, nothing else.
    std::set<std::string> files = namesIn(destination);
    std::string sceneThumbnail;
    // The scene picture's name is not known beforehand. It is found by its length, 36 characters
    // and ".png"; the fixed picture name, OrbiskThumbnail.png, has only 19.
    for (const std::string& name : files)
        if (name.size() == 40 && name.ends_with(".png"))
            sceneThumbnail = name;
    ASSERT_FALSE(sceneThumbnail.empty());
    EXPECT_EQ(files,
        (std::set<std::string> { "info.xml", "video.mp4", "actions.xml", "OrbiskThumbnail.png", "scene_changes.json",
            "transcription.json", sceneThumbnail }));
    EXPECT_EQ(
        QImage(QString::fromStdString((destination / "OrbiskThumbnail.png").string())).size(), QSize(kWidth, kHeight));
    std::ifstream sceneFile(destination / "scene_changes.json");
    const std::string sceneText((std::istreambuf_iterator<char>(sceneFile)), {});
    // The track file refers to its picture through the placeholder, not by the path of this
    // folder.
    EXPECT_NE(sceneText.find("($PERFORMANCE_BASE_URL)/" + sceneThumbnail), std::string::npos) << sceneText;

    // The archive beside it holds exactly those files, stored.
    ASSERT_TRUE(result->archivePath);
    EXPECT_EQ(*result->archivePath, destination.string() + ".vxa");
    EXPECT_EQ(zipListing(*result->archivePath), files);
    EXPECT_EQ(namesIn(root), (std::set<std::string> { "doc", "doc.vxa" }));
    // The folder's info file names its files where they are, the archive's by the placeholder.
    const std::string archivedInfo = run("python3 -c \"import sys, zipfile; "
                                         "sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read('info.xml').decode())\" "
        + *result->archivePath);
    EXPECT_NE(archivedInfo.find("($PERFORMANCE_BASE_URL)/video.mp4"), std::string::npos) << archivedInfo;
    std::ifstream infoFile(destination / "info.xml");
    const std::string folderInfo((std::istreambuf_iterator<char>(infoFile)), {});
    EXPECT_NE(folderInfo.find((destination / "video.mp4").string()), std::string::npos) << folderInfo;

    // Both open again.
    const auto folder = ZVKOrbisk::createWithOrbiskDirectory(destination.string());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->title(), "Trip");
    EXPECT_EQ(folder->videoFilePath(), (destination / "video.mp4").string());
    std::promise<std::shared_ptr<ZVKOrbisk>> opened;
    ZVKOrbiskVXAConversion::orbiskWithVXAFilePath(
        *result->archivePath, (root / "unpacked").string(), nullptr,
        [&](std::shared_ptr<ZVKOrbisk> orbisk, ZVKErrorRef) { opened.set_value(orbisk); }, nullptr);
    auto future = opened.get_future();
    // A callback that does not come fails the test after 60 s, where a plain get() would block for
    // good.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto archived = future.get();
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->tracksInfos().size(), 2u);
    EXPECT_TRUE(fs::exists(archived->videoFilePath()));

    // H.264 and AAC of 5 s + 4 s less the 1 s they share.
    const std::string video = (destination / "video.mp4").string();
    const std::string streams = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + video);
    EXPECT_EQ(streams, "h264\naac\n");
    // The tolerance is one frame. The whole file and the video stream are measured apart, since a
    // file's duration alone would not show a picture track that ends early.
    EXPECT_NEAR(probeDuration(video), 8.0, 1.0 / 30);
    EXPECT_NEAR(probeDuration(video, "stream=duration -select_streams v"), 8.0, 1.0 / 30);

    // Half way through the dissolve: both clips' frames there, half each, under the watermark.
    const RgbFrame outgoing = frameOf((sources / "recorded-a.mp4").string(), 4.5, kWidth, kHeight);
    const RgbFrame incoming = frameOf((sources / "recorded-b.mp4").string(), 0.5, kWidth, kHeight);
    ASSERT_FALSE(outgoing.bytes.empty());
    ASSERT_FALSE(incoming.bytes.empty());
    RgbFrame reference = outgoing;
    // Example: about frame 135 of the first clip is grey 175, and frame 15 of the second is 200,
    // 165, 60. Half of each, rounded, gives 188, 170, 118.
    for (std::size_t i = 0; i < reference.bytes.size(); ++i)
        reference.bytes[i] = std::uint8_t(std::lround(0.5 * incoming.bytes[i] + 0.5 * outgoing.bytes[i]));
    // Columns 120 to 199 and rows 72 to 119, the 80 by 48 pixels of the mark, are plain green
    // because the watermark is opaque.
    for (int y = kHeight * 3 / 8; y < kHeight * 5 / 8; ++y)
        for (int x = kWidth * 3 / 8; x < kWidth * 5 / 8; ++x) {
            std::uint8_t* pixel = reference.bytes.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 3;
            pixel[0] = 0, pixel[1] = 255, pixel[2] = 0;
        }
    // The movies are encoded with loss, so the frames cannot match exactly. For 8-bit values 35 dB
    // is a root mean square error of about 4.5 levels.
    EXPECT_GE(psnr(frameOf(video, 4.5, kWidth, kHeight), reference), 35.0);
}

TEST_F(OrbiskCreator, FailuresAndCancelsRemoveOnlyWhatTheRunMade)
{
    // This file stands for what the folder held before. It has to survive both the failed and the
    // cancelled run.
    std::ofstream(destination / "keep.txt") << "the caller's";

    // Two resources of one name: code 5, after the movie and the first resource were laid out.
    fs::create_directories(sources / "more");
    std::ofstream(sources / "logo.png") << "logo";
    std::ofstream(sources / "more" / "logo.png") << "another logo";
    auto p = parameters(ZVKOrbiskCreatorOutputTypeFolder);
    // The paths differ, but both files would be called logo.png in the document's folder, so the
    // second cannot be placed.
    std::static_pointer_cast<ZVKVideoClipCompositionItem>(p.compositionItems[0])
        ->setActionsStream(stream({ (sources / "logo.png").string(), (sources / "more" / "logo.png").string() }));
    p.orbiskMetadata = ZVKOrbisk::create("T", std::nullopt, std::nullopt, {}, {});
    auto creator = ZVKOrbiskCreator::create(p);
    ASSERT_TRUE(creator);
    const auto failed = std::make_shared<Result>();
    auto [progress, completion] = callbacks(failed);
    creator->startOrbiskCreationWithProgress(progress, completion);
    ASSERT_TRUE(creator->isRunning());
    // A second start while running is refused on its own completion.
    const auto refused = std::make_shared<Result>();
    // The refused start gets a Result of its own, so its error cannot be mistaken for the outcome
    // of the run that goes on.
    auto [refusedProgress, refusedCompletion] = callbacks(refused);
    creator->startOrbiskCreationWithProgress(refusedProgress, refusedCompletion);
    waitFor(*refused);
    EXPECT_EQ(refused->error->code(), 1);
    EXPECT_EQ(refused->error->localizedDescription(), "Orbisk Creator is already running");
    waitFor(*failed);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->domain(), kZVKOrbiskCreatorErrorDomain);
    EXPECT_EQ(failed->error->code(), 5);
    EXPECT_EQ(failed->error->localizedDescription(), "Unable to resources");
    // The code only tells which step failed; the underlying error carries the cause.
    ASSERT_TRUE(failed->error->underlying());
    EXPECT_FALSE(failed->orbisk);
    // The movie and the first logo.png are gone again, and the caller's file is untouched.
    EXPECT_EQ(namesIn(destination), std::set<std::string> { "keep.txt" });

    // Cancelled while the document is being laid out: the folder stays with what it held.
    // Many scene pictures to take keep the layout busy after the movie is in place.
    auto q = parameters(ZVKOrbiskCreatorOutputTypeFolder);
    auto scenes = ZVKSceneChangesTrack::newWithInfo(
        ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json"));
    // The 400 changes lie 0.01 s apart, from 0 to 3.99 s, and so fall within the first clip before
    // the transition begins.
    for (int i = 0; i < 400; ++i)
        scenes->addSceneChange(
            ZVKSceneChange::newWithIdentifier("s" + std::to_string(i), 1, 0.01 * i, std::nullopt, std::nullopt));
    std::static_pointer_cast<ZVKVideoClipCompositionItem>(q.compositionItems[0])->setOrbiskTracks({ scenes });
    q.orbiskMetadata = ZVKOrbisk::create("T", std::nullopt, std::nullopt, {},
        { ZVKOrbiskTrackInfo::newWithType(ZVKOrbiskTrackTypeSceneChanges, "scene_changes.json") });
    auto cancelled = ZVKOrbiskCreator::create(q);
    ZVKOrbiskCreator* running = cancelled.get();
    const auto stopped = std::make_shared<Result>();
    auto [cancelProgress, cancelCompletion] = callbacks(stopped);
    cancelled->startOrbiskCreationWithProgress(cancelProgress, cancelCompletion);
    // The movie's appearance in the folder shows that rendering is over and the layout has begun,
    // so the cancel arrives between layout steps or during one.
    ASSERT_TRUE_WITHIN(fs::exists(destination / "video.mp4"), 120000);
    running->cancel();
    waitFor(*stopped);
    // A run that completed before the cancel took effect has no error, and the test then fails
    // with this message instead of passing by luck.
    ASSERT_TRUE(stopped->error) << "finished before the cancel";
    EXPECT_EQ(stopped->error->code(), 9);
    EXPECT_EQ(stopped->error->localizedDescription(), "Cancelled");
    EXPECT_FALSE(cancelled->isRunning());
    // The listing is polled, not read once, which allows for files that are removed only after the
    // completion was called.
    ASSERT_TRUE_WITHIN(namesIn(destination) == std::set<std::string> { "keep.txt" }, 30000);
    // The folder existed before the run, so it stays although the run's own files go.
    EXPECT_TRUE(fs::is_directory(destination));
}

TEST_F(OrbiskCreator, RecordedMoviesTakeResourcesOnlyFromAllowedFolders)
{
    // Resources beside the recorded movie are taken; a private file elsewhere (or reached through
    // a link, or named relative to home) is not; two files of one name cannot both be.
    const fs::path movieFolder = root / "recording", elsewhere = root / "private";
    fs::create_directories(movieFolder / "more");
    fs::create_directories(elsewhere);
    fs::copy_file(sources / "a.mp4", movieFolder / "movie.mp4");
    std::ofstream(movieFolder / "logo.png") << "logo";
    std::ofstream(movieFolder / "more" / "logo.png") << "another logo";
    std::ofstream(elsewhere / "secret.txt") << "secret";
    // The link itself lies in an allowed folder and its target does not. It must be judged by the
    // target.
    fs::create_symlink(elsewhere / "secret.txt", movieFolder / "linked.txt");
    auto creator = ZVKOrbiskCreator::create(parameters(ZVKOrbiskCreatorOutputTypeVXA));
    ASSERT_TRUE(creator);
    const auto make = [&](ZVKActionsStreamRef actions) {
        const auto result = std::make_shared<Result>();
        auto [progress, completion] = callbacks(result);
        QImage thumbnail(16, 8, QImage::Format_RGB32);
        thumbnail.fill(Qt::red);
        // Each call names the same movie, so a successful run has to leave it in place for the
        // next one.
        creator->startOrbiskCreationWithMetadata(ZVKOrbisk::create("Rec", std::nullopt, std::nullopt, {}, {}),
            (movieFolder / "movie.mp4").string(), thumbnail, actions, {}, progress, completion);
        waitFor(*result);
        return result;
    };

    // Only the first of the four names qualifies. The other three are left out without an error:
    // one lies elsewhere, one is a link leading there, and one is a bare relative name.
    const auto taken = make(stream({ (movieFolder / "logo.png").string(), (elsewhere / "secret.txt").string(),
        (movieFolder / "linked.txt").string(), "secret.txt" }));
    ASSERT_FALSE(taken->error) << taken->error->code() << " "
                               << (taken->error->underlying()
                                          ? taken->error->underlying()->localizedDescription().value_or("")
                                          : "");
    ASSERT_TRUE(taken->archivePath);
    EXPECT_EQ(zipListing(*taken->archivePath),
        (std::set<std::string> { "info.xml", "video.mp4", "actions.xml", "OrbiskThumbnail.png", "logo.png" }));
    EXPECT_EQ(taken->orbisk->resourcesNames(), std::set<std::string> { "logo.png" });
    // The working copy went; the archive is the caller's.
    EXPECT_FALSE(fs::exists(fs::path(*taken->archivePath).replace_extension()));
    fs::remove(*taken->archivePath);

    // Both files lie in allowed folders, so only their common name stands in the way. From a
    // recorded movie this clash is reported as code 10, where a composition reports code 5.
    const auto clash
        = make(stream({ (movieFolder / "logo.png").string(), (movieFolder / "more" / "logo.png").string() }));
    ASSERT_TRUE(clash->error);
    EXPECT_EQ(clash->error->code(), 10);

    // Without actions an empty stream is written.
    const auto plain = make(nullptr);
    ASSERT_FALSE(plain->error);
    const std::string unpacked = (root / "plain").string();
    // The `&&` chain stops at the first command that fails and returns its status, so one check
    // covers them all.
    ASSERT_EQ(std::system(("cd " + root.string() + " && mkdir plain && cd plain && python3 -m zipfile -e "
                  + *plain->archivePath + " .")
                              .c_str()),
        0);
    std::ifstream actions(fs::path(unpacked) / "actions.xml");
    const std::string text((std::istreambuf_iterator<char>(actions)), {});
    // The text is compared whole, so any change in how an empty stream is written shows up here.
    EXPECT_EQ(text, "<?xml version=\"1.0\"?><composition version=\"1.4\"><commands/></composition>");
    fs::remove(*plain->archivePath);
}

TEST_F(OrbiskCreator, AnUnknownTrackFailsWithCodeSevenWithoutText)
{
    // Composition items only carry the known kinds along, so the layout is given the track itself.
    std::ofstream(destination / "keep.txt") << "the caller's";
    const fs::path movie = root / "rendered.mp4";
    // The layout moves the movie into the document, so it is given a copy and the shared source
    // stays for other tests.
    fs::copy_file(sources / "a.mp4", movie);
    _ZVKOrbiskDocumentLayout::Input input;
    input.workingFolder = destination.string();
    input.moviePath = movie.string();
    input.actionsStream = std::make_shared<ZVKActionsStream>(2);
    // The known track comes first, so its file is already written when the unknown one stops the
    // run.
    input.orbiskTracks = { ZVKTextTrack::createWithLanguage("en"), std::make_shared<UnknownTrack>() };
    input.orbisk = ZVKOrbisk::create("T", std::nullopt, std::nullopt, {}, {});
    _ZVKOrbiskDocumentLayout layout(input);
    const std::atomic<bool> cancelled { false };
    const auto failure = layout.run(nullptr, cancelled);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 7);
    EXPECT_FALSE(failure->cause);
    // A failed run does not clean up after itself: the movie, the actions and the first track stay
    // until removeWhatWasMade() is called. The caller has to make that call.
    EXPECT_EQ(
        namesIn(destination), (std::set<std::string> { "keep.txt", "video.mp4", "actions.xml", "transcription.json" }));
    layout.removeWhatWasMade();
    // The destination itself stays, because the layout was not asked to make it.
    EXPECT_EQ(namesIn(destination), std::set<std::string> { "keep.txt" });
    const auto error = ZVKOrbiskCreator::errorWithCode(failure->code, failure->cause);
    EXPECT_FALSE(error->localizedDescription());
    // The key has to be absent from the dictionary, not present with an empty text.
    EXPECT_FALSE(error->userInfo().contains("NSLocalizedDescriptionKey"));
}

} // namespace
