// Qt's images from outside: a JPEG read here as Qt's own reader reads it, but within the bounds
// of the one JPEG reader, whatever the file is called; other formats through Qt.
#include "platform/media/ImageFileReader.h"
#include "testing/JpegFixtures.h"
#include "testing/TempDir.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using platform::ImageFileReader;

QByteArray jpegOf(const cv::Mat& image)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", image, bytes));
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The file with an EXIF block saying `orientation` after its start.
QByteArray withOrientation(const QByteArray& file, int orientation)
{
    const char exif[] = { char(0xFF), char(0xE1), 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8,
        0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, char(orientation), 0, 0, 0, 0, 0, 0 };
    return file.left(2) + QByteArray(exif, sizeof exif) + file.mid(2);
}

QImage qtRead(const QByteArray& bytes, bool autoTransform, QSize scaledSize = {})
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(autoTransform);
    if (scaledSize.isValid())
        reader.setScaledSize(scaledSize);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

// The largest difference of a sample.
int difference(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* rowA = reinterpret_cast<const uint8_t*>(a.constScanLine(y));
        const auto* rowB = reinterpret_cast<const uint8_t*>(b.constScanLine(y));
        for (int x = 0; x < a.width() * 4; ++x)
            largest = std::max(largest, std::abs(rowA[x] - rowB[x]));
    }
    return largest;
}

TEST(ImageFileReader, AJpegReadsAsQtsOwnReaderReadsItTurnedAndScaled)
{
    cv::Mat picture(58, 74, CV_8UC3);
    cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
    const QByteArray plain = jpegOf(picture);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const QByteArray file = withOrientation(plain, orientation);
        ImageFileReader::Options options;
        options.autoTransform = true;
        const QImage ours = ImageFileReader::fromData(file, options);
        const QImage theirs = qtRead(file, true);
        ASSERT_EQ(ours.format(), QImage::Format_RGB32);
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(difference(ours, theirs), 0);
        // Only when asked.
        EXPECT_EQ(ImageFileReader::fromData(file).size(), QSize(74, 58));
    }
    ImageFileReader::Options scaled;
    scaled.scaledSize = QSize(25, 20);
    const QImage ours = ImageFileReader::fromData(plain, scaled);
    const QImage theirs = qtRead(plain, false, scaled.scaledSize);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_LE(difference(ours, theirs), 2);
}

class ImageFileReaderFiles : public testing_support::TempDirTest {
protected:
    QString save(const char* name, const QByteArray& bytes)
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path(name);
    }
};

// Qt's reader has no bound on scans: this file takes it seconds, and eight times as long at twice
// the side. Read here, whatever its name says, it is refused at once; its header still reads.
TEST_F(ImageFileReaderFiles, AJpegIsReadWithinTheBoundsWhateverItsName)
{
    const auto manyScans = testing_support::manyScanProgressiveJpeg(4096, 480);
    const QString endless
        = save("endless.png", QByteArray(reinterpret_cast<const char*>(manyScans.data()), qsizetype(manyScans.size())));
    EXPECT_TRUE(ImageFileReader::read(endless).isNull());
    EXPECT_EQ(ImageFileReader::size(endless), QSize(4096, 4096));
    // 8 KB whose coefficients take 264 MiB: a frame read scaled down still holds them all.
    const auto coefficients = testing_support::progressiveWithOneDcScan(8192, 1, 4);
    ImageFileReader::Options scaled;
    scaled.scaledSize = QSize(256, 256);
    EXPECT_TRUE(ImageFileReader::read(
        save("frame.jpg",
            QByteArray(reinterpret_cast<const char*>(coefficients.data()), qsizetype(coefficients.size()))),
        scaled)
                    .isNull());

    cv::Mat picture(40, 60, CV_8UC3, cv::Scalar(20, 140, 220));
    const QString still = save("still.dat", jpegOf(picture));
    const QImage read = ImageFileReader::read(still);
    ASSERT_EQ(read.size(), QSize(60, 40));
    const QRgb pixel = read.pixel(30, 20);
    EXPECT_NEAR(qBlue(pixel), 20, 3);
    EXPECT_NEAR(qGreen(pixel), 140, 3);
    EXPECT_NEAR(qRed(pixel), 220, 3);

    // Other formats are Qt's.
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", picture, png));
    const QString pngFile
        = save("still.jpg", QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())));
    EXPECT_EQ(ImageFileReader::read(pngFile).size(), QSize(60, 40));
    EXPECT_EQ(ImageFileReader::size(pngFile), QSize(60, 40));
    EXPECT_TRUE(ImageFileReader::read(save("notes.jpg", "hello")).isNull());
    EXPECT_TRUE(ImageFileReader::read(path("missing.jpg")).isNull());
}

} // namespace
