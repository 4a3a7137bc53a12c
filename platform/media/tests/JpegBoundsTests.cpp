// JPEG files that libjpeg takes, beyond what the reader here accepts: progressive files whose
// coefficients pass the memory bound or whose scans would take minutes, and corrupt data libjpeg
// works around with made-up samples; and what it only warns about, which decodes.
#include "platform/media/PngJpegCodecs.h"
#include "testing/JpegFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;

void append(Bytes& file, std::initializer_list<int> bytes)
{
    for (const int byte : bytes)
        file.push_back(uint8_t(byte));
}

// Read here, not left to OpenCV: nothing when `refused`, else the mid grey these files hold (every
// difference nothing, no chroma sent).
void expectRefusedOrMidGrey(const Bytes& file, bool refused, int side, int type)
{
    const auto decoded = pngjpeg::decode(file.data(), file.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->empty(), refused);
    if (decoded->empty())
        return;
    ASSERT_EQ(decoded->type(), type);
    EXPECT_EQ(decoded->size(), cv::Size(side, side));
    EXPECT_EQ(cv::norm(*decoded, cv::Mat(decoded->size(), type, cv::Scalar::all(128)), cv::NORM_INF), 0);
}

TEST(JpegBounds, AProgressiveFileIsRefusedWhereItsCoefficientsPassTheMemoryBound)
{
    const struct {
        const char* name;
        int side;
        int lumaFactor;
        int chromaFactor;
        bool refused;
    } cases[] = {
        // 384 MiB of coefficients and a 192 MiB image, from 128 KiB.
        { "4:4:4 at the pixel bound", 8192, 1, 1, true },
        // Chroma at full size, luma at a quarter each way: 264 MiB of coefficients from 8 KiB.
        { "luma sampled below chroma at the pixel bound", 8192, 1, 4, true },
        { "4:4:4 within the bound", 2048, 1, 1, false },
        { "4:4:4, small", 64, 1, 1, false },
        { "luma sampled below chroma, small", 64, 1, 4, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = testing_support::progressiveWithOneDcScan(c.side, c.lumaFactor, c.chromaFactor);
        ASSERT_LT(file.size(), 200'000u);
        expectRefusedOrMidGrey(file, c.refused, c.side, CV_8UC3);
    }
}

// Each scan can visit every block of the image however few bytes it has: a few hundred of them
// over a large image take OpenCV and Qt most of a minute. Past many times the visits of a real
// progression the file is refused; a short progression over the same image decodes.
TEST(JpegBounds, ScansThatVisitTheImageTooOftenAreRefused)
{
    const struct {
        const char* name;
        int scans;
        bool refused;
    } cases[] = {
        { "480 scans", 480, true },
        { "12 scans", 12, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = testing_support::manyScanProgressiveJpeg(4096, c.scans);
        ASSERT_LT(file.size(), 100'000u);
        expectRefusedOrMidGrey(file, c.refused, 4096, CV_8UC1);
    }
}

Bytes encoded(const cv::Mat& image, const std::vector<int>& parameters)
{
    Bytes file;
    EXPECT_TRUE(cv::imencode(".jpg", image, file, parameters));
    return file;
}

// Where the marker 0xFF `code` first appears from `from` on; the end when it does not.
size_t markerAt(const Bytes& file, uint8_t code, size_t from = 0)
{
    for (size_t at = from; at + 1 < file.size(); ++at)
        if (file[at] == 0xFF && file[at + 1] == code)
            return at;
    return file.size();
}

// A progressive file with its last scan once more: libjpeg only warns about the repeat.
Bytes withRepeatedLastScan(const Bytes& file, int repeats)
{
    size_t lastScan = 0;
    for (size_t at = 0; at + 1 < file.size(); ++at)
        if (file[at] == 0xFF && file[at + 1] == 0xDA)
            lastScan = at;
    const size_t end = file.size() - 2; // the end marker
    Bytes repeated(file.begin(), file.begin() + end);
    for (int i = 0; i < repeats; ++i)
        repeated.insert(repeated.end(), file.begin() + lastScan, file.begin() + end);
    repeated.insert(repeated.end(), file.begin() + end, file.end());
    return repeated;
}

// Where a segment of `code` starts in a baseline file's header.
size_t segmentAt(const Bytes& file, uint8_t code)
{
    return markerAt(file, code, 2);
}

Bytes inserted(const Bytes& file, size_t at, std::initializer_list<int> bytes)
{
    Bytes changed(file.begin(), file.begin() + at);
    append(changed, bytes);
    changed.insert(changed.end(), file.begin() + at, file.end());
    return changed;
}

// libjpeg warns about more than it patches. What it warns about in the header, and a few bytes
// some cameras leave before the end marker, change no sample: the file decodes as if whole. Where it made up samples
// (grey blocks, a repeated scan's bits, rows after a resync, the rest of a cut scan) OpenCV gives that image; refused
// here.
TEST(JpegBounds, OnlyDataLibjpegHadToMakeUpIsRefused)
{
    cv::Mat image(48, 64, CV_8UC3);
    cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 256);
    const Bytes whole = encoded(image, {});
    const Bytes restarts = encoded(image, { cv::IMWRITE_JPEG_RST_INTERVAL, 1 });
    const size_t scan = markerAt(restarts, 0xDA);
    const size_t secondRestart = markerAt(restarts, 0xD1, scan);
    ASSERT_LT(secondRestart, restarts.size());
    ASSERT_EQ(whole[6], 'J'); // the JFIF segment comes first, its version at 11 and 12

    Bytes thirdVersion = whole;
    thirdVersion[11] = 3;
    thirdVersion[12] = 0;
    Bytes outOfOrder = restarts;
    outOfOrder[secondRestart + 1] = 0xD5;
    Bytes cutShort(restarts.begin(), restarts.begin() + (scan + restarts.size()) / 2);
    append(cutShort, { 0xFF, 0xD9 });
    const Bytes cutOff(restarts.begin(), restarts.begin() + (scan + restarts.size()) / 2);
    Bytes extraneous = restarts;
    extraneous.insert(extraneous.end() - 2, 64, 0x55);
    // Sixteen 1 bits open the scan: a code no Huffman table has (0xFF is stuffed with a 0x00).
    const size_t scanData = scan + 2 + (size_t(restarts[scan + 2]) << 8 | restarts[scan + 3]);
    const Bytes badCode = inserted(restarts, scanData, { 0xFF, 0x00, 0xFF, 0x00 });
    const Bytes repeated
        = withRepeatedLastScan(encoded(image, { cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_QUALITY, 90 }), 1);

    const struct {
        const char* name;
        Bytes file;
        bool decodes;
    } cases[] = {
        { "a JFIF 3.00 header", thirdVersion, true },
        { "two stray bytes between segments", inserted(whole, segmentAt(whole, 0xDB), { 0x00, 0x00 }), true },
        { "stray bytes before the first scan", inserted(whole, segmentAt(whole, 0xDA), { 0x12, 0x34, 0x56 }), true },
        { "a few stray bytes before the end marker", inserted(whole, whole.size() - 2, { 0, 0, 0, 0, 0, 0 }), true },
        { "a restart marker out of order", outOfOrder, false },
        { "a scan cut short by the end marker", cutShort, false },
        { "a file that ends in its scan", cutOff, false },
        { "bytes after a scan's data", extraneous, false },
        { "a code no Huffman table has", badCode, false },
        { "a progressive scan sent twice", repeated, false },
    };
    const cv::Mat expected = cv::imdecode(whole, cv::IMREAD_UNCHANGED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = pngjpeg::decode(c.file.data(), c.file.size());
        ASSERT_TRUE(decoded.has_value());
        if (c.decodes) {
            ASSERT_EQ(decoded->size(), image.size());
            EXPECT_EQ(cv::norm(*decoded, expected, cv::NORM_INF), 0);
        } else {
            EXPECT_FALSE(cv::imdecode(c.file, cv::IMREAD_UNCHANGED).empty()) << "libjpeg made up no samples";
            EXPECT_TRUE(decoded->empty());
        }
    }
    const auto intact = pngjpeg::decode(restarts.data(), restarts.size());
    ASSERT_TRUE(intact.has_value());
    EXPECT_EQ(intact->size(), image.size());
}

} // namespace
