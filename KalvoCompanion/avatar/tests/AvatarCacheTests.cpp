/*
 * Checks how an avatar cache reads, judges and deletes its folder, without running a preparation.
 * The fixture redirects the cache root and the shipped resources into a temporary folder, and its
 * helpers write frame lists, images and crops there by hand. A test then creates or decodes a
 * cache over those files and looks at its state, validity, image paths and face rectangle. Since
 * frames are loaded when the object is made while validity looks at the disk on each call, the
 * tests reopen a cache after changing its frame list but may reuse it after changing images. The
 * later tests cover links, oversized lists and rectangles out of range.
 */
#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/AvatarCacheCrops.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/imgcodecs.hpp>

namespace {

using kalvo::AvatarCache;
using State = AvatarCache::PreparationState;

class AvatarCacheTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        // Decoded caches can fall back to the shipped resources, so that root is redirected as
        // well.
        qputenv("KALVO_RESOURCES_DIR", path("resources").toUtf8());
    }
    void TearDown() override
    {
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("KALVO_RESOURCES_DIR");
    }
    // Spells out where a cache folder lies under the root set above; the first test compares it
    // with the cache's own path.
    QString folder(const QString& directory = QStringLiteral("c0ffee"))
    {
        return path("cache/com.orbisk.pardilune/Speakers/" + directory);
    }
    void write(const QString& file, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        // A fatal assertion in a helper leaves just the helper, so the calling test goes on with
        // the failure recorded.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    void writeImage(const QString& file, int width = 100, int height = 200)
    {
        QDir().mkpath(QFileInfo(file).path());
        // OpenCV takes rows before columns, hence height first. The defaults give a picture 100
        // wide and 200 high.
        ASSERT_TRUE(cv::imwrite(file.toStdString(), cv::Mat(height, width, CV_8UC3, cv::Scalar(9, 9, 9))));
    }
    // An index and face/mask images for `count` crops in a model folder.
    void writeCrops(const QString& modelFolder, int count)
    {
        QByteArray index = "[";
        for (int n = 0; n < count; ++n) {
            writeImage(QStringLiteral("%1/%2_face.png").arg(modelFolder).arg(n), 96, 96);
            writeImage(QStringLiteral("%1/%2_mask.png").arg(modelFolder).arg(n), 96, 96);
            // The comma goes before each record except the first, so two crops give two objects
            // with one comma between them, and a count of zero gives an empty array.
            index += QByteArray(n ? "," : "") + R"({"X":0,"Y":0,"Width":10,"Height":10})";
        }
        write(modelFolder + "/frames_data.json", index + "]");
    }
    std::shared_ptr<AvatarCache> open(const QString& directory = QStringLiteral("c0ffee"))
    {
        auto cache = AvatarCache::create(directory);
        EXPECT_TRUE(cache) << cache.error().message.toStdString();
        return cache ? cache.value() : nullptr;
    }
};

TEST_F(AvatarCacheTest, StateAndFramesComeFromTheFrameIndex)
{
    // The empty case holds one blank because a truly empty text means that no file is written. The
    // records in the case without crops are stored as 2, 0, 1 and must come back sorted. In the
    // last case a single HD flag on one of two frames is enough for the finished state.
    const struct {
        const char* what;
        QByteArray framesJson; // empty: no file
        bool asFolder;
        State state;
        std::vector<int64_t> indices;
    } cases[] = {
        { "no file", {}, false, State::initial, {} },
        { "a folder", {}, true, State::initial, {} },
        { "empty", " ", false, State::initial, {} },
        { "an object", R"({"index":0,"valid":true,"valid_hd":true})", false, State::initial, {} },
        { "no crops", R"([{"index":2,"valid":false,"valid_hd":false},{"index":0,"valid":false,"valid_hd":false},
            {"index":1,"valid":false,"valid_hd":false}])",
            false, State::readyToPreview, { 0, 1, 2 } },
        { "one crop", R"([{"index":0,"valid":false,"valid_hd":false},{"index":1,"valid":false,"valid_hd":true}])",
            false, State::finished, { 0, 1 } },
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh folder, so a list or folder left by the case before can't
        // decide its result.
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        if (c.asFolder)
            QDir().mkpath(folder() + "/frames.json");
        else if (!c.framesJson.isEmpty())
            write(folder() + "/frames.json", c.framesJson);
        auto cache = open();
        ASSERT_TRUE(cache) << c.what;
        EXPECT_EQ(cache->preparationState, c.state) << c.what;
        std::vector<int64_t> indices;
        for (const auto& frame : cache->framesData)
            indices.push_back(frame->index);
        EXPECT_EQ(indices, c.indices) << c.what;
        EXPECT_EQ(cache->version, 2);
        EXPECT_EQ(cache->cacheURL, folder());
    }
}

