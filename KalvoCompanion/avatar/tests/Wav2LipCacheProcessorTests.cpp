/*
 * Runs the crop preparation on drawn frames and a short video, then checks the returned frame
 * positions, the crop rectangles and the files written. Crop numbering starts at the first frame
 * with a face, so crop n belongs to the frame at positions[n], not to frame n. Each folder given
 * gets numbered face and mask pictures and one index of the rectangles. The fixture makes the
 * frames, the output folders and the pixel pool, whose size the frames must match.
 */
#include "KalvoCompanion/avatar/FrameData.h"
#include "KalvoCompanion/avatar/Wav2LipCacheProcessor.h"
#include "KalvoCompanion/capture/MediaConverter.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

namespace {

using kalvo::Rect;
using kalvo::Wav2LipCacheProcessor;

TEST(Wav2LipCacheProcessor, SmoothingAveragesAtMostFourPreviousCrops)
{
    std::vector<QRectF> crops;
    crops.push_back(Wav2LipCacheProcessor::smoothedCrop(crops, Rect { 100, 50, 80, 90 }, true, 5));
    crops.push_back(Wav2LipCacheProcessor::smoothedCrop(crops, Rect { 104.7, 52.2, 82.9, 91.5 }, true, 5));
    // Results are whole pixels with the fraction dropped: the second height, (90 + 91.5) / 2 =
    // 90.75, comes out as 90.
    EXPECT_EQ(crops[0], QRectF(100, 50, 80, 90));
    EXPECT_EQ(crops[1], QRectF(102, 51, 81, 90));

    // Crops 1..4 and the current box, divided by 5; crop 0 no longer counts.
    const std::vector<QRectF> five { { 1000, 0, 10, 10 }, { 10, 0, 10, 10 }, { 20, 0, 10, 10 }, { 30, 0, 10, 10 },
        { 40, 0, 10, 10 } };
    // (10 + 20 + 30 + 40 + 54) / 5 = 30.8, which gives 30. Without smoothing, below, the box
    // stands alone but still loses its fraction.
    EXPECT_EQ(Wav2LipCacheProcessor::smoothedCrop(five, Rect { 54, 0, 10, 10 }, true, 5), QRectF(30, 0, 10, 10));
    EXPECT_EQ(Wav2LipCacheProcessor::smoothedCrop(five, Rect { 54.9, 0, 10, 10 }, false, 5), QRectF(54, 0, 10, 10));
}

// Frames 384 x 256 (a size the tiny model takes unscaled); a white 64 x 64 square is its "face".
class ProcessorTest : public testing_support::TempDirTest {
protected:
    static constexpr int width = 384, height = 256;

