/*
 * Checks the conversion of 4:2:0 frames, one luma plane and one plane of interleaved chroma, to
 * packed RGB bytes. Seeded random frames go through makeRGBData and are compared pixel by pixel
 * with a floating-point matrix computed here; a frame of two pixels is compared with bytes worked
 * out by hand. Frames with a short chroma plane or no width must give no result.
 */
#include "platform/media/Nv12Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

using platform::Nv12Frame;

// Straight floating-point BT.709, independent of the fixed-point path.
void referencePixel(const Nv12Frame& f, int x, int y, double rgb[3])
{
    // Read as unsigned: QByteArray holds char, and where that is signed the luma byte 0xEB would
    // come out as -21 instead of 235.
    const auto* luma = reinterpret_cast<const uint8_t*>(f.luma.constData());
    const auto* chroma = reinterpret_cast<const uint8_t*>(f.chroma.constData());
    const double Y = luma[y * f.lumaStride + x];
    // One U, V pair serves a block of two by two pixels. Pixel (36, 22) takes chroma row 11, bytes
    // 36 and 37.
    const double U = chroma[(y / 2) * f.chromaStride + (x / 2) * 2];
    const double V = chroma[(y / 2) * f.chromaStride + (x / 2) * 2 + 1];
    const bool video = f.range == Nv12Frame::Range::video;
    // Video luma 16 to 235 maps to 0 to 1. Values outside are clamped only after the matrix, so Y
    // 255 enters it as about 1.09.
    const double yn = video ? (Y - 16) / 219 : Y / 255;
    const double cb = (U - 128) / (video ? 224 : 255);
    const double cr = (V - 128) / (video ? 224 : 255);
    const double r = yn + 1.5748 * cr;
    const double g = yn - 0.1873 * cb - 0.4681 * cr;
    const double b = yn + 1.8556 * cb;
    for (int i = 0; i < 3; ++i)
        rgb[i] = std::clamp((i == 0 ? r : i == 1 ? g : b) * 255, 0.0, 255.0);
}

Nv12Frame randomFrame(int width, int height, Nv12Frame::Range range, int padding, unsigned seed)
{
    std::mt19937 random(seed);
    Nv12Frame frame;
    frame.width = width;
    frame.height = height;
    frame.range = range;
    frame.lumaStride = width + padding;
    // Chroma rounds up in both directions: width 37 needs 19 pairs, 38 bytes before padding, and
    // height 23 needs 12 rows.
    frame.chromaStride = (width + 1) / 2 * 2 + padding;
    frame.luma.resize(frame.lumaStride * height);
    frame.chroma.resize(frame.chromaStride * ((height + 1) / 2));
    for (auto& byte : frame.luma)
        byte = char(random() & 0xff);
    for (auto& byte : frame.chroma)
        byte = char(random() & 0xff);
    return frame;
}

TEST(Nv12FrameTests, matchesFloatingPointReferenceInBothRanges)
{
    for (auto range : { Nv12Frame::Range::video, Nv12Frame::Range::full }) {
        // Odd size and padded rows: the chroma of the last column and row is still found.
        const Nv12Frame frame = randomFrame(37, 23, range, 5, 7);
        const auto rgb = platform::makeRGBData(frame);
        ASSERT_TRUE(rgb);
        ASSERT_EQ(rgb->size(), 37 * 23 * 3);
        const auto* out = reinterpret_cast<const uint8_t*>(rgb->constData());
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                double expected[3];
                referencePixel(frame, x, y, expected);
                // The reference is not rounded, so even an exact conversion can be half a step
                // away.
                for (int i = 0; i < 3; ++i)
                    ASSERT_LE(std::abs(out[(y * frame.width + x) * 3 + i] - expected[i]), 1.0)
                        << "pixel " << x << "," << y << " channel " << i;
            }
    }
}

TEST(Nv12FrameTests, knownColoursAndRejectedFrames)
{
    // Video-range white and black, neutral chroma.
    Nv12Frame frame;
    frame.width = 2;
    frame.height = 1;
    frame.lumaStride = 2;
    frame.chromaStride = 2;
    // Luma 235 and 16, the ends of the video range. The length is passed because pixel data may
    // hold zero bytes.
    frame.luma = QByteArray("\xeb\x10", 2);
    frame.chroma = QByteArray("\x80\x80", 2);
    const auto rgb = platform::makeRGBData(frame);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(*rgb, QByteArray("\xff\xff\xff\x00\x00\x00", 6));

    // The only chroma pair loses its V byte.
    Nv12Frame truncated = frame;
    truncated.chroma.chop(1);
    EXPECT_FALSE(platform::makeRGBData(truncated));
    Nv12Frame empty = frame;
    empty.width = 0;
    EXPECT_FALSE(platform::makeRGBData(empty));
}

} // namespace
