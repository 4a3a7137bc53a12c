/*
 * Holds PNG and JPEG decoding and writing to what OpenCV does with the same input. Inputs are
 * built in memory with libpng and libjpeg from seeded noise, so a failing case repeats exactly,
 * and the expect helpers then compare both the direct reader and ImageCodecs with cv::imdecode.
 * Much rests on the three answers of pngjpeg::decode: no value means the bytes are left to OpenCV,
 * an empty image means they are refused, and anything else is the picture. The later tests work in
 * a temporary directory, where they compare written files byte for byte, provoke failed writes and
 * look for leftovers.
 */
#include "platform/media/ImageCodecs.h"
#include "platform/media/PngJpegCodecs.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <png.h>
#include <sys/resource.h>

namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;

// Wraps the bytes as a one-row matrix without copying them. The vector must outlive the matrix,
// and the const_cast is there because cv::Mat takes a mutable pointer; callers here only read
// through it.
cv::Mat row(const Bytes& bytes)
{
    return cv::Mat(1, int(bytes.size()), CV_8U, const_cast<uint8_t*>(bytes.data()));
}

cv::Mat openCvDecode(const Bytes& bytes)
{
    // imdecode can report bad input by an empty image or by throwing. Both become an empty matrix,
    // so that the comparisons need to know one form of failure.
    try {
        return cv::imdecode(row(bytes), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return {};
    }
}

// Both empty (whatever type OpenCV leaves on an empty result), or the same type, size and samples.
void expectSameImage(const cv::Mat& actual, const cv::Mat& expected)
{
    if (expected.empty()) {
        EXPECT_TRUE(actual.empty()) << actual.size();
        return;
    }
    // The ASSERTs leave this function before cv::norm, which throws on matrices of different type
    // or size. They don't stop the calling test, which goes on to its next check.
    ASSERT_EQ(actual.type(), expected.type());
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0);
}

// Decoded here (not handed to OpenCV) and the same as OpenCV's imdecode.
void expectDecodedHereAsOpenCvDoes(const Bytes& bytes)
{
    // Having a value says only that the reader here took the file on; the image in it may still be
    // empty. An empty one passes the comparison only if OpenCV gives nothing either.
    const auto direct = pngjpeg::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(direct.has_value()) << "handed to OpenCV";
    expectSameImage(*direct, openCvDecode(bytes));
    expectSameImage(ImageCodecs::decode(row(bytes), cv::IMREAD_UNCHANGED), openCvDecode(bytes));
}

// A kind the readers here handle decodes here as OpenCV decodes it; any other is left to OpenCV,
// with the same result through ImageCodecs.
void expectDecodedAsOpenCvDoes(const Bytes& bytes, bool handledHere)
{
    if (handledHere) {
        expectDecodedHereAsOpenCvDoes(bytes);
        return;
    }
    // The reader must decline with no value. An empty image would mean a refusal, and ImageCodecs
    // would then be expected to give nothing instead of OpenCV's picture.
    EXPECT_FALSE(pngjpeg::decode(bytes.data(), bytes.size()).has_value());
    expectSameImage(ImageCodecs::decode(row(bytes), cv::IMREAD_UNCHANGED), openCvDecode(bytes));
}

// Samples with every value and sharp edges: any difference in expansion, order or rounding shows.
cv::Mat noise(int rows, int columns, int type, unsigned seed)
{
    cv::Mat image(rows, columns, type);
    cv::RNG random(seed);
    // The upper bound is exclusive: 256 gives samples 0 to 255, and 65536 fills the 16-bit range.
    random.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
    return image;
}

// One variety of PNG for makePng. The test tables fill it by position, so a new field belongs at
// the end, or the existing rows change their meaning.
struct PngKind {
    const char* name;
    int colour; // PNG_COLOR_TYPE_*
    int depth;
    bool interlaced = false;
    bool transparentColour = false; // a tRNS chunk
    bool gamma = false; // gAMA and cHRM chunks, which nothing applies
    bool handled = true; // read here rather than by OpenCV
};

