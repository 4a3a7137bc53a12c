// The local companion service's stand-in models, run by the program's own code on her video: the
// face detector puts her lip-sync crops on her face (a detector that boxed the bright wall beside
// her made her lips move on the wall), and the lip-sync model opens her mouth where her lips are
// (an opening above and beside them shows up, magnified, in the expanded window).
#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/FaceDetect.h"
#include "KalvoCompanion/avatar/FaceDetectionModel.h"
#include "KalvoCompanion/avatar/Wav2LipCacheProcessor.h"
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "platform/core/Json.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/PixelBufferUtilities.h"
#include "platform/ml/ModelStore.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kalvo {
namespace {

QString runToEnd(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromLocal8Bit(process.readAll());
    return {};
}

// The service's assets, made once for the suite, and the first frame of her video.
class LocalCompanionModels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            return;
        state = new QTemporaryDir;
        made = runToEnd(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), state->path(),
                QStringLiteral("--assets-only") });
        if (made.isEmpty())
            made = runToEnd(QStringLiteral("ffmpeg"),
                { QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                    QStringLiteral("-i"), state->filePath(QStringLiteral("astra.mp4")), QStringLiteral("-frames:v"),
                    QStringLiteral("1"), state->filePath(QStringLiteral("still.png")) });
    }
    static void TearDownTestSuite()
    {
        delete state;
        state = nullptr;
    }
    void SetUp() override
    {
        if (!state)
            GTEST_SKIP() << "needs ffmpeg (scripts/setup installs it)";
        ASSERT_TRUE(made.isEmpty()) << made.toStdString();
        image = cv::imread(still().toStdString(), cv::IMREAD_COLOR);
        ASSERT_FALSE(image.empty());
        cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
        frame = platform::renderToPixelBuffer(image);
        ASSERT_TRUE(frame);
    }

    static QString still() { return state->filePath(QStringLiteral("still.png")); }
    static QString modelPath(const char* name) { return state->filePath(QStringLiteral("models/") + name); }
    // A box of "companion.json" (x, y, width, height in the video's pixels).
    static QRectF described(const char* key)
    {
        QFile file(state->filePath(QStringLiteral("companion.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const auto box
            = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false).value(key, nlohmann::json());
        if (!box.is_array() || box.size() != 4)
            return {};
        return QRectF(box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>());
    }

    static inline QTemporaryDir* state = nullptr;
    static inline QString made;
    cv::Mat image;
    platform::PixelBufferRef frame;
};

TEST_F(LocalCompanionModels, TheDetectorBoxesTheFaceTheProgramsCascadeFinds)
{
    auto model = S3fdFaceDetectionModel::load(modelPath("s3fdFP_720_1024.onnx"));
    ASSERT_TRUE(model) << model.error().message.toStdString();
    // As the lip-sync cache uses it.
    FaceDetect detector(std::move(model.value()), 0.3f, 0.5f, { 0, 0, 10, 0 });
    const auto box = detector.detectFace(*frame);
    ASSERT_TRUE(box) << box.error().message.toStdString();
    ASSERT_GT(box.value().width, 0);

    const auto face = AvatarCache::detectFaceRect(*frame); // normalised, origin bottom left
    ASSERT_TRUE(face) << face.error().message.toStdString();
    const double W = image.cols, H = image.rows;
    const QRectF cascade(face.value().x() * W, (1 - face.value().y() - face.value().height()) * H,
        face.value().width() * W, face.value().height() * H);
    const QPointF centre(box.value().x + box.value().width / 2, box.value().y + box.value().height / 2);
    EXPECT_TRUE(cascade.contains(centre))
        << "detector box centre " << centre.x() << ", " << centre.y() << " outside the cascade's face " << cascade.x()
        << ", " << cascade.y() << " " << cascade.width() << " x " << cascade.height();
    // Face-sized: neither a speck nor the whole picture.
    EXPECT_GT(box.value().width, cascade.width() / 2);
    EXPECT_LT(box.value().width, cascade.width() * 2);
}

// Her crop as the program cuts it, then one loud window through the model: the pixels it changes
// centre on her lips.
TEST_F(LocalCompanionModels, TheLipSyncModelOpensHerMouthOnHerLips)
{
    const QRectF mouth = described("mouth");
    ASSERT_FALSE(mouth.isEmpty()) << "companion.json names no mouth";
    QTemporaryDir crops;
    auto processor = Wav2LipCacheProcessor::create(crops.path(), std::nullopt, 2, modelPath("s3fdFP_720_1024.onnx"));
    ASSERT_TRUE(processor) << processor.error().message.toStdString();
    const platform::PixelBufferPool pool({ image.cols, image.rows, platform::PixelFormat::bgra32, {} });
    const auto positions = processor.value()->process({ still() }, pool, nullptr, {});
    ASSERT_TRUE(positions && positions.value() == std::vector<int64_t> { 0 });
    const QRectF crop = processor.value()->cropFrames.at(0);

    const auto file = platform::ml::ModelStore({ state->filePath(QStringLiteral("models")).toStdString() })
                          .resolve(originalModelName);
    ASSERT_TRUE(file) << file.error().message.toStdString();
    auto session = platform::ml::open(file.value(), { .backend = platform::ml::Backend::OpenCvDnn });
    ASSERT_TRUE(session) << session.error().message.toStdString();
    auto inference = Wav2LipInference::create(crops.path(), std::move(session.value()), file.value().manifest, true);
    ASSERT_TRUE(inference) << inference.error().message.toStdString();
    // A loud vowel: 300 ms of a buzzing 160 Hz voice.
    std::vector<float> audio(4800);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.6f * float(std::sin(2 * M_PI * 160 * double(i) / 16000) > 0 ? 1 : -1);
    const QImage still(LocalCompanionModels::still());
    const QImage before = still.convertToFormat(QImage::Format_RGB32);
    const auto spoken = inference.value()->predictFrame(audio, before, crop, 0, false);
    ASSERT_TRUE(spoken) << spoken.error().message.toStdString();
    const QImage after = spoken.value().convertToFormat(QImage::Format_RGB32);

    double weight = 0, x = 0, y = 0;
    for (int row = 0; row < before.height(); ++row) {
        for (int column = 0; column < before.width(); ++column) {
            const QRgb a = before.pixel(column, row), b = after.pixel(column, row);
            const double change
                = (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b))) / 3.0;
            if (change <= 24)
                continue;
            weight += change;
            x += change * (column + 0.5);
            y += change * (row + 0.5);
        }
    }
    ASSERT_GT(weight, 0) << "the mouth did not open";
    const QPointF opening(x / weight, y / weight);
    EXPECT_NEAR(opening.x(), mouth.center().x(), 2.0) << "crop " << crop.x() << ", " << crop.y();
    EXPECT_NEAR(opening.y(), mouth.center().y(), 2.0) << "crop " << crop.x() << ", " << crop.y();
}

} // namespace
} // namespace kalvo
