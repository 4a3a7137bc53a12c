// Qt's images from outside: a JPEG read here as Qt's own reader reads it, but within the bounds
// of the one JPEG reader, whatever the file is called; other formats through Qt.
#include "platform/media/ImageFileReader.h"
#include "platform/media/PngJpegCodecs.h"
#include "testing/JpegFixtures.h"
#include "testing/TempDir.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cstdlib>

#include <jpeglib.h>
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

// `bgr` as a camera or a photo editor saves it: libjpeg's progression, its colour at half the size
// both ways or not.
std::vector<uint8_t> savedPhoto(const cv::Mat& bgr, bool subsampled)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(bgr.cols);
    info.image_height = JDIMENSION(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = subsampled ? 2 : 1;
    jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uchar*>(bgr.ptr(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> file(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return file;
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

// Photos as cameras and photo editors save them: 48 MP, progressive, the colour subsampled or not,
// megabytes of detail. Each opens: whole for the codecs, turned whole for an upload, made smaller
// while it decodes for a picture in a view.
TEST(ImageFileReader, ACamerasProgressivePhotoOfFortyEightMegapixelsOpens)
{
    cv::Mat photo(6000, 8000, CV_8UC3);
    cv::RNG(11).fill(photo, cv::RNG::NORMAL, 128, 12);
    for (const bool subsampled : { true, false }) {
        SCOPED_TRACE(subsampled ? "4:2:0" : "4:4:4");
        const std::vector<uint8_t> file = savedPhoto(photo, subsampled);
        ASSERT_GT(file.size(), size_t(4) << 20) << "as much as a camera's photo holds";
        {
            const auto decoded = platform::pngjpeg::decode(file.data(), file.size());
            ASSERT_TRUE(decoded.has_value());
            ASSERT_EQ(decoded->size(), photo.size());
            EXPECT_GT(cv::PSNR(*decoded, photo), 25);
        }
        const QByteArray turned
            = withOrientation(QByteArray(reinterpret_cast<const char*>(file.data()), qsizetype(file.size())), 6);
        ImageFileReader::Options options;
        options.autoTransform = true;
        EXPECT_EQ(ImageFileReader::fromData(turned, options).size(), QSize(6000, 8000));
        options.boundingSize = QSize(4096, 4096);
        EXPECT_EQ(ImageFileReader::fromData(turned, options).size(), QSize(3750, 5000))
            << "the smallest eighth that covers what fits the bound";
    }
}

// The memory bound counts the turned copy beside the image: a large flat picture, a small file,
// opens as it is, but not to be turned.
TEST(ImageFileReader, TheTurnedCopyCountsAgainstTheMemoryBound)
{
    std::vector<uint8_t> file;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(7000, 7000, CV_8UC1, cv::Scalar(128)), file));
    ASSERT_LT(file.size(), size_t(1) << 20);
    const QByteArray bytes(reinterpret_cast<const char*>(file.data()), qsizetype(file.size()));
    EXPECT_EQ(ImageFileReader::fromData(bytes).size(), QSize(7000, 7000));
    ImageFileReader::Options options;
    options.autoTransform = true;
    EXPECT_TRUE(ImageFileReader::fromData(withOrientation(bytes, 6), options).isNull());
    options.boundingSize = QSize(4096, 4096);
    EXPECT_EQ(ImageFileReader::fromData(withOrientation(bytes, 6), options).size(), QSize(4375, 4375));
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
    // Its size from the header, also where markers before the frame (three full APP segments, as
    // a camera's EXIF and profiles) pass the first prefix read.
    QByteArray marked = jpegOf(picture);
    for (int segment = 0; segment < 3; ++segment)
        marked.insert(2, QByteArray("\xFF\xE2\xFF\xFF", 4) + QByteArray(0xFFFF - 2, 'x'));
    EXPECT_EQ(ImageFileReader::size(save("marked.jpg", marked)), QSize(60, 40));
    EXPECT_EQ(ImageFileReader::size(save("cut.jpg", marked.left(100'000))), QSize()) << "no frame header";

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