// Builds a PNG in memory with libpng. The seed fixes the samples, palette and alphas, so the same
// arguments give the same picture. With `blank` the samples stay zero, which lets a huge image
// compress to a small file.
std::vector<uint8_t> makePng(const PngKind& kind, int width, int height, unsigned seed, bool blank = false)
{
    Bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands over the file in pieces; each is appended to `file`, which is reached through
    // the I/O pointer.
    png_set_write_fn(
        png, &file,
        [](png_structp p, png_bytep data, size_t size) {
            auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), kind.depth, kind.colour,
        kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // Samples per pixel. Plain grey and palette images fall to the last branch, a palette index
    // being one sample.
    const int samples = kind.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
        : kind.colour == PNG_COLOR_TYPE_RGB                      ? 3
        : kind.colour == PNG_COLOR_TYPE_RGB_ALPHA                ? 4
                                                                 : 1;
    // Rows are packed and rounded up to a whole byte: 19 pixels at 1 bit are 19 bits, (19 + 7) / 8
    // = 3 bytes, with the last 5 bits unused.
    const size_t rowBytes = (size_t(width) * samples * kind.depth + 7) / 8;
    std::mt19937 random(seed);
    Bytes data(rowBytes * height);
    if (!blank)
        for (auto& byte : data)
            byte = uint8_t(random());
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y)
        rows[y] = data.data() + rowBytes * y;

    // Drawn for each kind, used or not. Braced initialisers are evaluated left to right, so the
    // random values land in the same channels on each run.
    png_color palette[256];
    png_byte alphas[256];
    for (int i = 0; i < 256; ++i) {
        palette[i] = { png_byte(random()), png_byte(random()), png_byte(random()) };
        alphas[i] = png_byte(random());
    }
    // A palette of 2^depth entries covers each index the random samples can hold: at 2 bits, 4
    // entries for indices 0 to 3.
    if (kind.colour == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette, 1 << kind.depth);
    // For a palette, tRNS lists alphas for the first half of the entries, 8 of 16 at 4 bits, and
    // the rest count as opaque. For grey and RGB it names one colour, taken from the image so that
    // at least one pixel matches it.
    if (kind.transparentColour) {
        // The first pixel's value is the transparent one.
        png_color_16 key {};
        // The leftmost pixel sits in the high bits of the first byte: at 2 bits, 0xB4 >> 6 = 2.
        // This needs a depth of at most 8, as the shift would be negative beyond that.
        key.gray = png_uint_16(data[0] >> (8 - kind.depth));
        key.red = data[0];
        key.green = data[1];
        key.blue = data[2];
        if (kind.colour == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, alphas, std::max(1, (1 << kind.depth) / 2), nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (kind.gamma) {
        png_set_gAMA(png, info, 0.8);
        png_set_cHRM(png, info, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
    }
    // The row pointers point into `data`, and png_write_png reads them, so both vectors must live
    // until it returns. It writes the header, chunks, samples and end in one call, and so comes
    // after all the settings.
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

// One variety of JPEG for makeJpeg. The sampling factors count only for JCS_YCbCr; the other
// colour spaces keep what libjpeg sets.
struct JpegKind {
    const char* name;
    J_COLOR_SPACE stored;
    int lumaSampling = 2; // horizontal and vertical factor of Y against Cb and Cr
    int lumaVerticalSampling = 2;
    bool progressive = false;
    int restartRows = 0;
    bool exifOrientation = false; // says "rotate by 90°", which IMREAD_UNCHANGED ignores
    bool handled = true;
    // Zero keeps the script libjpeg would use, be it baseline or the simple progression.
    int scans = 0; // grey only: a progression of this many scans
};

// An EXIF block with one entry, orientation 6.
const Bytes exifRotated = { 0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12,
    0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0 };

// A grey progression that libjpeg reads without a warning, however long: the DC, then each
// coefficient on its own, its bits refined one scan at a time (up to 631 scans).
std::vector<jpeg_scan_info> scanScript(int scans)
{
    // The script is cut off as soon as it has `scans` entries. For 400: one DC scan, 39
    // coefficients of 10 scans each make 391, and coefficient 40 adds its first scan and 8
    // refinements. Zero gives an empty script.
    std::vector<jpeg_scan_info> script;
    if (scans > 0)
        script.push_back({ 1, { 0 }, 0, 0, 0, 0 });
    for (int k = 1; k < 64 && int(script.size()) < scans; ++k) {
        // The last two numbers are the previous and the new lowest bit sent. The first scan of a
        // coefficient sends it down to bit 9, and the refinements go 9 to 8, 8 to 7 and on to 0,
        // each continuing where the one before stopped.
        script.push_back({ 1, { 0 }, k, k, 0, 9 });
        for (int bit = 9; bit > 0 && int(script.size()) < scans; --bit)
            script.push_back({ 1, { 0 }, k, k, bit, bit - 1 });
    }
    return script;
}

// Builds a JPEG in memory from seeded noise. The standard error manager ends the process on a
// libjpeg error, so the settings must be ones libjpeg accepts.
Bytes makeJpeg(const JpegKind& kind, int width, int height, unsigned seed)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    const int components = kind.stored == JCS_GRAYSCALE ? 1 : kind.stored == JCS_CMYK ? 4 : 3;
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    // jpeg_set_defaults derives its settings from the input colour space, which must therefore be
    // set before it.
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    // Sets the stored colour space and resets the sampling factors with it, so the factors of the
    // kind have to follow.
    jpeg_set_colorspace(&info, kind.stored);
    if (kind.stored == JCS_YCbCr) {
        // Cb and Cr keep factor 1, so 2 by 2 here gives 4:2:0, 2 by 1 gives 4:2:2 and 1 by 1 gives
        // 4:4:4.
        info.comp_info[0].h_samp_factor = kind.lumaSampling;
        info.comp_info[0].v_samp_factor = kind.lumaVerticalSampling;
    }
    jpeg_set_quality(&info, 90, TRUE);
    if (kind.progressive)
        jpeg_simple_progression(&info);
    const std::vector<jpeg_scan_info> script = scanScript(kind.scans);
    // Replaces whatever script was set before. libjpeg keeps the pointer and reads it until
    // compression finishes, so `script` has to stay alive as long.
    if (!script.empty()) {
        info.scan_info = script.data();
        info.num_scans = int(script.size());
    }
    info.restart_in_rows = kind.restartRows;
    jpeg_start_compress(&info, TRUE);
    const cv::Mat image = noise(height, width, CV_8UC(components), seed);
    for (int y = 0; y < height; ++y) {
        JSAMPROW samples = const_cast<uint8_t*>(image.ptr(y));
        jpeg_write_scanlines(&info, &samples, 1);
    }
    jpeg_finish_compress(&info);
    // `buffer` and `size` are final only after jpeg_finish_compress. libjpeg allocated the buffer
    // with malloc and leaves it to the caller, hence the copy and the free.
    Bytes file(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&info);
    // Offset 2 is just behind the two-byte start marker, ahead of the other segments.
    if (kind.exifOrientation)
        file.insert(file.begin() + 2, exifRotated.begin(), exifRotated.end());
    return file;
}

TEST(ImageCodecsTest, PngKindsDecodeAsOpenCvDoes)
{
    const PngKind kinds[] = {
        { "grey 1-bit", PNG_COLOR_TYPE_GRAY, 1 },
        { "grey 2-bit", PNG_COLOR_TYPE_GRAY, 2 },
        { "grey 4-bit", PNG_COLOR_TYPE_GRAY, 4 },
        { "grey 8-bit", PNG_COLOR_TYPE_GRAY, 8 },
        { "grey 2-bit, transparent colour", PNG_COLOR_TYPE_GRAY, 2, false, true },
        { "grey 8-bit, transparent colour", PNG_COLOR_TYPE_GRAY, 8, false, true },
        { "grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8 },
        { "RGB", PNG_COLOR_TYPE_RGB, 8 },
        { "RGB, gamma and chromaticities", PNG_COLOR_TYPE_RGB, 8, false, false, true },
        { "RGB, transparent colour", PNG_COLOR_TYPE_RGB, 8, false, true },
        { "RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8 },
        { "palette 1-bit", PNG_COLOR_TYPE_PALETTE, 1 },
        { "palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8 },
        { "palette 4-bit, transparent entries", PNG_COLOR_TYPE_PALETTE, 4, false, true },
        { "palette 8-bit, transparent entries", PNG_COLOR_TYPE_PALETTE, 8, false, true },
        { "interlaced grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, true },
        { "interlaced palette 2-bit, transparent entries", PNG_COLOR_TYPE_PALETTE, 2, true, true },
        { "interlaced RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8, true },
        { "grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, false, false, false },
        { "interlaced RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false, false, false },
    };
    unsigned seed = 1;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Odd sizes: rows end inside a byte and the interlacing passes are partly filled.
        const Bytes file = makePng(kind, 19, 11, seed++);
        // Without this, two empty results would count as equal and a file broken by the builder
        // would pass.
        ASSERT_FALSE(openCvDecode(file).empty());
        expectDecodedAsOpenCvDoes(file, kind.handled);
    }
}

TEST(ImageCodecsTest, JpegKindsDecodeAsOpenCvDoesWithoutTolerance)
{
    const JpegKind kinds[] = {
        { "grey", JCS_GRAYSCALE },
        { "colour 4:2:0", JCS_YCbCr },
        { "colour 4:2:2", JCS_YCbCr, 2, 1 },
        { "colour 4:4:4", JCS_YCbCr, 1, 1 },
        { "colour stored as RGB", JCS_RGB },
        { "colour with restart markers", JCS_YCbCr, 2, 2, false, 1 },
        { "progressive grey", JCS_GRAYSCALE, 2, 2, true },
        { "progressive colour", JCS_YCbCr, 2, 2, true },
        { "colour with an EXIF orientation", JCS_YCbCr, 2, 2, false, 0, true },
        { "CMYK", JCS_CMYK },
    };
    unsigned seed = 1;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Not square, and not a whole number of blocks either way.
        const Bytes file = makeJpeg(kind, 37, 29, seed++);
        ASSERT_FALSE(openCvDecode(file).empty());
        expectDecodedAsOpenCvDoes(file, kind.handled);
    }
}

// A file cut anywhere gives nothing, as a cut PNG does in OpenCV (which makes up a cut JPEG's
// missing rows from leftover samples); one with a byte changed gives what OpenCV gives, or nothing
// for a JPEG whose damage libjpeg works around (see JpegBoundsTests). Never a crash.
TEST(ImageCodecsTest, TruncatedAndDamagedFilesDecodeAsOpenCvDoes)
{
    const std::pair<const char*, Bytes> files[] = {
        { "interlaced palette PNG", makePng({ "", PNG_COLOR_TYPE_PALETTE, 2, true, true }, 40, 30, 7) },
        { "RGBA PNG", makePng({ "", PNG_COLOR_TYPE_RGB_ALPHA, 8 }, 40, 30, 8) },
        { "JPEG with restart markers", makeJpeg({ "", JCS_YCbCr, 2, 2, false, 1 }, 64, 48, 9) },
        { "progressive JPEG", makeJpeg({ "", JCS_YCbCr, 2, 2, true }, 64, 48, 10) },
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        // The signatures tell the two apart: a JPEG starts with 0xFF, a PNG with 0x89.
        const bool jpeg = file[0] == 0xFF;
        std::vector<size_t> lengths;
        // About 60 cuts spread over the file, stopping short of its last 8 bytes; the two cuts
        // that lose only the final bytes are added below.
        for (size_t length = 1; length + 8 < file.size(); length += std::max<size_t>(1, file.size() / 60))
            lengths.push_back(length);
        // Without the end, or part of it.
        lengths.insert(lengths.end(), { file.size() - 2, file.size() - 1 });
        for (const size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "cut to " << length);
            const Bytes cut(file.begin(), file.begin() + length);
            EXPECT_TRUE(ImageCodecs::decode(row(cut), cv::IMREAD_UNCHANGED).empty());
        }
        // Starts at byte 9, behind the PNG signature, so that a damaged file is still recognised
        // as its format and reaches the reader.
        for (size_t at = 9; at < file.size(); at += std::max<size_t>(1, file.size() / 25)) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " changed");
            Bytes damaged = file;
            // XOR with a value other than zero changes the byte whatever it held.
            damaged[at] ^= 0x5A;
            const cv::Mat decoded = ImageCodecs::decode(row(damaged), cv::IMREAD_UNCHANGED);
            // A PNG has to match OpenCV even in giving nothing. A JPEG may be refused where OpenCV
            // shows a picture, but if it decodes, the samples must agree.
            if (!jpeg || !decoded.empty())
                expectSameImage(decoded, openCvDecode(damaged));
        }
    }
    const Bytes onlySignature = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    // The signature alone settles who answers: the result has a value, so the file isn't left to
    // OpenCV, and the image in it is empty.
    EXPECT_TRUE(pngjpeg::decode(onlySignature.data(), onlySignature.size())->empty());
}

// Where SOF gives the height, then the width.
void setJpegSize(Bytes& file, int width, int height)
{
    // Steps from segment to segment: two marker bytes, then a big-endian length that counts
    // itself. An APP0 segment of length 16 at offset 2 leads to 2 + 2 + 16 = 20. The frame header
    // must come before the first scan, whose data has no such lengths.
    for (size_t at = 2; at + 9 < file.size();) {
        const uint8_t marker = file[at + 1];
        if (marker == 0xC0 || marker == 0xC2) {
            // The marker, the length and a byte of sample precision take the first 5 bytes. A
            // height of 8200 is 0x2008, stored as 0x20 and 0x08.
            file[at + 5] = uint8_t(height >> 8);
            file[at + 6] = uint8_t(height);
            file[at + 7] = uint8_t(width >> 8);
            file[at + 8] = uint8_t(width);
            return;
        }
        at += 2 + size_t(file[at + 2] << 8 | file[at + 3]);
    }
    ADD_FAILURE() << "no frame header";
}

// Files that decode in OpenCV into images beyond what anything here needs, or only after
// thousands of scans, are refused instead (and not handed to OpenCV).
TEST(ImageCodecsTest, OversizedAndEndlessFilesAreRefused)
{
    // Blank content: the images are valid and small as files.
    const Bytes tooWidePng = makePng({ "", PNG_COLOR_TYPE_GRAY, 8 }, pngjpeg::maximumSide + 1, 1, 1, true);
    // At 1 bit a pixel the 67,240,000 pixels take 1025 bytes a row, about 8.4 MB to compress.
    const Bytes tooManyPixelsPng = makePng({ "", PNG_COLOR_TYPE_GRAY, 1 }, 8200, 8200, 1, true);
    Bytes tooWideJpeg = makeJpeg({ "", JCS_GRAYSCALE }, 16, 16, 1);
    // Only the size in the header changes. The coded data stays that of a 16 by 16 image, so no
    // huge picture has to be encoded.
    setJpegSize(tooWideJpeg, pngjpeg::maximumSide + 8, 1);
    Bytes tooManyPixelsJpeg = tooWideJpeg;
    setJpegSize(tooManyPixelsJpeg, 8200, 8200);
    // 600 scans must be refused and 400 accepted, so the reader's scan limit has to lie between
    // them.
    const Bytes endlessJpeg = makeJpeg({ .name = "", .stored = JCS_GRAYSCALE, .scans = 600 }, 16, 16, 1);
    const Bytes longJpeg = makeJpeg({ .name = "", .stored = JCS_GRAYSCALE, .scans = 400 }, 16, 16, 1);

    const std::pair<const char*, const Bytes&> refused[] = {
        { "PNG too wide", tooWidePng },
        { "PNG of too many pixels", tooManyPixelsPng },
        { "JPEG too wide", tooWideJpeg },
        { "JPEG of too many pixels", tooManyPixelsJpeg },
        { "JPEG of too many scans", endlessJpeg },
    };
    for (const auto& [name, file] : refused) {
        SCOPED_TRACE(name);
        // Shows that the file is readable as such, so the empty result below comes from the bounds
        // and not from a malformed file.
        ASSERT_FALSE(openCvDecode(file).empty());
        const auto decoded = pngjpeg::decode(file.data(), file.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->empty());
    }
    // Below the scan limit, a long progression is read as OpenCV reads it.
    expectDecodedHereAsOpenCvDoes(longJpeg);
}

// A file that can't be opened gives the same empty result as an empty file; callers compare with
// bytes that are not empty.
Bytes contents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return Bytes(all.begin(), all.end());
}

class ImageCodecsFilesTest : public testing_support::TempDirTest { };

// Written here, files come out byte for byte as OpenCV's encoders make them with the same
// parameters, defaults included; from a view into a larger image too.
TEST_F(ImageCodecsFilesTest, WrittenFilesAreOpenCvsByteForByte)
{
    // `handled` says whether pngjpeg::write takes the image itself. The parameters include values
    // out of range, compression 12 and quality -5, which must come out as OpenCV treats them.
    const struct {
        const char* name;
        int type;
        std::vector<int> parameters;
        bool handled = true;
    } cases[] = {
        { "grey.png", CV_8UC1, {} },
        { "colour.png", CV_8UC3, {} },
        { "alpha.png", CV_8UC4, {} },
        { "stored.png", CV_8UC3, { cv::IMWRITE_PNG_COMPRESSION, 0 } },
        { "smallest.PNG", CV_8UC4, { cv::IMWRITE_PNG_COMPRESSION, 9 } },
        { "beyond.png", CV_8UC3, { cv::IMWRITE_PNG_COMPRESSION, 12 } },
        { "grey.jpg", CV_8UC1, {} },
        { "colour.jpg", CV_8UC3, {} },
        { "rough.jpeg", CV_8UC3, { cv::IMWRITE_JPEG_QUALITY, 40 } },
        { "roughest.jpg", CV_8UC3, { cv::IMWRITE_JPEG_QUALITY, -5 } },
        // OpenCV's
        { "deep.png", CV_16UC3, {}, false },
        { "alpha.jpg", CV_8UC4, {}, false },
        { "filtered.png", CV_8UC3, { cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_FILTERED }, false },
        { "progressive.jpg", CV_8UC3, { cv::IMWRITE_JPEG_PROGRESSIVE, 1 }, false },
        { "colour.bmp", CV_8UC3, {}, false },
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat whole = noise(40, 50, c.type, seed++);
        // The view is 41 pixels wide in rows of 50. With 3 channels a row holds 123 bytes but the
        // next starts 150 further on, so a writer that took the rows as contiguous would give
        // other bytes.
        const cv::Mat image = whole(cv::Rect(3, 2, 41, 33));
        const std::string name = c.name;
        std::vector<uint8_t> expected;
        ASSERT_TRUE(cv::imencode(name.substr(name.rfind('.')), image, expected, c.parameters));

        // The probe keeps the extension of the case, since the format goes by the name. It is
        // removed afterwards to keep it out of the file count at the end.
        const std::string probe = path(QStringLiteral("probe")).toStdString() + name.substr(name.rfind('.'));
        // Tells only who takes the image, as a failed write would count as handled too. The
        // comparison below proves the contents.
        EXPECT_EQ(pngjpeg::write(probe, image, c.parameters) != pngjpeg::WriteOutcome::notHandled, c.handled);
        std::remove(probe.c_str());

        ASSERT_TRUE(ImageCodecs::write(path(c.name).toStdString(), image, c.parameters));
        const Bytes written = contents(path(c.name));
        EXPECT_TRUE(written == expected) << written.size() << " bytes against OpenCV's " << expected.size();
        // PNG is lossless, so reading it back must give the very samples written; a JPEG would
        // not.
        if (c.handled && name.find(".png") != std::string::npos)
            expectSameImage(ImageCodecs::decode(row(written), cv::IMREAD_UNCHANGED), image);
    }
    // One file a case and nothing more: a temporary file left behind, hidden or not, would raise
    // the count.
    EXPECT_EQ(QDir(path()).entryList(QDir::Files | QDir::Hidden).size(), int(std::size(cases)));
}

// The size limit of this process's files, for a while; writing past it fails as a full disk does.
class FileSizeLimit {
public:
    // Lowers the soft limit and leaves the hard one, so that the destructor may raise it again.
    // The limit and the signal handler belong to the whole process, so other threads writing files
    // meanwhile are affected too.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with an error that the code under test can report.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous {};
    void (*m_previousHandler)(int) = nullptr;
};

// Covers a directory that is missing, a parent that is a plain file, and a write that fails
// halfway.
TEST_F(ImageCodecsFilesTest, AFailedWriteReportsFalseAndLeavesNoPartOfAFile)
{
    const cv::Mat image = noise(256, 256, CV_8UC3, 1);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("frames"))));
    QFile blocker(path(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (const char* extension : { ".png", ".jpg" }) {
        SCOPED_TRACE(extension);
        EXPECT_FALSE(ImageCodecs::write(path(QStringLiteral("missing/frame")).toStdString() + extension, image));
        EXPECT_FALSE(ImageCodecs::write(path(QStringLiteral("file/frame")).toStdString() + extension, image));

        // The disk fills up while an earlier frame of that name is in the way: it stays whole.
        const QString earlier = path(QStringLiteral("frames/frame")) + QLatin1String(extension);
        {
            // The inner scope closes the file, so its text is on disk before the limit applies.
            QFile file(earlier);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("earlier frame");
        }
        {
            // Noise hardly compresses: 256 x 256 x 3 is 196,608 bytes of samples, far more than
            // fit in 20,000. The limit ends with this scope, before the checks.
            const FileSizeLimit full(20000);
            EXPECT_FALSE(ImageCodecs::write(earlier.toStdString(), image));
        }
        EXPECT_EQ(contents(earlier), Bytes({ 'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'f', 'r', 'a', 'm', 'e' }));
        // Only the earlier frame may be there; a temporary file from the failed write would be
        // counted as well.
        EXPECT_EQ(QDir(path(QStringLiteral("frames"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
        // Clears the directory for the next extension, which again expects a single file.
        QFile::remove(earlier);
    }
}

TEST_F(ImageCodecsFilesTest, ReadersAreFoundByTheFilesContents)
{
    const cv::Mat image = noise(8, 8, CV_8UC3, 1);
    std::vector<uint8_t> png;
    std::vector<uint8_t> jpeg;
    std::vector<uint8_t> bmp;
    ASSERT_TRUE(
        cv::imencode(".png", image, png) && cv::imencode(".jpg", image, jpeg) && cv::imencode(".bmp", image, bmp));
    // Writes the bytes under the name and returns the full path. The file is closed on return, so
    // the contents are on disk before a reader looks.
    const auto save = [&](const char* name, const std::vector<uint8_t>& bytes) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return path(name).toStdString();
    };
    // Names and contents disagree on purpose: a PNG called .dat has a reader, while plain text
    // called .png and an empty .jpg have none.
    const struct {
        std::string path;
        bool readable;
    } cases[] = {
        { save("still.png", png), true },
        { save("still.jpg", jpeg), true },
        { save("png.dat", png), true },
        { save("still.bmp", bmp), true },
        { save("notes.png", { 'h', 'e', 'l', 'l', 'o' }), false },
        { save("empty.jpg", {}), false },
        { path("missing.png").toStdString(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImageCodecs::haveReader(c.path), c.readable) << c.path;
}

} // namespace