    // Without a centre the frame is plain dark grey and counts as faceless. The number is padded
    // to six digits in the file name.
    QString frame(int n, std::optional<cv::Point> squareCentre)
    {
        cv::Mat image(height, width, CV_8UC3, cv::Scalar(30, 30, 30));
        if (squareCentre)
            image(cv::Rect(squareCentre->x - 32, squareCentre->y - 32, 64, 64)).setTo(cv::Scalar(255, 255, 255));
        const QString file = path(QStringLiteral("frames/%1.png").arg(n, 6, 10, QLatin1Char('0')));
        EXPECT_TRUE(cv::imwrite(file.toStdString(), image));
        return file;
    }
    void SetUp() override
    {
        QDir().mkpath(path("frames"));
        QDir().mkpath(path("wav2lip"));
        QDir().mkpath(path("wav2lip_hd"));
    }
    // A folder left out is passed as nullopt, and no pictures are written for it.
    std::unique_ptr<Wav2LipCacheProcessor> processor(bool original, bool hd)
    {
        auto made = Wav2LipCacheProcessor::create(original ? std::optional(path("wav2lip")) : std::nullopt,
            hd ? std::optional(path("wav2lip_hd")) : std::nullopt, 2,
            QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx"));
        EXPECT_TRUE(made);
        return made ? std::move(made.value()) : nullptr;
    }
    platform::PixelBufferPool pool { { width, height, platform::PixelFormat::bgra32, {} } };
};

QByteArray bytesOf(const QString& file)
{
    // A file that can't be opened reads as empty bytes.
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(ProcessorTest, CropsPairWithFramesFromTheFirstFaceAndReuseTheLastCrop)
{
    const cv::Point a(200, 152), b(232, 152); // both on stride-16 anchors
    const QStringList frames { frame(0, {}), frame(1, {}), frame(2, {}), frame(3, a), frame(4, b), frame(5, {}),
        frame(6, a) };
    auto crops = processor(true, true);
    platform::Progress progress;
    int reports = 0;
    auto positions = crops->process(frames, pool, &progress, [&](const platform::Progress&) { ++reports; });
    ASSERT_TRUE(positions) << positions.error().message.toStdString();
    // Frames 0 to 2 come before any face and get no crop; frame 5 has no face either but keeps its
    // place, because a crop already exists.
    EXPECT_EQ(positions.value(), (std::vector<int64_t> { 3, 4, 5, 6 }));
    // Faceless frames are reported as well, so progress reaches the full count of frames.
    EXPECT_EQ(reports, 7);
    EXPECT_EQ(progress.completedUnitCount(), 7);

    // The square around (200, 152) starts at 168, 120, and the crop reaches 10 pixels below it.
    // The second square starts at x = 200, and smoothing with the first crop gives (168 + 200) / 2
    // = 184.
    const QRectF c0(168, 120, 64, 74), c1(184, 120, 64, 74);
    ASSERT_EQ(crops->cropFrames.size(), 4u);
    EXPECT_EQ(crops->cropFrames[0], c0) << "crop 0 belongs to frame 3";
    EXPECT_EQ(crops->cropFrames[1], c1);
    EXPECT_EQ(crops->cropFrames[2], c1) << "a faceless frame repeats the last crop";
    // The average runs over the stored crops, including the repeated one: (168 + 184 + 184 + 168)
    // / 4 = 176.
    EXPECT_EQ(crops->cropFrames[3], QRectF(176, 120, 64, 74));

    for (const auto& [folder, size] : { std::pair { QStringLiteral("wav2lip"), cv::Size(96, 96) },
             std::pair { QStringLiteral("wav2lip_hd"), cv::Size(192, 288) } }) {
        SCOPED_TRACE(folder.toStdString());
        const auto index = bytesOf(path(folder + "/frames_data.json"));
        EXPECT_EQ(index, kalvo::encodeCropIndex(crops->cropFrames));
        // Crop 2 comes from faceless frame 5, yet its pictures equal those of crop 1: the last
        // pictures are repeated along with the rectangle, and the dark frame is not cropped.
        EXPECT_EQ(bytesOf(path(folder + "/2_face.png")), bytesOf(path(folder + "/1_face.png")));
        EXPECT_EQ(bytesOf(path(folder + "/2_mask.png")), bytesOf(path(folder + "/1_mask.png")));
        const cv::Mat face = cv::imread(path(folder + "/0_face.png").toStdString(), cv::IMREAD_UNCHANGED);
        const cv::Mat mask = cv::imread(path(folder + "/0_mask.png").toStdString(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(face.size(), size);
        ASSERT_EQ(face.channels(), 4);
        // A quarter of the way down lies well within the square, which takes up 64 of the crop's
        // 74 rows.
        const cv::Vec4b top = face.at<cv::Vec4b>(size.height / 4, size.width / 2);
        EXPECT_GE(top[0], 250) << "the square fills the top of the crop";
        EXPECT_EQ(top[3], 255);
        // From the middle row down the mask is opaque black, and above it the mask equals the
        // face. For a height of 96, row 47 is the last one kept and row 48 the first black one.
        EXPECT_EQ(mask.at<cv::Vec4b>(size.height / 2, size.width / 2), cv::Vec4b(0, 0, 0, 255));
        EXPECT_EQ(mask.at<cv::Vec4b>(size.height - 1, 0), cv::Vec4b(0, 0, 0, 255));
        EXPECT_EQ(mask.at<cv::Vec4b>(size.height / 2 - 1, size.width / 2),
            face.at<cv::Vec4b>(size.height / 2 - 1, size.width / 2));
        // Four crops are numbered 0 to 3.
        EXPECT_FALSE(QFile::exists(path(folder + "/4_face.png")));
    }
    // The rectangles are in frame pixels, so the index does not depend on the size the crops are
    // scaled to.
    EXPECT_EQ(bytesOf(path("wav2lip/frames_data.json")), bytesOf(path("wav2lip_hd/frames_data.json")));
}

TEST_F(ProcessorTest, FoldersAreOptionalAndNoFaceAtAllFails)
{
    const QStringList frames { frame(0, cv::Point(200, 152)), frame(1, {}) };
    auto hdOnly = processor(false, true);
    auto positions = hdOnly->process(frames, pool, nullptr, {});
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions.value(), (std::vector<int64_t> { 0, 1 }));
    EXPECT_TRUE(QDir(path("wav2lip")).isEmpty());
    EXPECT_TRUE(QFile::exists(path("wav2lip_hd/1_mask.png")));

    auto nowhere = processor(false, false);
    // With no folder at all the positions are still worked out, and they match those of the run
    // that wrote files.
    auto same = nowhere->process(frames, pool, nullptr, {});
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value(), positions.value());

    // Removes what the first run wrote; its index would otherwise still be there when the failed
    // run is checked for leaving none.
    QDir(path("wav2lip_hd")).removeRecursively();
    QDir().mkpath(path("wav2lip_hd"));
    const QStringList dark { frame(2, {}), frame(3, {}) };
    platform::Progress progress;
    auto none = processor(true, true)->process(dark, pool, &progress, {});
    ASSERT_FALSE(none);
    EXPECT_TRUE(Wav2LipCacheProcessor::isFailure(none.error(), Wav2LipCacheProcessor::Failure::noSuitableFrames));
    EXPECT_FALSE(QFile::exists(path("wav2lip_hd/frames_data.json")));
    EXPECT_EQ(progress.completedUnitCount(), 2) << "every frame was still counted";

    // A frame of another size than the pool's is refused, not drawn past the buffer.
    cv::imwrite(path("frames/big.png").toStdString(), cv::Mat(300, 500, CV_8UC3, cv::Scalar(0, 0, 0)));
    // The picture is 500 x 300 and the pool's buffers are 384 x 256.
    auto mismatch = processor(true, false)->process({ path("frames/big.png") }, pool, nullptr, {});
    EXPECT_FALSE(mismatch);
}

TEST_F(ProcessorTest, AVideoStartingWithoutAFacePairsCropZeroWithTheFirstFaceFrame)
{
    ASSERT_TRUE(testing_support::makeAstronautVideo(path(), path("lead.mp4"), 5, 256, 3));
    QDir().mkpath(path("lead"));
    kalvo::MediaConverter converter(kalvo::MediaConverter::Options::imageSequence);
    converter.outputURL = path("lead");
    // The result of prepare is false on success.
    ASSERT_FALSE(converter.prepare(path("lead.mp4")));
    auto extracted
        = converter.extractVideoFrames(3, QStringLiteral("png"), std::nullopt, std::nullopt, nullptr, nullptr, {});
    ASSERT_TRUE(extracted);
    ASSERT_EQ(extracted.value().urls->size(), 8);

    // These frames are 256 x 256, so they need a pool of their own instead of the fixture's.
    platform::PixelBufferPool frames({ 256, 256, platform::PixelFormat::bgra32, {} });
    auto crops = processor(false, true);
    auto positions = crops->process(*extracted.value().urls, frames, nullptr, {});
    ASSERT_TRUE(positions) << positions.error().message.toStdString();
    // Eight frames less the three leading ones without a face leave five crops, numbered 0 to 4.
    EXPECT_EQ(positions.value(), (std::vector<int64_t> { 3, 4, 5, 6, 7 }));
    EXPECT_EQ(crops->cropFrames.size(), 5u) << "crop n belongs to frame n + 3";
    EXPECT_TRUE(QFile::exists(path("wav2lip_hd/4_face.png")));
    EXPECT_FALSE(QFile::exists(path("wav2lip_hd/5_face.png")));
}

} // namespace
