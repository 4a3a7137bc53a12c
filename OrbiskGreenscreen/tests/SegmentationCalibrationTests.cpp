// An installed segmentation model without int8 ranges, calibrated at its first use on the frames
// it is given.
#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"
#include "testing/InferenceRoute.h"

#include <QLoggingCategory>
#include <QStringList>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <sys/fsuid.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform::ml;

namespace {

const fs::path kCalibrationModels = fs::path(KALVO_GREENSCREEN_TEST_MODELS) / "calibration";
// Enough frames for a calibration: it keeps one in six until it has sixteen.
constexpr int kFramesToCalibrate = 16 * 6;

// A head and shoulders over a textured background, moved and lit differently for each index.
PixelBufferRef figureFrame(int index, int size = 96)
{
    auto buffer = platform::PixelBuffer::create(size, size);
    const double centre = size * (0.3 + 0.04 * (index % 11)), light = 0.6 + 0.08 * (index % 6);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
            const bool head = std::hypot((x - centre) / (0.14 * size), (y - 0.32 * size) / (0.18 * size)) < 1;
            const bool body = std::hypot((x - centre) / (0.38 * size), (y - size) / (0.5 * size)) < 1;
            const double texture = 40 * std::sin(x / 5.0 + index) * std::cos(y / 7.0);
            const int b = head || body ? 120 + ((y / 4) % 2) * 30 : int(70 + texture);
            const int g = head || body ? 150 : int(90 + texture / 2);
            const int r = head || body ? 210 - y / 3 : int(60 + texture);
            p[0] = uint8_t(std::clamp(b * light, 0.0, 255.0));
            p[1] = uint8_t(std::clamp(g * light, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(r * light, 0.0, 255.0));
            p[3] = 255;
        }
    return buffer;
}

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps what the calibration writes to the log.
class CalibrationLog {
public:
    CalibrationLog()
    {
        std::lock_guard lock(mutex());
        lines().clear();
        previous() = qInstallMessageHandler(keep);
    }
    ~CalibrationLog() { qInstallMessageHandler(previous()); }
    int count(const char* text) const
    {
        std::lock_guard lock(mutex());
        return int(lines().filter(QLatin1String(text)).size());
    }
    QString all() const
    {
        std::lock_guard lock(mutex());
        return lines().join(QLatin1Char('\n'));
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static QStringList& lines()
    {
        static QStringList kept;
        return kept;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void keep(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (QLatin1String(context.category).endsWith(QLatin1String(".SegmentationCalibration"))) {
            std::lock_guard lock(mutex());
            lines() << message;
        }
        if (previous())
            previous()(type, context, message);
    }
};

// A model of the tiny set copied into a folder of its own, and the user's cache in another.
class SegmentationCalibrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/segmentation-calibration.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        // Open to every user: a test that reads and writes as another user reaches it.
        fs::permissions(root,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                | fs::perms::others_exec);
        fs::create_directories(root / "cache");
        fs::permissions(root / "cache", fs::perms::all);
        if (const char* cache = std::getenv("XDG_CACHE_HOME"))
            previousCache = cache;
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    void TearDown() override
    {
        if (previousCache)
            setenv("XDG_CACHE_HOME", previousCache->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        std::error_code error;
        fs::permissions(root / "models", fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(root, error);
    }

    fs::path install(const char* kind)
    {
        fs::create_directories(root / "models");
        for (const char* file : { "OrbiskGreenscreen.onnx", "OrbiskGreenscreen.json" })
            fs::copy_file(kCalibrationModels / kind / file, root / "models" / file);
        return root / "models" / "OrbiskGreenscreen.onnx";
    }
    fs::path manifest() const { return root / "models" / "OrbiskGreenscreen.json"; }
    fs::path cachedRanges() const { return root / "cache" / "kalvo-companion" / "models" / "OrbiskGreenscreen.json"; }

    // Frames `first`... through the model; every one gives a mask.
    static void run(ZVKOrbiskGreenScreenSegmentation& segmentation, int first, int count)
    {
        for (int i = first; i < first + count; ++i)
            ASSERT_TRUE(segmentation.runWithPixelBuffer(figureFrame(i).get())) << "frame " << i;
    }
    // Through a calibration: the frames it takes, its end, and the frame after it.
    static void calibrate(ZVKOrbiskGreenScreenSegmentation& segmentation)
    {
        run(segmentation, 0, kFramesToCalibrate);
        segmentation.waitForCalibration();
        run(segmentation, kFramesToCalibrate, 1);
    }

    fs::path root;
    std::optional<std::string> previousCache;
};

// The int8 masks of frames the calibration never saw (the figure elsewhere, in other light), with
// the ranges the manifest holds, against fp32's: their PSNR (dB), as the calibration's check
// measures it.
double int8MaskPsnr(const fs::path& model)
{
    auto int8 = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model, Precision::Int8);
    auto fp32 = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model, Precision::Fp32);
    EXPECT_TRUE(int8 && fp32);
    if (!int8 || !fp32)
        return 0;
    EXPECT_EQ(int8->backendName(), testing_support::automaticRoute(Precision::Int8))
        << "the manifest's ranges make an int8 route";
    std::vector<float> expected, actual;
    for (int index : { 1001, 1003, 1005, 1010 }) {
        const auto frame = figureFrame(index);
        for (auto [segmentation, masks] : { std::pair { fp32.get(), &expected }, std::pair { int8.get(), &actual } }) {
            const auto mask = segmentation->runWithPixelBuffer(frame.get());
            EXPECT_TRUE(mask);
            if (!mask)
                return 0;
            for (int y = 0; y < mask->height(); ++y)
                for (int x = 0; x < mask->width(); ++x)
                    masks->push_back(mask->baseAddress()[y * mask->bytesPerRow() + x]);
        }
    }
    return peakSignalToNoiseRatio(expected, actual, 255.0);
}

} // namespace

TEST_F(SegmentationCalibrationTest, FirstUseCalibratesTheModelIntoItsManifestAndTheNextStartRunsInt8AtOnce)
{
    const auto model = install("convertible");
    const auto before = nlohmann::json::parse(readAll(manifest()));
    CalibrationLog log;
    {
        // Stopped before it has its frames: nothing is measured, and the next start may try.
        auto early = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
        ASSERT_TRUE(early);
        run(*early, 0, 20);
    }
    auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
    ASSERT_TRUE(segmentation);
    EXPECT_EQ(segmentation->backendName(), testing_support::automaticRoute(Precision::Fp32))
        << "fp32 until the calibration has passed";
    calibrate(*segmentation);
    EXPECT_EQ(segmentation->backendName(), testing_support::automaticRoute(Precision::Int8)) << log.all().toStdString();
    EXPECT_EQ(log.count("runs int8 from now on"), 1) << log.all().toStdString();

    // The ranges join the manifest's other keys; the user's cache is left alone.
    const auto after = nlohmann::json::parse(readAll(manifest()));
    EXPECT_EQ(after.at("inputs"), before.at("inputs"));
    EXPECT_EQ(after.at("outputs"), before.at("outputs"));
    ASSERT_TRUE(after.contains("activation_scales"));
    EXPECT_GE(after.at("activation_scales").size(), 5u) << "a range for the input and every value made";
    EXPECT_FALSE(fs::exists(cachedRanges()));

    // On frames it was not calibrated on, int8 stays within the check's floor of fp32.
    const double psnr = int8MaskPsnr(model);
    EXPECT_GE(psnr, 30.0);
    EXPECT_LT(psnr, 100.0) << "int8 gave fp32's masks: it did not run";

    // The next start takes int8 from its first frame, with nothing to calibrate.
    auto next = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->backendName(), testing_support::automaticRoute(Precision::Int8));
    // A forced route is kept.
    auto forced = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model, Precision::Fp32);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->backendName(), testing_support::automaticRoute(Precision::Fp32));
}

