// Where a lip-synced face lands on screen: through the real player view, its image view's crop
// and aspect fill, in the compact and expanded views' sizes and aspects.
#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/avatar/FrameData.h"
#include "KalvoCompanion/avatar/LipSyncModelChoice.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/avatar/tests/ViewPlacement.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using namespace kalvo;
using namespace std::chrono_literals;

namespace {

// Identical frames of `size` (so only lip-sync changes what is shown) with one face crop at `face`
// for every frame.
std::shared_ptr<AvatarCache> writePlacementCache(const QString& directory, QSize size, const QRectF& face)
{
    auto created = AvatarCache::create(directory);
    if (!created)
        return nullptr;
    const QString folder = created.value()->cacheURL;
    QDir().mkpath(folder + "/frames");
    QDir().mkpath(folder + "/wav2lip");
    QImage frame(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            frame.setPixel(x, y, qRgb(40 + (x * 160) / size.width(), 40 + (y * 160) / size.height(), 90));
    QImage crop(96, 96, QImage::Format_RGB32);
    crop.fill(QColor(230, 40, 200));
    QImage mask = crop;
    QPainter(&mask).fillRect(0, 48, 96, 48, Qt::black);
    std::vector<FrameDataRef> records;
    std::vector<QRectF> crops;
    for (int n = 0; n < 4; ++n) {
        const QString name = QString::asprintf("frames/%06d.jpg", n);
        frame.save(folder + "/" + name, "JPEG", 95);
        auto record = std::make_shared<FrameData>(n, name);
        record->hasValidWav2LipFrame = true;
        records.push_back(record);
        crops.push_back(face);
        crop.save(QString("%1/wav2lip/%2_face.png").arg(folder).arg(n));
        mask.save(QString("%1/wav2lip/%2_mask.png").arg(folder).arg(n));
    }
    QFile list(folder + "/frames.json");
    if (!list.open(QIODevice::WriteOnly) || list.write(encodeFrameList(records)) < 0)
        return nullptr;
    list.close();
    QFile index(folder + "/wav2lip/frames_data.json");
    if (!index.open(QIODevice::WriteOnly) || index.write(encodeCropIndex(crops)) < 0)
        return nullptr;
    index.close();
    auto cache = AvatarCache::create(directory);
    return cache && cache.value()->isValid() ? cache.value() : nullptr;
}

struct PlacementCase {
    const char* name;
    QSize frame;
    QRectF face; // pixels of the frame, origin top left
    QSize view;
    bool cropsFrames; // the compact circle crops around the face; the expanded view does not
};

void PrintTo(const PlacementCase& c, std::ostream* out)
{
    *out << c.name;
}

class AvatarPlayerPlacementTest : public testing_support::TempDirTest,
                                  public ::testing::WithParamInterface<PlacementCase> {
protected:
    void SetUp() override
    {
        qputenv("XDG_CACHE_HOME", path("caches").toUtf8());
        resetLipSyncModelChoice();
    }
    void TearDown() override
    {
        resetLipSyncModelChoice();
        qunsetenv("XDG_CACHE_HOME");
    }
};

} // namespace

// The changed pixels of a lip-synced frame, against the idle frame it replaces, lie inside the face
// rectangle as the view shows it, and cover much of it.
TEST_P(AvatarPlayerPlacementTest, LipSyncedFaceLandsOnTheFaceRectangleAsShown)
{
    const PlacementCase& c = GetParam();
    auto cache
        = writePlacementCache(QStringLiteral("00000000000000000000000000000a%1").arg(c.view.width()), c.frame, c.face);
    ASSERT_TRUE(cache);

    AvatarPlayerView::Options options;
    options.modelStore = platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" });
    options.sessionOptions.backend = platform::ml::Backend::OpenCvDnn;
    platform::Published<double> played { 0.0 };
    options.playedDuration = &played;
    options.restartIdleTimer = [] {};
    std::atomic<int> idleFrames { 0 };
    std::atomic<int> speakingFrames { 0 };
    options.observe = [&](const PlayerPresentation& p) {
        if (p.kind == PlayerPresentation::Kind::idle)
            ++idleFrames;
        else if (p.kind == PlayerPresentation::Kind::speaking)
            ++speakingFrames;
    };
    AvatarPlayerView view(options);
    view.resize(c.view);
    view.show();
    ASSERT_TRUE(view.play(cache).ok());
    view.cropsFrames = c.cropsFrames;
    view.updateCropRect();
    bool prepared = false;
    view.prepareHDInference(cache, [&](bool ok) { prepared = ok; });
    ASSERT_TRUE(testing_support::waitUntil([&] { return prepared; }, 20s));
    // Idle frames decoded for the view as it now is (the frames are all alike).
    const int idleBefore = idleFrames;
    ASSERT_TRUE(testing_support::waitUntil([&] { return idleFrames >= idleBefore + 3; }));
    const QImage idle = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(idle.size(), c.view);

    // A second and a half of speech: lip-synced frames from the first few on.
    view.appendAudio(testing_support::speechSamples(24000));
    view.appendSilence();
    ASSERT_TRUE(testing_support::waitUntil([&] { return speakingFrames >= 3; }, 20s)) << "no lip-synced frame shown";
    const QImage speaking = view.grab().toImage().convertToFormat(QImage::Format_RGB32);

    // Smooth scaling blends a pixel or two across the rectangle's edges.
    const QRectF expected = testing_support::rectInView(c.face, c.frame, QSizeF(c.view), view.outputView()->cropRect());
    const QRectF visible = expected.intersected(QRectF(QPointF(0, 0), QSizeF(c.view)));
    ASSERT_GT(visible.width() * visible.height(), 100) << "the face is not in view";
    const auto changes = testing_support::viewChanges(idle, speaking, expected.adjusted(-2, -2, 2, 2));
    const auto describe = [](const QRectF& r) {
        return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    EXPECT_EQ(changes.outside, 0) << "changed " << describe(changes.bounds) << ", face shown at " << describe(expected);
    // The mask keeps the upper half of the crop: the lower half, at least, changes.
    EXPECT_GT(changes.inside, 0.25 * visible.width() * visible.height())
        << "changed " << describe(changes.bounds) << ", face shown at " << describe(expected);
}

INSTANTIATE_TEST_SUITE_P(ViewSizes, AvatarPlayerPlacementTest,
    ::testing::Values(
        // The compact circle: a square view cropped around the face of a wide video.
        PlacementCase { "compact", QSize(1920, 1080), QRectF(1050, 270, 270, 330), QSize(200, 200), true },
        // The expanded 16:9 window over a wide video, and over a square one it cuts at top and bottom.
        PlacementCase { "expanded", QSize(1920, 1080), QRectF(1050, 270, 270, 330), QSize(480, 270), false },
        PlacementCase { "expandedSquareVideo", QSize(512, 512), QRectF(180, 130, 92, 115), QSize(480, 270), false },
        // A window the user made narrower than the video.
        PlacementCase { "tall", QSize(1280, 720), QRectF(700, 180, 180, 220), QSize(200, 300), false }),
    [](const auto& info) { return std::string(info.param.name); });
