/*
 * Checks how call video frames in YUV become BGRA images: which matrix and range a colour space
 * leads to, which colours come out of I420 and NV12 buffers, and how large the image gets. The
 * frames are filled with one colour, so a single pixel can speak for the whole image. The colour
 * spaces differ only in matrix and range, the two properties the conversion is chosen by here.
 */
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/WebRTCOutputView.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kalvo {
namespace {

// Without a space the frame carries no colour space at all, which the tests expect to be read as
// BT.601 in limited range.
webrtc::VideoFrame solidFrame(bool nv12, uint8_t y, uint8_t u, uint8_t v, std::optional<webrtc::ColorSpace> space,
    int width = 64, int height = 36)
{
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    if (nv12) {
        auto b = webrtc::NV12Buffer::Create(width, height);
        // Filling by stride and not by width covers the padding at the end of each row too.
        std::fill_n(b->MutableDataY(), b->StrideY() * height, y);
        // Chroma has half the size in both directions, rounded up so that odd sizes keep their
        // last row and column: 64x36 gives 32x18 pairs. In NV12 each pair lies together, u in the
        // even byte and v in the odd one.
        for (int row = 0; row < (height + 1) / 2; ++row)
            for (int col = 0; col < (width + 1) / 2; ++col) {
                b->MutableDataUV()[row * b->StrideUV() + 2 * col] = u;
                b->MutableDataUV()[row * b->StrideUV() + 2 * col + 1] = v;
            }
        buffer = b;
    } else {
        auto b = webrtc::I420Buffer::Create(width, height);
        webrtc::I420Buffer::SetBlack(b.get());
        std::fill_n(b->MutableDataY(), b->StrideY() * height, y);
        std::fill_n(b->MutableDataU(), b->StrideU() * ((height + 1) / 2), u);
        std::fill_n(b->MutableDataV(), b->StrideV() * ((height + 1) / 2), v);
        buffer = b;
    }
    auto builder = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(0);
    if (space)
        builder.set_color_space(*space);
    return builder.build();
}

webrtc::ColorSpace space(webrtc::ColorSpace::MatrixID matrix, webrtc::ColorSpace::RangeID range)
{
    // Primaries and transfer stay BT.709 even for the BT.601 and BT.2020 rows, so a differing
    // result can only come from matrix or range.
    return webrtc::ColorSpace(
        webrtc::ColorSpace::PrimaryID::kBT709, webrtc::ColorSpace::TransferID::kBT709, matrix, range);
}

TEST(CallVideoConversion, ColourSpaceChoosesTheMatrix)
{
    using M = webrtc::ColorSpace::MatrixID;
    using R = webrtc::ColorSpace::RangeID;
    using C = YuvConversion;
    // No colour space and an unspecified one, the last row below, have to give the same default.
    EXPECT_EQ(C::forColorSpace(nullptr), (C { C::Matrix::bt601, C::Range::limited }));
    const std::vector<std::tuple<M, R, C>> rows = {
        { M::kBT709, R::kLimited, { C::Matrix::bt709, C::Range::limited } },
        { M::kBT709, R::kFull, { C::Matrix::bt709, C::Range::full } },
        { M::kSMPTE170M, R::kLimited, { C::Matrix::bt601, C::Range::limited } },
        { M::kBT470BG, R::kFull, { C::Matrix::bt601, C::Range::full } },
        { M::kBT2020_NCL, R::kLimited, { C::Matrix::bt2020, C::Range::limited } },
        { M::kUnspecified, R::kInvalid, { C::Matrix::bt601, C::Range::limited } },
    };
    for (const auto& [matrix, range, expected] : rows) {
        const auto s = space(matrix, range);
        EXPECT_EQ(C::forColorSpace(&s), expected) << int(matrix) << "/" << int(range);
    }
}

// Limited range puts black at 16 and white at 235, so luma 126 becomes (126 - 16) * 255 / 219,
// about 128. The same red has luma 81 in BT.601 but 63 in BT.709, where red weighs less. Decoding
// the BT.709 red with the BT.601 matrix would give a red of about 233, far outside the tolerance.
TEST(CallVideoConversion, I420AndNV12ToBGRA)
{
    using M = webrtc::ColorSpace::MatrixID;
    using R = webrtc::ColorSpace::RangeID;
    struct Row {
        const char* name;
        bool nv12;
        uint8_t y, u, v;
        std::optional<webrtc::ColorSpace> space;
        int r, g, b;
    };
    const std::vector<Row> rows = {
        { "video-range black, no colour space", false, 16, 128, 128, std::nullopt, 0, 0, 0 },
        { "video-range white", false, 235, 128, 128, std::nullopt, 255, 255, 255 },
        { "video-range mid grey is not washed out", false, 126, 128, 128, std::nullopt, 128, 128, 128 },
        { "full-range black", false, 0, 128, 128, space(M::kBT709, R::kFull), 0, 0, 0 },
        { "full-range white", false, 255, 128, 128, space(M::kBT709, R::kFull), 255, 255, 255 },
        { "BT.601 red", false, 81, 90, 240, std::nullopt, 255, 0, 0 },
        { "BT.709 red", false, 63, 102, 240, space(M::kBT709, R::kLimited), 255, 0, 0 },
        { "NV12 video-range black", true, 16, 128, 128, std::nullopt, 0, 0, 0 },
        { "NV12 BT.709 red", true, 63, 102, 240, space(M::kBT709, R::kLimited), 255, 0, 0 },
        { "NV12 full-range grey", true, 128, 128, 128, space(M::kBT709, R::kFull), 128, 128, 128 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto image = convertToBGRA(solidFrame(row.nv12, row.y, row.u, row.v, row.space));
        ASSERT_TRUE(image);
        ASSERT_EQ(image->size(), QSize(64, 36));
        const QRgb pixel = image->pixel(20, 10);
        // Four steps per channel allow for rounding to 8 bits, both in the table's YUV values and
        // in the conversion.
        EXPECT_LE(std::abs(qRed(pixel) - row.r), 4) << qRed(pixel);
        EXPECT_LE(std::abs(qGreen(pixel) - row.g), 4) << qGreen(pixel);
        EXPECT_LE(std::abs(qBlue(pixel) - row.b), 4) << qBlue(pixel);
    }
}

TEST(CallVideoConversion, LargeFramesShrinkToCoverTheView)
{
    const auto frame = solidFrame(false, 126, 128, 128, std::nullopt, 1280, 720);
    // Covering takes the larger of the two scales, 200/1280 and 200/720. The height sets it, and
    // the width becomes 1280 * 200 / 720 = 355.6, rounded to 356, so the image overlaps the square
    // view at the sides.
    EXPECT_EQ(convertToBGRA(frame, QSize(200, 200))->size(), QSize(356, 200));
    // Covering this view would take a scale of 1.5, so the frame keeps its own size, as it does
    // when no view size is given.
    EXPECT_EQ(convertToBGRA(frame, QSize(1920, 1080))->size(), QSize(1280, 720)) << "never scaled up";
    EXPECT_EQ(convertToBGRA(frame)->size(), QSize(1280, 720));
}

} // namespace
} // namespace kalvo