TEST_F(SegmentationCalibrationTest, AFailingCheckLeavesFp32AndTheManifestAsItWasAndSaysSoOnce)
{
    const auto model = install("cancelling");
    const std::string before = readAll(manifest());
    CalibrationLog log;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
        ASSERT_TRUE(segmentation);
        calibrate(*segmentation);
        EXPECT_EQ(segmentation->backendName(), testing_support::automaticRoute(Precision::Fp32));
        EXPECT_EQ(readAll(manifest()), before);
        EXPECT_FALSE(fs::exists(cachedRanges()));
        // Said once a process, with the measure, not at every camera start.
        EXPECT_EQ(log.count("stays on fp32: int8 with ranges from 12 camera frames gave masks"), 1)
            << log.all().toStdString();
    }
    auto next = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->backendName(), testing_support::automaticRoute(Precision::Fp32));
}

TEST_F(SegmentationCalibrationTest, AReadOnlyModelFolderKeepsTheRangesInTheUsersCacheForThatModelOnly)
{
    const auto model = install("convertible");
    const std::string before = readAll(manifest());
    fs::permissions(root / "models", fs::perms::owner_write, fs::perm_options::remove);
    // Root writes anywhere: the calibration runs as another user's files would see it (the file
    // system's user is per thread and passes to the threads this one starts).
    const bool asRoot = geteuid() == 0;
    if (asRoot)
        setfsuid(65534);
    CalibrationLog log;
    {
        auto segmentation = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
        ASSERT_TRUE(segmentation);
        calibrate(*segmentation);
        EXPECT_EQ(segmentation->backendName(), testing_support::automaticRoute(Precision::Int8))
            << log.all().toStdString();
    }
    if (asRoot)
        setfsuid(0);
    EXPECT_EQ(readAll(manifest()), before);
    ASSERT_TRUE(fs::exists(cachedRanges())) << log.all().toStdString();
    EXPECT_EQ(log.count(("the ranges are in " + cachedRanges().string()).c_str()), 1) << log.all().toStdString();

    auto next = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->backendName(), testing_support::automaticRoute(Precision::Int8))
        << "the cached ranges of this model";
    next.reset();

    // A manifest changed since (another input scaling, say) makes them another model's ranges.
    fs::permissions(root / "models", fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(manifest(), std::ios::app) << "\n";
    auto changed = ZVKOrbiskGreenScreenSegmentation::initWithModelURL(model);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->backendName(), testing_support::automaticRoute(Precision::Fp32));
}
