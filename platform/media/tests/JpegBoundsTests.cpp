// JPEG files that libjpeg takes, beyond what the reader here accepts: progressive files whose
// coefficients pass the memory bound, and corrupt data libjpeg works around with made-up samples.
#include "platform/media/PngJpegCodecs.h"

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

// A progressive colour file of `side` x `side` pixels whose only scan is the luma's first DC scan
// (one bit a block): the chroma components are never sent, yet libjpeg keeps coefficients for all
// three, two bytes a sample. `lumaFactor` and `chromaFactor` are the components' sampling factors
// both ways: luma sampled below chroma has few blocks to send.
Bytes progressiveWithOneDcScan(int side, int lumaFactor, int chromaFactor)
{
    Bytes file;
    append(file, { 0xFF, 0xD8 });
    append(file, { 0xFF, 0xDB, 0, 67, 0 });
    file.insert(file.end(), 64, 1);
    append(file, { 0xFF, 0xC2, 0, 17, 8, side >> 8, side & 0xFF, side >> 8, side & 0xFF, 3 });
    for (int component = 1; component <= 3; ++component) {
        const int factor = component == 1 ? lumaFactor : chromaFactor;
        append(file, { component, factor << 4 | factor, 0 });
    }
    // One DC code, a single 0 bit: a difference of nothing.
    append(file, { 0xFF, 0xC4, 0, 20, 0x00, 1 });
    file.insert(file.end(), 15, 0);
    append(file, { 0 });
    append(file, { 0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x00 });
    const int lumaSide
        = (side * lumaFactor + std::max(lumaFactor, chromaFactor) - 1) / std::max(lumaFactor, chromaFactor);
    const int64_t blocks = int64_t((lumaSide + 7) / 8) * ((lumaSide + 7) / 8);
    file.insert(file.end(), size_t((blocks + 7) / 8), 0);
    append(file, { 0xFF, 0xD9 });
    return file;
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
        const Bytes file = progressiveWithOneDcScan(c.side, c.lumaFactor, c.chromaFactor);
        ASSERT_LT(file.size(), 200'000u);
        const auto decoded = pngjpeg::decode(file.data(), file.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->empty(), c.refused);
        if (!decoded->empty()) {
            // Every difference nothing and no chroma sent: mid grey.
            ASSERT_EQ(decoded->type(), CV_8UC3);
            EXPECT_EQ(decoded->size(), cv::Size(c.side, c.side));
            EXPECT_EQ(cv::norm(*decoded, cv::Mat(decoded->size(), CV_8UC3, cv::Scalar::all(128)), cv::NORM_INF), 0);
        }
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

// Complete files with corrupt data: libjpeg warns and makes up samples (grey blocks, a repeated
// scan's bits, rows after a resync), and OpenCV gives that image. Refused here.
TEST(JpegBounds, CorruptDataLibjpegWorksAroundIsRefused)
{
    cv::Mat image(48, 64, CV_8UC3);
    cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 256);
    const Bytes restarts = encoded(image, { cv::IMWRITE_JPEG_RST_INTERVAL, 1 });
    const size_t scan = markerAt(restarts, 0xDA);
    const size_t secondRestart = markerAt(restarts, 0xD1, scan);
    ASSERT_LT(secondRestart, restarts.size());

    Bytes outOfOrder = restarts;
    outOfOrder[secondRestart + 1] = 0xD5;
    Bytes cutShort(restarts.begin(), restarts.begin() + (scan + restarts.size()) / 2);
    append(cutShort, { 0xFF, 0xD9 });
    Bytes extraneous = restarts;
    extraneous.insert(extraneous.end() - 2, 64, 0x55);
    const Bytes repeated
        = withRepeatedLastScan(encoded(image, { cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_QUALITY, 90 }), 1);

    const std::pair<const char*, const Bytes&> files[] = {
        { "a restart marker out of order", outOfOrder },
        { "a scan cut short by the end marker", cutShort },
        { "bytes before the end marker", extraneous },
        { "a progressive scan sent twice", repeated },
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(cv::imdecode(file, cv::IMREAD_UNCHANGED).empty());
        const auto decoded = pngjpeg::decode(file.data(), file.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->empty());
    }
    const auto intact = pngjpeg::decode(restarts.data(), restarts.size());
    ASSERT_TRUE(intact.has_value());
    EXPECT_EQ(intact->size(), image.size());
}

} // namespace
