/*
 * Checks that a cache with crops for one lip-sync model gains the other model's crops from its
 * stored frames, and that a later run reuses them. The fixture points the cache root and the model
 * store at a temporary folder, writes a small cache by hand and runs lip-sync preparation through
 * a fresh player view. The test prepares twice, reloading the cache from disk in between, and
 * counts the matching info messages of both runs. Those messages arrive through a Qt message
 * handler that shares a mutex-guarded list pointer with the test.
 */
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <mutex>

using namespace kalvo;
using namespace std::chrono_literals;

namespace {

// Guards both the pointer and the list behind it, since Qt calls a message handler on whichever
// thread logs.
std::mutex linesMutex;
QStringList* infoLines = nullptr;
void captureInfo(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    std::lock_guard lock(linesMutex);
    if (infoLines && type == QtInfoMsg)
        infoLines->append(message);
}

// A cache as prepared before both models were supported: frames with a "face" the tiny detector
// finds (a white square) and crops for the HD model only. Only the original model is installed.
class OlderCacheTest : public testing_support::TempDirTest {
protected:
    static constexpr int frameCount = 4;

    void SetUp() override
    {
        // Must be set before a cache is created, because the cache folder lies under this root.
        qputenv("XDG_CACHE_HOME", path("caches").toUtf8());
        resetLipSyncModelChoice();
        QDir().mkpath(path("models"));
        const QString good = QStringLiteral(KALVO_TEST_MODELS_DIR "/good/");
        const QString detector = QStringLiteral(KALVO_MODELS_SOURCE_DIR "/");
        for (const auto& [from, name] : { std::pair { good, "Wav2LipOriginal.onnx" }, { good, "Wav2LipOriginal.json" },
                 { detector, "s3fdFP_720_1024.onnx" }, { detector, "s3fdFP_720_1024.json" } })
            ASSERT_TRUE(QFile::copy(from + name, path("models/") + name)) << name;
    }
    void TearDown() override
    {
        resetLipSyncModelChoice();
        qunsetenv("XDG_CACHE_HOME");
    }

    std::shared_ptr<AvatarCache> writeOlderCache(const QString& directory)
    {
        // This first object just tells where the folder is; the one returned is created again
        // below, after the files exist, so that it loads them from disk.
        auto created = AvatarCache::create(directory);
        EXPECT_TRUE(created.ok());
        const QString folder = created.value()->cacheURL;
        QDir().mkpath(folder + "/frames");
        QDir().mkpath(folder + "/wav2lip_hd");
        std::vector<FrameDataRef> records;
        std::vector<QRectF> crops;
        QImage face(192, 288, QImage::Format_RGB32);
        face.fill(Qt::white);
        for (int n = 0; n < frameCount; ++n) {
            QImage frame(384, 256, QImage::Format_RGB32);
            frame.fill(QColor(30, 30, 30));
            // The square covers x 168 to 232 and y 120 to 184 of the 384 by 256 frame. The crop
            // stored below starts at the same corner but is 74 high, so it reaches ten pixels
            // under the square.
            QPainter(&frame).fillRect(168, 120, 64, 64, Qt::white);
            const QString name = QString::asprintf("frames/%06d.jpg", n);
            frame.save(folder + "/" + name, "JPEG", 95);
            auto record = std::make_shared<FrameData>(n, name);
            // Setting the HD flag alone is what makes this cache lack the original model's crops.
            record->hasValidWav2LipHDFrame = true;
            face.save(QString("%1/wav2lip_hd/%2_face.png").arg(folder).arg(n));
            face.save(QString("%1/wav2lip_hd/%2_mask.png").arg(folder).arg(n));
            crops.push_back(QRectF(168, 120, 64, 74));
            records.push_back(record);
        }
        QFile list(folder + "/frames.json");
        EXPECT_TRUE(list.open(QIODevice::WriteOnly) && list.write(encodeFrameList(records)) > 0);
        list.close();
        QFile index(folder + "/wav2lip_hd/frames_data.json");
        EXPECT_TRUE(index.open(QIODevice::WriteOnly) && index.write(encodeCropIndex(crops)) > 0);
        index.close();
        auto cache = AvatarCache::create(directory);
        EXPECT_TRUE(cache.ok() && cache.value()->isValid());
        return cache.value();
    }

    // Prepares lip-sync in a fresh view; whether it worked.
    bool prepare(const std::shared_ptr<AvatarCache>& cache)
    {
        AvatarPlayerView::Options options;
        options.modelStore = platform::ml::ModelStore({ path("models").toStdString() });
        options.sessionOptions.backend = platform::ml::Backend::OpenCvDnn;
        // The view gets the address of a fixture member, which outlives the view made in this
        // call.
        options.playedDuration = &playedDuration;
        options.restartIdleTimer = [] {};
        AvatarPlayerView view(options);
        EXPECT_TRUE(view.play(cache).ok());
        // An empty value means the callback has not run yet, which keeps a reported false apart
        // from no answer. On a timeout the method also returns false.
        std::optional<bool> prepared;
        view.prepareHDInference(cache, [&](bool ok) { prepared = ok; });
        EXPECT_TRUE(testing_support::waitUntil([&] { return prepared.has_value(); }, 30s));
        return prepared.value_or(false);
    }

    platform::Published<double> playedDuration { 0.0 };
};

} // namespace

TEST_F(OlderCacheTest, TheOriginalModelsCropsAreMadeFromTheFramesOnceAndKept)
{
    const QString directory = QStringLiteral("00112233445566778899aabbccddeeff");
    auto cache = writeOlderCache(directory);

    QStringList lines;
    // The pointer is set before the handler is installed, so the first message is already
    // collected.
    infoLines = &lines;
    auto previous = qInstallMessageHandler(captureInfo);
    const bool first = prepare(cache);
    // A later run finds the crops and makes nothing.
    auto reloaded = AvatarCache::create(directory);
    const bool second = reloaded.ok() && prepare(reloaded.value());
    // The previous handler goes back first, then the pointer is cleared under the lock: a message
    // still being appended on another thread finishes before the local list can go away.
    qInstallMessageHandler(previous);
    {
        std::lock_guard lock(linesMutex);
        infoLines = nullptr;
    }

    EXPECT_TRUE(first) << "the face stays still";
    EXPECT_TRUE(second);
    // Exactly one message over both runs: the first makes the crops, the second finds them.
    EXPECT_EQ(lines.filter("no wav2lip crops: making them from its frames").size(), 1)
        << lines.join('\n').toStdString();
    ASSERT_TRUE(reloaded.ok());
    EXPECT_TRUE(reloaded.value()->isValid());
    for (const auto& frame : reloaded.value()->framesData) {
        EXPECT_TRUE(frame->hasValidWav2LipFrame) << frame->index;
        EXPECT_TRUE(frame->hasValidWav2LipHDFrame) << frame->index;
    }
    const QString crops = reloaded.value()->cacheURL + "/wav2lip/";
    EXPECT_TRUE(QFile::exists(crops + "frames_data.json"));
    // The last face, number 3, is 96 by 96, whereas the HD faces written by hand are 192 by 288,
    // so it can't be a copy of those.
    EXPECT_EQ(QImage(crops + QString::number(frameCount - 1) + "_face.png").size(), QSize(96, 96));
}
