/*
 * Checks the conversion of number arrays into images, and their reshaping and transposing. A
 * MultiArray here is a view: a data pointer with a shape, strides counted in elements, and a count
 * of the elements that may be reached, so the vector behind it has to outlive it. makeImage and
 * makePlanarRGBImage scale values from a given range to bytes, while transposed gathers the
 * elements into a new vector. Input that does not fit comes back as an error Result.
 */
#include "platform/ml/MultiArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform::ml;

namespace {

// Gives both outcomes as text, so a comparison with an expected message also fails when the call
// succeeds.
std::string errorOf(const platform::Result<QImage>& result)
{
    return result.ok() ? std::string("ok") : result.error().message.toStdString();
}

} // namespace

TEST(MultiArray, ShapesChannelsAndAxes)
{
    // [3, 2, 2]: channel c holds 10c + index.
    std::vector<float> planes(12);
    // There are four elements per plane: i = 7 gives 7 / 4 = 1 and 7 % 4 = 3, so 13.
    for (size_t i = 0; i < planes.size(); ++i)
        planes[i] = float((i / 4) * 10 + i % 4);
    auto rgb = MultiArray::contiguous(MultiArrayDataType::Float32, { 3, 2, 2 }, planes.data());

    // The range 0 to 255 makes the scale 1, so each byte equals the element it came from.
    auto colour = makeImage(rgb, 0, 255);
    ASSERT_TRUE(colour.ok()) << errorOf(colour);
    EXPECT_EQ(colour.value().format(), QImage::Format_RGBA8888_Premultiplied);
    const uint8_t* pixel = colour.value().constScanLine(1) + 4; // (x 1, y 1): index 3
    EXPECT_EQ(pixel[0], 3);
    EXPECT_EQ(pixel[1], 13);
    EXPECT_EQ(pixel[2], 23);
    EXPECT_EQ(pixel[3], 255);

    // Naming a channel gives that plane alone as a gray image; row 0, column 1 of plane 1 is 11.
    auto green = makeImage(rgb, 0, 255, 1);
    ASSERT_TRUE(green.ok());
    EXPECT_EQ(green.value().format(), QImage::Format_Grayscale8);
    EXPECT_EQ(green.value().constScanLine(0)[1], 11);

    // A 2-D array is gray whatever channel is asked for.
    auto flat = MultiArray::contiguous(MultiArrayDataType::Float32, { 2, 3 }, planes.data());
    auto gray = makeImage(flat, 0, 255, 2);
    ASSERT_TRUE(gray.ok());
    EXPECT_EQ(gray.value().width(), 3);
    EXPECT_EQ(gray.value().height(), 2);
    EXPECT_EQ(gray.value().constScanLine(1)[2], 11);

    // Axes pick which dimension is the height and which the width.
    auto transposed = makeImage(rgb, 0, 255, 0, std::array<int64_t, 3> { 0, 2, 1 });
    ASSERT_TRUE(transposed.ok());
    // The axes are given as channel, height, width, so rows now run along dimension 2. Pixel (x 1,
    // y 0) is element [0][1][0], index 2 of plane 0.
    EXPECT_EQ(transposed.value().constScanLine(0)[1], 2);

    std::vector<float> two(8);
    std::vector<float> one(5);
    std::vector<float> small(12);
    struct Case {
        MultiArray array;
        std::optional<int64_t> channel;
        std::optional<std::array<int64_t, 3>> axes;
        std::string message;
    };
    const Case cases[] = {
        { rgb, 3, std::nullopt, "Channel must be -1, or between 0 and 2" },
        { MultiArray::contiguous(MultiArrayDataType::Float32, { 2, 2, 2 }, two.data()), std::nullopt, std::nullopt,
            "Expected channel dimension to have 1, 3, or 4 channels, got 2" },
        { MultiArray::contiguous(MultiArrayDataType::Float32, { 5 }, one.data()), std::nullopt, std::nullopt,
            "Cannot convert MLMultiArray of shape [5] to image" },
        { MultiArray::contiguous(MultiArrayDataType::Float32, { 1, 3, 4 }, small.data()), std::nullopt,
            std::array<int64_t, 3> { 0, 1, 3 }, "Invalid axes (0, 1, 3) for shape [1, 3, 4]" },
        { MultiArray::contiguous(MultiArrayDataType::Float16, { 1, 3, 4 }, small.data()), std::nullopt, std::nullopt,
            "Unsupported data type 65552" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(makeImage(c.array, 0, 1, c.channel, c.axes)), c.message);
}

TEST(MultiArray, ByteConversionPerElementType)
{
    struct Case {
        MultiArrayDataType type;
        double value;
        double min, max;
        int expected; // -1: an error
    };
    // A value becomes (value - min) * 255 / (max - min), cut off and not rounded: 0.5 gives 127.5
    // and so 127, 999 of 1000 gives 254.745 and so 254. Values outside the range are clamped to 0
    // or 255. For Int32, 2'000'000'000 * 255 does not fit in 32 bits, and that is an error instead
    // of a clamp to 255.
    const Case cases[] = {
        { MultiArrayDataType::Float32, 0.5, 0, 1, 127 },
        { MultiArrayDataType::Float32, -3, 0, 1, 0 },
        { MultiArrayDataType::Float32, 7, 0, 1, 255 },
        { MultiArrayDataType::Float64, 0.999, 0, 1, 254 },
        { MultiArrayDataType::Int32, 999, 0, 1000, 254 },
        { MultiArrayDataType::Int32, 2000, 0, 1000, 255 },
        { MultiArrayDataType::Int32, -5, 0, 1000, 0 },
        { MultiArrayDataType::Float32, std::nan(""), 0, 1, -1 },
        { MultiArrayDataType::Float64, 0.5, std::nan(""), 1, -1 },
        { MultiArrayDataType::Int32, 5, 3, 3, -1 }, // zero range
        { MultiArrayDataType::Int32, 2'000'000'000, 0, 10, -1 }, // overflow
        { MultiArrayDataType::Int32, 1, 0, 1e12, -1 }, // outside the 32-bit range
        { MultiArrayDataType::Int32, 1, 0, std::numeric_limits<double>::infinity(), -1 },
    };
    for (const auto& c : cases) {
        float f = float(c.value);
        double d = c.value;
        // Converting NaN to an integer is undefined behaviour, so the integer, which the NaN case
        // does not use, gets 0.
        int32_t i = int32_t(std::isfinite(c.value) ? c.value : 0);
        const void* data = c.type == MultiArrayDataType::Float32 ? static_cast<const void*>(&f)
            : c.type == MultiArrayDataType::Float64              ? static_cast<const void*>(&d)
                                                                 : static_cast<const void*>(&i);
        auto image = makeImage(MultiArray::contiguous(c.type, { 1, 1 }, data), c.min, c.max);
        if (c.expected < 0) {
            EXPECT_FALSE(image.ok()) << c.value;
        } else {
            ASSERT_TRUE(image.ok()) << c.value << ": " << errorOf(image);
            EXPECT_EQ(image.value().constScanLine(0)[0], c.expected) << c.value;
        }
    }
}

TEST(MultiArray, StridesThatReachPastTheDataAreRefused)
{
    std::vector<float> data(4);
    MultiArray array = MultiArray::contiguous(MultiArrayDataType::Float32, { 2, 2 }, data.data());
    // Row 1 would start at element 4 of a buffer of 4.
    array.strides = { 4, 1 };
    EXPECT_FALSE(makeImage(array, 0, 1).ok());

    // Transposing reads every element: along each axis the lowest and the highest offset must be
    // inside, whichever way its stride runs. The view starts at element 2 of 8 and holds the rest.
    std::vector<double> memory { -1, -1, 1, 2, 3, 4, -1, -1 };
    struct Case {
        std::vector<int64_t> shape, strides;
        std::optional<std::vector<double>> transposed;
    };
    // This is 2^62: index 2 on one axis already needs 2^63, one more than int64 holds, and both
    // axes together make 2^64.
    const int64_t big = std::numeric_limits<int64_t>::max() / 2 + 1;
    const Case cases[] = {
        { { 2, 2 }, { 2, 1 }, std::vector<double> { 1, 3, 2, 4 } },
        { { 2, 2 }, { 1, 2 }, std::vector<double> { 1, 2, 3, 4 } },
        { { 0, 2 }, { -5, 9 }, std::vector<double> {} }, // no element is read
        { { 2, 2 }, { 2, -1 }, std::nullopt }, // the last element is inside, (0, 1) is before the start
        { { 2, 2 }, { -1, 2 }, std::nullopt },
        { { 2, 2 }, { 6, -3 }, std::nullopt }, // (1, 0) is past the end, (0, 1) before the start
        { { 2, 2 }, { 3, 3 }, std::nullopt }, // (1, 1) is just past the end
        { { 3, 3 }, { big, big }, std::nullopt }, // offsets past int64 (their sum wraps to 0)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + ::testing::PrintToString(c.strides));
        // Offset 0 is memory[2], and the count of 6 allows offsets 0 to 5. Strides { 2, 1 } show
        // the rows 1, 2 and 3, 4, while { 1, 2 } show 1, 3 and 2, 4, before the axes are swapped.
        MultiArray view = MultiArray::contiguous(MultiArrayDataType::Float64, c.shape, memory.data() + 2);
        view.strides = c.strides;
        view.count = 6;
        const auto result = transposed(view, { 1, 0 });
        ASSERT_EQ(result.ok(), c.transposed.has_value());
        if (c.transposed) {
            EXPECT_EQ(result.value().elements, *c.transposed);
        }
    }
}

TEST(MultiArray, PlanarImageTakesRedFromTheFirstPlane)
{
    std::vector<float> planes { 0.0f, 1.0f, 0.5f, 0.25f, 1.0f, 0.0f }; // [3, 1, 2]
    auto array = MultiArray::contiguous(MultiArrayDataType::Float32, { 3, 1, 2 }, planes.data());
    // Pixel 0 takes elements 0, 2 and 4, pixel 1 takes 1, 3 and 5. Unlike makeImage this rounds:
    // 0.5 * 255 = 127.5 becomes 128 and 0.25 * 255 = 63.75 becomes 64. The fourth byte is opaque
    // alpha.
    auto image = makePlanarRGBImage(array, 0.0f, 1.0f);
    ASSERT_TRUE(image.ok()) << errorOf(image);
    const uint8_t* row = image.value().constScanLine(0);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 128);
    EXPECT_EQ(row[2], 255);
    EXPECT_EQ(row[3], 255);
    EXPECT_EQ(row[4], 255);
    EXPECT_EQ(row[5], 64);
    EXPECT_EQ(row[6], 0);

    // The array still points at planes, so this changes its green value for pixel 1; one NaN is
    // enough to refuse the whole image.
    planes[3] = std::nanf("");
    EXPECT_FALSE(makePlanarRGBImage(array, 0.0f, 1.0f).ok());
    auto two = MultiArray::contiguous(MultiArrayDataType::Float32, { 2, 1, 2 }, planes.data());
    EXPECT_FALSE(makePlanarRGBImage(two, 0.0f, 1.0f).ok());
}

TEST(MultiArray, ReshapeSharesMemoryAndTransposePermutesAxes)
{
    std::vector<double> matrix { 1, 2, 3, 4, 5, 6 };
    const auto source = MultiArray::contiguous(MultiArrayDataType::Float64, { 2, 3 }, matrix.data());

    auto reshaped = source.reshaped({ 3, 2 });
    ASSERT_TRUE(reshaped.ok()) << reshaped.error().message.toStdString();
    EXPECT_EQ(reshaped.value().data, matrix.data());
    EXPECT_EQ(reshaped.value().strides, (std::vector<int64_t> { 2, 1 }));
    EXPECT_FALSE(source.reshaped({ 4, 2 }).ok());
    // The product is 6, which matches, so negative sizes have to be refused on their own.
    EXPECT_FALSE(source.reshaped({ -2, -3 }).ok());

    auto flipped = transposed(source, { 1, 0 });
    ASSERT_TRUE(flipped.ok()) << flipped.error().message.toStdString();
    EXPECT_EQ(flipped.value().shape, (std::vector<int64_t> { 3, 2 }));
    EXPECT_EQ(flipped.value().elements, (std::vector<double> { 1, 4, 2, 5, 3, 6 }));

    // Three axes: element (a, b, c) of [2, 3, 4] lands at (c, a, b) of [4, 2, 3].
    std::vector<double> cube(24);
    for (size_t i = 0; i < cube.size(); ++i)
        cube[i] = double(i);
    auto moved = transposed(MultiArray::contiguous(MultiArrayDataType::Float64, { 2, 3, 4 }, cube.data()), { 2, 0, 1 });
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.value().shape, (std::vector<int64_t> { 4, 2, 3 }));
    // Both sides are row-major offsets. Element (1, 0, 2) holds 12 + 0 + 2 = 14 and is found at 2
    // * 6 + 1 * 3 + 0 = 15.
    for (int64_t a = 0; a < 2; ++a)
        for (int64_t b = 0; b < 3; ++b)
            for (int64_t c = 0; c < 4; ++c)
                EXPECT_EQ(moved.value().elements[size_t(c * 6 + a * 3 + b)], double(a * 12 + b * 4 + c));

    // A strided view (every other column) transposes what it shows, not the memory behind it.
    auto columns = MultiArray::contiguous(MultiArrayDataType::Float64, { 2, 2 }, matrix.data());
    columns.strides = { 3, 2 };
    // The view shows 4 elements but spans 6: its last one sits at offset 3 + 2 = 5, which a count
    // of 4 would put out of reach.
    columns.count = 6;
    auto fromStrided = transposed(columns, { 1, 0 });
    ASSERT_TRUE(fromStrided.ok());
    EXPECT_EQ(fromStrided.value().elements, (std::vector<double> { 1, 4, 3, 6 }));
    // The shown elements lie at offsets 0, 2, 3 and 5, and no single stride steps through those.
    EXPECT_FALSE(columns.reshaped({ 4 }).ok());

    std::vector<float> floats(6);
    // Shape and order are the same as in the accepted case above; the Float32 elements are what
    // gets this refused.
    EXPECT_FALSE(
        transposed(MultiArray::contiguous(MultiArrayDataType::Float32, { 2, 3 }, floats.data()), { 1, 0 }).ok());
    // None of these is a permutation of 0 and 1: too short, repeated, past the last axis,
    // negative.
    for (const auto& order : std::vector<std::vector<int64_t>> { { 0 }, { 0, 0 }, { 1, 2 }, { -1, 0 } })
        EXPECT_FALSE(transposed(source, order).ok());
}
