/*
 * Runs the whole preparation of an avatar cache on short real videos and checks what it leaves in
 * memory and on disk. Two clips are encoded once for the suite, one with a face and one plain
 * black, and the tests pass them to the cache's prepare task with the wanted modes and handlers.
 * The tests follow the state from preparing through preview to finished, and check where it stays
 * when detection, the preview handler, cancellation or a broken detector model stops the work.
 * Every cache made by the fixture uses the same directory name, so a second one within a test sees
 * the files of the first.
 */
#include "KalvoCompanion/avatar/AvatarCache.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fstream>

#include <onnx/onnx_pb.h>

namespace {

using kalvo::AvatarCache;
using kalvo::VideoProcessingMode;
using State = AvatarCache::PreparationState;

// Up to five frames are sampled, beginning with the first and ending with the last, without
// repeats in short clips. The steps need not be even: 8 frames give 0, 2, 4, 6 and then 7, because
// the last frame is included. No frames give no positions.
TEST(AvatarCachePreparation, FaceSamplePositions)
{
    const struct {
        int64_t frames;
        std::vector<int64_t> positions;
    } cases[] = {
        { 0, {} },
        { 1, { 0 } },
        { 2, { 0, 1 } },
        { 8, { 0, 2, 4, 6, 7 } },
        { 10, { 0, 2, 5, 6, 9 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(AvatarCache::faceSamplePositions(c.frames), c.positions) << c.frames;
}

class PreparationTest : public testing_support::TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        // Shared by all tests of the suite, so the tests must leave these videos unchanged. It is
        // a static pointer because the suite hooks are static and the folder has to be deleted in
        // the teardown hook.
        s_fixtures = new QTemporaryDir;
        ASSERT_TRUE(testing_support::makeAstronautVideo(s_fixtures->path(), s_fixtures->filePath("astronaut.mp4"), 12));
        ASSERT_TRUE(testing_support::runFfmpeg({ "-f", "lavfi", "-i", "color=black:s=128x128:r=25", "-frames:v", "6",
            "-c:v", "libx264", "-pix_fmt", "yuv420p", s_fixtures->filePath("black.mp4") }));
    }
    static void TearDownTestSuite()
    {
        delete s_fixtures;
        s_fixtures = nullptr;
    }
    // The root lies in the temporary folder, which keeps the fixed directory name used by the
    // helper below away from the user's real cache.
    void SetUp() override { qputenv("XDG_CACHE_HOME", path("cache").toUtf8()); }
    void TearDown() override { qunsetenv("XDG_CACHE_HOME"); }

    static QString video(const char* name) { return s_fixtures->filePath(QLatin1String(name)); }
    std::shared_ptr<AvatarCache> newCache()
    {
        auto cache = AvatarCache::create(QStringLiteral("0123456789abcdef0123456789abcdef"));
        // A refused directory gives null, so a caller that can't rely on success checks the
        // pointer first.
        return cache ? cache.value() : nullptr;
    }
    static AvatarCache::PreparationOptions options(std::vector<VideoProcessingMode> modes)
    {
        AvatarCache::PreparationOptions o;
        o.modes = std::move(modes);
        o.faceDetectionModelPath = QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx");
        return o;
    }
    static QByteArray bytes(const QString& file)
    {
        QFile f(file);
        // An unreadable file gives an empty array, the same as an empty file. Comparing two files
        // therefore needs a check that one of them is not empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static QTemporaryDir* s_fixtures;
};

QTemporaryDir* PreparationTest::s_fixtures = nullptr;

// The co_return makes this a coroutine, so it yields a real task that finishes without doing
// anything.
QCoro::Task<void> noPreview()
{
    co_return;
}

TEST_F(PreparationTest, AstronautClipBecomesAValidCacheInBothModes)
{
    auto cache = newCache();
    ASSERT_TRUE(cache);
    auto o = options({ VideoProcessingMode::wav2lip, VideoProcessingMode::wav2lipHD });
    std::vector<State> states;
    std::vector<double> fractions;
    bool previewSawFrames = false;
    // Progress comes many times within one state, so a state is added just when it differs from
    // the last one recorded. The preview handler and the end of the run add theirs without that
    // check.
    o.progressHandler = [&](const platform::Progress& p) {
        fractions.push_back(p.fractionCompleted());
        if (states.empty() || states.back() != cache->preparationState)
            states.push_back(cache->preparationState);
    };
    // The lambda holds no co_return or co_await, so it is a plain function: its checks run at the
    // moment prepare calls it, and it hands back the task of the empty coroutine.
    o.previewHandler = [&]() -> QCoro::Task<void> {
        states.push_back(cache->preparationState);
        // Frame 11 is the last of the 12, so its presence shows that the frames were extracted
        // before the preview was offered.
        previewSawFrames = cache->faceRect.has_value() && QFile::exists(cache->cacheURL + "/frames.json")
            && QFile::exists(cache->cacheURL + "/frames/000011.jpg");
        return noPreview();
    };
    testing_support::runTask(cache->prepare(video("astronaut.mp4"), o), std::chrono::seconds(60));
    states.push_back(cache->preparationState);
    // Merges neighbouring repeats left by the unchecked additions, so the list shows just the
    // transitions.
    states.erase(std::unique(states.begin(), states.end()), states.end());
    EXPECT_EQ(states, (std::vector<State> { State::preparingPreview, State::readyToPreview, State::finished }));
    EXPECT_TRUE(previewSawFrames);
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << "progress never goes back";
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    EXPECT_TRUE(cache->isValid());
    ASSERT_EQ(cache->framesData.size(), 12u);
    EXPECT_EQ(cache->framesData[11]->frameFileName, QStringLiteral("frames/000011.jpg"));
    EXPECT_TRUE(cache->framesData[0]->hasValidWav2LipFrame);
    EXPECT_TRUE(cache->framesData[0]->hasValidWav2LipHDFrame);
    const QByteArray index = bytes(cache->cacheURL + "/wav2lip/frames_data.json");
    // Without this, two missing index files would read as two empty arrays and pass the comparison
    // below.
    EXPECT_FALSE(index.isEmpty());
    // Both modes cut the same rectangles from the frames, so their indexes match byte for byte.
    EXPECT_EQ(index, bytes(cache->cacheURL + "/wav2lip_hd/frames_data.json"));
    EXPECT_TRUE(QDir(cache->cacheURL + "/frames").entryList({ "*.png" }).isEmpty()) << "temporary images removed";
    // The astronaut's face is in the upper middle of the picture (origin lower left).
    ASSERT_TRUE(cache->faceRect);
    EXPECT_GT(cache->faceRect->center().x(), 0.3);
    EXPECT_LT(cache->faceRect->center().x(), 0.7);
    // With the origin at the lower left, y grows upwards, so more than 0.5 means the upper half.
    EXPECT_GT(cache->faceRect->center().y(), 0.5);

    // The next start finds it ready.
    auto again = newCache();
    // No preparation ran on this object; its state and frames come from the files on disk.
    EXPECT_EQ(again->preparationState, State::finished);
    EXPECT_TRUE(again->isValid());
    EXPECT_EQ(again->framesData.size(), 12u);

    // The same object turns invalid after the file goes, so validity is checked against the disk
    // on each call and not remembered.
    QFile::remove(cache->cacheURL + "/wav2lip_hd/5_face.png");
    EXPECT_FALSE(again->isValid()) << "a missing crop spoils the cache";
}

TEST_F(PreparationTest, OnlyTheRequestedModeIsBuiltAndUntilHalvesTheVideo)
{
    auto cache = newCache();
    auto o = options({ VideoProcessingMode::wav2lipHD });
    o.untilSeconds = 0.2; // frames at 0, 0.04 ... 0.24: the first later than 0.2 is the 7th
    testing_support::runTask(cache->prepare(video("astronaut.mp4"), o), std::chrono::seconds(60));
    EXPECT_EQ(cache->preparationState, State::finished);
    EXPECT_EQ(cache->framesData.size(), 7u);
    // A mode that was not asked for leaves no folder behind, and its flag stays false in the
    // records.
    EXPECT_FALSE(QDir(cache->cacheURL + "/wav2lip").exists());
    for (const auto& frame : cache->framesData)
        EXPECT_FALSE(frame->hasValidWav2LipFrame);
    EXPECT_TRUE(cache->isValid());
}

// Each block makes a new cache object but shares one folder on disk, so the later runs start on
// top of what the earlier ones left.
TEST_F(PreparationTest, FailuresStopWhereTheyHappen)
{
    {
        auto cache = newCache();
        try {
            testing_support::runTask(cache->prepare(video("black.mp4"), options({ VideoProcessingMode::wav2lipHD })));
            ADD_FAILURE() << "a video without a face prepared";
        } catch (const platform::ErrorException& error) {
            EXPECT_TRUE(AvatarCache::isFailure(error.error(), AvatarCache::Failure::unableToDetectFaceRect))
                << error.error().message.toStdString();
        }
        // A failure does not put the state back to initial: it stays at the step that was running.
        EXPECT_EQ(cache->preparationState, State::preparingPreview);
        EXPECT_FALSE(cache->faceRect);
    }
    {
        auto cache = newCache();
        auto o = options({ VideoProcessingMode::wav2lipHD });
        // Also a plain function, so the exception comes out of the call itself, before any task
        // exists.
        o.previewHandler = []() -> QCoro::Task<void> {
            throw platform::ErrorException({ QStringLiteral("Preview"), 7, QStringLiteral("no listener") });
        };
        EXPECT_THROW(testing_support::runTask(cache->prepare(video("astronaut.mp4"), o), std::chrono::seconds(60)),
            platform::ErrorException);
        // The state moves on to readyToPreview after the preview handler has succeeded, so a
        // throwing handler leaves it here.
        EXPECT_EQ(cache->preparationState, State::preparingPreview);
        const QByteArray first = bytes(cache->cacheURL + "/frames.json");
        // The writer escapes slashes, so the raw file holds a backslash before the slash in the
        // name.
        EXPECT_TRUE(first.contains(R"("frame":"frames\/000000.jpg")"));
        EXPECT_FALSE(first.contains("true")) << "the preview's list has no crops yet";
    }
    {
        auto cache = newCache();
        auto o = options({ VideoProcessingMode::wav2lipHD });
        // The options and the handler hold copies of the token, and cancelling one copy must be
        // seen through the other.
        platform::CancelToken token;
        o.cancelToken = token;
        o.progressHandler = [token](const platform::Progress& p) {
            // Cancels early in the run, at a tenth of the progress. How many records exist by then
            // is not fixed, so the loop below checks their order and not their number.
            if (p.fractionCompleted() >= 0.1)
                token.cancel();
        };
        EXPECT_THROW(testing_support::runTask(cache->prepare(video("astronaut.mp4"), o), std::chrono::seconds(60)),
            platform::CancellationError);
        EXPECT_EQ(cache->preparationState, State::preparingPreview);
        for (size_t n = 0; n < cache->framesData.size(); ++n)
            EXPECT_EQ(cache->framesData[n]->index, int64_t(n)) << "the records made so far, in order";
    }
    {
        // A name that would leave the cache root is refused with an error result, not with an
        // exception.
        auto unsafe = AvatarCache::create(QStringLiteral("../elsewhere"));
        EXPECT_FALSE(unsafe);
    }
}

TEST_F(PreparationTest, ALinkInTheCachesPlaceIsRemovedNotEmptied)
{
    const QString outside = path("outside");
    QDir().mkpath(outside);
    QFile keep(outside + "/keep.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    auto cache = newCache();
    // The link takes the place of the cache folder, so its parent must exist first. Nothing has
    // been prepared yet, so the path itself is free.
    QDir().mkpath(QFileInfo(cache->cacheURL).path());
    ASSERT_TRUE(QFile::link(outside, cache->cacheURL));

    auto o = options({ VideoProcessingMode::wav2lipHD });
    // At 25 frames a second the frames lie at 0, 0.04, 0.08 and 0.12; the fourth is the first one
    // later than 0.1, so the run stays short.
    o.untilSeconds = 0.1;
    testing_support::runTask(cache->prepare(video("astronaut.mp4"), o), std::chrono::seconds(60));
    EXPECT_TRUE(QFile::exists(outside + "/keep.txt"));
    EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList { "keep.txt" })
        << "nothing was written through the link";
    // The link has given way to a real folder that holds a complete cache.
    EXPECT_FALSE(QFileInfo(cache->cacheURL).isSymLink());
    EXPECT_TRUE(cache->isValid());
}

// A detector file that lies fails this companion's preparation with its name and the reason; the
// process goes on. Here a BatchNormalization follows a convolution whose bias holds fewer values
// than its dims: folding the two used to write past the bias.
TEST_F(PreparationTest, AFaceModelThatCannotLoadFailsThePreparation)
{
    onnx::ModelProto detector;
    std::ifstream in(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx", std::ios::binary);
    ASSERT_TRUE(detector.ParseFromIstream(&in));
    auto& graph = *detector.mutable_graph();
    ASSERT_EQ(graph.node(0).op_type(), "Conv");
    ASSERT_EQ(graph.node(0).input(2), "gray_b");
    // The convolution's result gets a new name so that the added node can produce the old one, and
    // the nodes that read it need no change.
    graph.mutable_node(0)->set_output(0, "gray_raw");
    auto& norm = *graph.add_node();
    norm.set_op_type("BatchNormalization");
    norm.set_name("gray_norm");
    // In ONNX order these are the data, scale, bias, mean and variance. Scale and variance of one
    // with bias and mean of zero leave the data nearly unchanged.
    for (const char* input : { "gray_raw", "one", "zero", "zero", "one" })
        norm.add_input(input);
    norm.add_output("gray");
    // A new node is added at the end, but ONNX wants nodes listed after those that feed them.
    // Swapping it down one place at a time puts it at index 1, right after the convolution, and
    // keeps the order of the others.
    for (int i = graph.node_size() - 1; i > 1; --i)
        graph.mutable_node()->SwapElements(i, i - 1);
    for (auto& tensor : *graph.mutable_initializer()) {
        // A tensor may keep its values in either field, so both are emptied. The dims stay, which
        // gives a shape that promises more values than there are.
        if (tensor.name() == "gray_b") {
            tensor.clear_float_data();
            tensor.clear_raw_data();
        }
    }
    ASSERT_TRUE(QDir().mkpath(path("models")));
    // The file name is kept because the expected error message quotes it.
    const QString modelPath = path("models/s3fdFP_720_1024.onnx");
    std::ofstream out(modelPath.toStdString(), std::ios::binary);
    ASSERT_TRUE(detector.SerializeToOstream(&out));
    // Closing flushes the model to disk before the preparation reads it.
    out.close();

    auto cache = newCache();
    auto o = options({ VideoProcessingMode::wav2lip });
    o.faceDetectionModelPath = modelPath;
    try {
        testing_support::runTask(cache->prepare(video("astronaut.mp4"), o), std::chrono::seconds(60));
        ADD_FAILURE() << "prepared with a detector that cannot load";
    } catch (const platform::ErrorException& error) {
        const QString message = error.error().message;
        EXPECT_TRUE(message.contains("s3fdFP_720_1024.onnx: initialiser \"gray_b\" holds 0 values"))
            << message.toStdString();
    }
    EXPECT_NE(cache->preparationState, State::finished);
}

} // namespace