TEST_F(AvatarCacheTest, StoredRecord)
{
    // No cache folder exists yet at this point, which is what sends the lookup to the shipped
    // location.
    auto decoded = AvatarCache::decode(nlohmann::json::parse(R"({"directory":"c0ffee","version":2})"));
    EXPECT_FALSE(decoded->faceRect);
    EXPECT_FALSE(decoded->encode().contains("face_rect"));
    EXPECT_EQ(decoded->cacheURL, path("resources/Mentors/Caches/c0ffee"))
        << "without a downloaded folder the shipped location is used, existing or not";

    // The same directory name now resolves to the cache root, because the folder exists there.
    QDir().mkpath(folder());
    auto withRect = AvatarCache::decode(
        nlohmann::json::parse(R"({"directory":"c0ffee","version":1,"face_rect":[[0.25,0.5],[0.125,0.2]]})"));
    EXPECT_EQ(withRect->cacheURL, folder());
    // The stored form is two pairs, origin and then size, and encoding gives the same JSON back.
    EXPECT_EQ(withRect->faceRect, QRectF(0.25, 0.5, 0.125, 0.2));
    EXPECT_EQ(withRect->encode(),
        nlohmann::json::parse(R"({"directory":"c0ffee","version":1,"face_rect":[[0.25,0.5],[0.125,0.2]]})"));

    // In turn: no version, a version that is text, no directory, a path that climbs out, an
    // absolute path and a nested one. A directory must be a single plain name.
    for (const char* bad : { R"({"directory":"c0ffee"})", R"({"directory":"c0ffee","version":"2"})", R"({"version":2})",
             R"({"directory":"../../etc","version":2})", R"({"directory":"/tmp/x","version":2})",
             R"({"directory":"a/b","version":2})" }) {
        EXPECT_THROW(AvatarCache::decode(nlohmann::json::parse(bad)), platform::DecodingError) << bad;
    }
    // Creating reports a bad name as an error result, where decoding throws.
    auto refused = AvatarCache::create(QStringLiteral("../x"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(AvatarCache::isFailure(refused.error(), AvatarCache::Failure::invalidCache));
}

TEST_F(AvatarCacheTest, ValidityAndFrameURLs)
{
    writeImage(folder() + "/frames/000000.jpg");
    writeImage(folder() + "/frames/000001.jpg");
    write(folder() + "/frames.json",
        R"([{"index":0,"frame":"frames\/000000.jpg","valid":false,"valid_hd":true,"mask":"wav2lip_hd\/0_mask.png"},
              {"index":2,"valid":false,"valid_hd":false},
              {"index":1,"frame":"frames/000001.jpg","valid":false,"valid_hd":true}])");
    // Two frames are flagged for HD but there is one crop, so the counts don't match until a
    // second is written below.
    writeCrops(folder() + "/wav2lip_hd", 1);
    auto cache = open();
    EXPECT_FALSE(cache->isValid()) << "the second flagged frame has no crop";
    // The object is not reopened: its next validity check finds the new crops on disk.
    writeCrops(folder() + "/wav2lip_hd", 2);
    EXPECT_TRUE(cache->isValid()) << "a frame without any image name is skipped";
    auto urls = cache->frameURLs();
    ASSERT_TRUE(urls);
    // Three records give two paths, since the one with index 2 names no image.
    EXPECT_EQ(urls.value(), (QStringList { folder() + "/frames/000000.jpg", folder() + "/frames/000001.jpg" }));
    EXPECT_TRUE(cache->wav2LipFaceRect) << "filled from the crop index";

    cache->updateValidFrames(kalvo::VideoProcessingMode::wav2lipHD);
    // The two records flagged for HD are picked; the third is flagged for neither mode.
    ASSERT_EQ(cache->validFramesData.size(), 2u);
    EXPECT_EQ(cache->validFramesData[0], cache->framesData[0]) << "the same record object";
    // Names are stored relative to the cache folder and turned into full paths here; the escaped
    // slash in the list reads as a plain one.
    EXPECT_EQ(cache->framesData[0]->maskFileURL, folder() + "/wav2lip_hd/0_mask.png");
    EXPECT_EQ(cache->framesData[1]->frameFileURL, folder() + "/frames/000001.jpg");
    cache->updateValidFrames(kalvo::VideoProcessingMode::wav2lip);
    // The call replaces the earlier list and does not add to it: no record is flagged for this
    // mode, so nothing remains.
    EXPECT_TRUE(cache->validFramesData.empty());

    QFile::remove(folder() + "/frames/000001.jpg");
    EXPECT_FALSE(cache->isValid()) << "one missing display image";
    auto invalid = cache->frameURLs();
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(AvatarCache::isFailure(invalid.error(), AvatarCache::Failure::invalidCache));

    // A cache may be valid and still have no image to show. Asking for its paths then fails as
    // empty, which callers can tell apart from the invalid case above.
    write(folder("other") + "/frames.json", R"([{"index":0,"valid":false,"valid_hd":false}])");
    auto nameless = open(QStringLiteral("other"));
    EXPECT_TRUE(nameless->isValid());
    auto empty = nameless->frameURLs();
    ASSERT_FALSE(empty);
    EXPECT_TRUE(AvatarCache::isFailure(empty.error(), AvatarCache::Failure::emptyCache));

    writeImage(folder("old") + "/frames/000000.jpg");
    write(
        folder("old") + "/frames.json", R"([{"index":0,"frame":"frames/000000.jpg","valid":false,"valid_hd":false}])");
    auto old = AvatarCache::decode(nlohmann::json::parse(R"({"directory":"old","version":1})"));
    // The frames of a version 1 cache are still loaded; the version counts against it just in the
    // validity check.
    EXPECT_EQ(old->framesData.size(), 1u);
    EXPECT_FALSE(old->isValid()) << "version 1";

    write(folder("escape") + "/frames.json",
        R"([{"index":0,"frame":"../c0ffee/frames/000000.jpg","valid":true,"valid_hd":true}])");
    EXPECT_FALSE(open(QStringLiteral("escape"))->isValid()) << "a name climbing out of the cache is never readable";
}

// The mean crop has x 15, y 30, width 30 and height 40 in a picture 100 wide and 200 high. Divided
// by the picture size that is 0.15, 0.15, 0.3 and 0.2. The origin moves from the top to the
// bottom, so y becomes 1 - 0.15 - 0.2 = 0.65.
TEST_F(AvatarCacheTest, MeanCropIsNormalisedFromTheFirstFrame)
{
    writeImage(folder() + "/frames/000000.jpg", 100, 200);
    write(folder() + "/frames.json", R"([{"index":0,"frame":"frames/000000.jpg","valid":false,"valid_hd":false}])");
    // The HD index is preferred, so as long as it exists this file must not be touched. Once the
    // HD index is removed below, this one is tried and fails to parse.
    write(folder() + "/wav2lip/frames_data.json", "garbage that must not be read");
    write(folder() + "/wav2lip_hd/frames_data.json",
        R"([{"X":10,"Y":20,"Width":30,"Height":40},{"X":20,"Y":40,"Width":30,"Height":40}])");
    auto cache = open();
    ASSERT_TRUE(cache->frameURLs());
    ASSERT_TRUE(cache->wav2LipFaceRect);
    EXPECT_DOUBLE_EQ(cache->wav2LipFaceRect->x(), 0.15);
    EXPECT_DOUBLE_EQ(cache->wav2LipFaceRect->y(), 1 - 30.0 / 200 - 40.0 / 200);
    EXPECT_DOUBLE_EQ(cache->wav2LipFaceRect->width(), 0.3);
    EXPECT_DOUBLE_EQ(cache->wav2LipFaceRect->height(), 0.2);

    QFile::remove(folder() + "/wav2lip_hd/frames_data.json");
    EXPECT_FALSE(cache->loadWav2LipFaceRect(folder() + "/frames/000000.jpg")) << "the wav2lip file is malformed";
    QFile::remove(folder() + "/wav2lip/frames_data.json");
    // With neither index left there is nothing to average, which is also reported as a failure.
    EXPECT_FALSE(cache->loadWav2LipFaceRect(folder() + "/frames/000000.jpg"));
}

TEST_F(AvatarCacheTest, CleanupRemovesOnlyADownloadedCacheThatIsNotInitial)
{
    QDir().mkpath(folder());
    // The folder is empty, so the cache is initial and cleanup does nothing.
    auto initial = open();
    initial->cleanup();
    EXPECT_TRUE(QDir(folder()).exists()) << "an initial cache is left alone";

    write(folder() + "/frames.json", R"([{"index":0,"valid":false,"valid_hd":false}])");
    auto ready = open();
    ASSERT_EQ(ready->preparationState, State::readyToPreview);
    ready->cleanup();
    EXPECT_FALSE(QDir(folder()).exists());
    EXPECT_EQ(ready->preparationState, State::initial);
    // Cleanup deletes the files and resets the state, but the records already loaded stay in
    // memory.
    EXPECT_EQ(ready->framesData.size(), 1u);

    write(path("resources/Mentors/Caches/shipped/frames.json"), R"([{"index":0,"valid":true,"valid_hd":true}])");
    auto shipped = AvatarCache::decode(nlohmann::json::parse(R"({"directory":"shipped","version":2})"));
    ASSERT_EQ(shipped->preparationState, State::finished);
    // This cache is finished, so its state would allow deletion; it is kept because it lies in the
    // shipped resources.
    shipped->cleanup();
    EXPECT_TRUE(QFile::exists(path("resources/Mentors/Caches/shipped/frames.json")));
    EXPECT_EQ(shipped->preparationState, State::finished);
}

TEST_F(AvatarCacheTest, LinksInACacheAreNeitherReadThroughNorDeletedThrough)
{
    // What lies outside the caches: a file that must survive and a finished cache's files.
    const QString outside = path("outside");
    write(outside + "/keep.txt", "precious");
    writeImage(outside + "/frames/000000.jpg");
    writeCrops(outside + "/wav2lip_hd", 1);
    const QByteArray list = R"([{"index":0,"frame":"frames/000000.jpg","valid":false,"valid_hd":true}])";
    write(outside + "/frames.json", list);
    // Drops the last path component, which makes the parent folder and leaves the cache's own
    // place free for the link.
    QDir().mkpath(folder().section('/', 0, -2));

    // The cache folder itself a link: nothing is read through it; cleaning removes only the link.
    ASSERT_TRUE(QFile::link(outside, folder()));
    auto linked = open();
    EXPECT_FALSE(linked->isValid());
    EXPECT_FALSE(linked->frameURLs());
    // Cleanup leaves an initial cache alone, so the state is set by hand to make it reach the
    // deletion.
    linked->preparationState = State::finished;
    linked->cleanup();
    EXPECT_FALSE(QFileInfo(folder()).isSymLink());
    // Names come back sorted, and folders are left out by the filter, so just the two files are
    // expected.
    EXPECT_EQ(QDir(outside).entryList(QDir::Files), (QStringList { "frames.json", "keep.txt" }));
    EXPECT_TRUE(QFile::exists(outside + "/frames/000000.jpg"));

    // A real cache folder with links inside, each refused on its own.
    const struct {
        const char* what;
        QString link; // inside the cache
        QString target;
    } cases[] = {
        { "frames folder", "frames", outside + "/frames" },
        { "frame image", "frames/000000.jpg", outside + "/frames/000000.jpg" },
        { "crop folder", "wav2lip_hd", outside + "/wav2lip_hd" },
        { "crop image", "wav2lip_hd/0_face.png", outside + "/wav2lip_hd/0_face.png" },
        { "crop index", "wav2lip_hd/frames_data.json", outside + "/wav2lip_hd/frames_data.json" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        writeImage(folder() + "/frames/000000.jpg");
        writeCrops(folder() + "/wav2lip_hd", 1);
        write(folder() + "/frames.json", list);
        // The link targets were made by the same helpers with the same contents, so once this
        // passes, the link is the one thing that can make the cache invalid.
        ASSERT_TRUE(open()->isValid()) << "the same cache without the link";
        const QString inside = folder() + "/" + c.link;
        // The real entry has to go first, because a link can't be made over an existing file or
        // folder.
        QFileInfo(inside).isDir() ? QDir(inside).removeRecursively() : QFile::remove(inside);
        ASSERT_TRUE(QFile::link(c.target, inside));
        auto cache = open();
        EXPECT_FALSE(cache->isValid());
        EXPECT_FALSE(cache->frameURLs());
        // The list flags an HD crop, so the state is finished and cleanup does delete. It must
        // take the folder with the link in it and leave the target, which is checked after the
        // loop.
        cache->cleanup();
        EXPECT_FALSE(QFileInfo::exists(folder()));
    }
    EXPECT_TRUE(QFile::exists(outside + "/keep.txt"));
    EXPECT_TRUE(QFile::exists(outside + "/frames/000000.jpg"));
    EXPECT_TRUE(QFile::exists(outside + "/wav2lip_hd/0_face.png"));
    EXPECT_TRUE(QFile::exists(outside + "/wav2lip_hd/frames_data.json"));

    // The frame list itself a link: the cache reads as empty.
    QDir().mkpath(folder());
    ASSERT_TRUE(QFile::link(outside + "/frames.json", folder() + "/frames.json"));
    EXPECT_TRUE(open()->framesData.empty());

    // Making crops for a cache whose crop folder is a link empties neither that folder nor the
    // frames it would be made from.
    QDir(folder()).removeRecursively();
    writeImage(folder() + "/frames/000000.jpg");
    // The detector path passed below names no file and the result is dropped: what counts is that
    // the link is replaced or removed while the files behind it stay.
    ASSERT_TRUE(QFile::link(outside + "/wav2lip_hd", folder() + "/wav2lip_hd"));
    (void)kalvo::makeCrops(folder(), { folder() + "/frames/000000.jpg" }, kalvo::VideoProcessingMode::wav2lipHD,
        path("no-such-model.onnx"));
    EXPECT_TRUE(QFile::exists(outside + "/wav2lip_hd/0_face.png"));
    EXPECT_FALSE(QFileInfo(folder() + "/wav2lip_hd").isSymLink());
}

TEST_F(AvatarCacheTest, OversizedOrOutOfRangeIndexFilesAreRefused)
{
    // A frame list larger than any video makes is not parsed at all.
    QByteArray huge = "[";
    const QByteArray record = R"({"index":0,"frame":"frames/000000.jpg","valid":false,"valid_hd":false})";
    // Records are added until the text passes the limit, and the last one closes the array. The
    // result is well-formed JSON, so its size is what gets it refused.
    while (huge.size() <= kalvo::maximumFrameFileBytes)
        huge += record + ",";
    huge += record + "]";
    write(folder() + "/frames.json", huge);
    auto cache = open();
    EXPECT_TRUE(cache->framesData.empty());
    EXPECT_EQ(cache->preparationState, State::initial);

    // A crop index with a rectangle no frame has makes the cache invalid.
    writeImage(folder() + "/frames/000000.jpg");
    write(folder() + "/frames.json", R"([{"index":0,"frame":"frames/000000.jpg","valid":false,"valid_hd":true}])");
    writeCrops(folder() + "/wav2lip_hd", 1);
    // Shows that the cache is valid before its index is changed.
    ASSERT_TRUE(open()->isValid());
    // 1e308 still fits in a double, so it parses as a finite number, and it takes a range check to
    // refuse it.
    write(folder() + "/wav2lip_hd/frames_data.json", R"([{"X":0,"Y":0,"Width":1e308,"Height":10}])");
    EXPECT_FALSE(open()->isValid());
    // The face rectangle is refused for the same index, so an absurd width never reaches the mean.
    EXPECT_FALSE(open()->loadWav2LipFaceRect(folder() + "/frames/000000.jpg"));
}

} // namespace
