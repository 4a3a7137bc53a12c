// The local companion service's stand-in face detector puts her lip-sync crops on her face: the
// program's detector, run with it on her video, boxes the face that the program's own cascade
// finds (a detector that boxed the bright wall beside her made her lips move on the wall).
#include "KalvoCompanion/avatar/AvatarCache.h"
#include "KalvoCompanion/avatar/FaceDetect.h"
#include "KalvoCompanion/avatar/FaceDetectionModel.h"
#include "platform/media/PixelBufferUtilities.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

TEST(LocalCompanionModels, TheDetectorBoxesTheFaceTheProgramsCascadeFinds)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "needs ffmpeg (scripts/setup installs it)";
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const QString made = runToEnd(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), state.path(),
            QStringLiteral("--assets-only") });
    ASSERT_TRUE(made.isEmpty()) << made.toStdString();
    const QString still = state.filePath(QStringLiteral("still.png"));
    const QString extracted = runToEnd(QStringLiteral("ffmpeg"),
        { QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"),
            state.filePath(QStringLiteral("astra.mp4")), QStringLiteral("-frames:v"), QStringLiteral("1"), still });
    ASSERT_TRUE(extracted.isEmpty()) << extracted.toStdString();
    cv::Mat image = cv::imread(still.toStdString(), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
    const auto frame = platform::renderToPixelBuffer(image);
    ASSERT_TRUE(frame);

    auto model = S3fdFaceDetectionModel::load(state.filePath(QStringLiteral("models/s3fdFP_720_1024.onnx")));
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

} // namespace
} // namespace kalvo
