/*
 * Describes tensor memory through strided views and turns it into reshaped views, permuted copies
 * or Qt images. A view borrows its memory, while transposed copies the elements into an array that
 * owns them. For images, makeImage picks the element type, pixelBytes checks the layout and scales
 * values to bytes, and imageOf copies those bytes into a QImage. makePlanarRGBImage is a separate,
 * direct path for three float planes. Offsets are compared with the view's element count before
 * its memory is read, and failures come back as errors in the Result.
 */
#include "platform/ml/MultiArray.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace platform::ml {

namespace {

Error arrayError(int64_t code, const std::string& message)
{
    return Error { "platform.ml.MultiArray", code, QString::fromStdString(message) };
}

// Both comparisons are false for a NaN, so it comes back unchanged instead of becoming a bound;
// toByte relies on that to detect it.
template <class T> T clampValue(T value, T lo, T hi)
{
    if (value < lo)
        return lo;
    if (value > hi)
        return hi;
    return value;
}

// ((v - min) * 255) / (max - min), clamped and truncated to a byte; nothing when undefined.
template <class T> std::optional<uint8_t> toByte(T v, T min, T max)
{
    if constexpr (std::is_floating_point_v<T>) {
        const T scaled = clampValue<T>(((v - min) * T(255)) / (max - min), T(0), T(255));
        if (!(scaled >= T(0) && scaled <= T(255)))
            return std::nullopt; // NaN
        return uint8_t(scaled);
    } else {
        // Each step is checked because signed overflow is undefined; a difference above 8421504
        // already overflows when multiplied by 255. Multiplying before dividing keeps the
        // precision: 5 in the range 0 to 10 gives 1275 / 10 = 127, while 5 / 10 would give 0.
        int32_t difference, product, range;
        if (__builtin_sub_overflow(v, min, &difference) || __builtin_mul_overflow(difference, 255, &product)
            || __builtin_sub_overflow(max, min, &range) || range == 0)
            return std::nullopt;
        return uint8_t(clampValue<int32_t>(product / range, 0, 255));
    }
}

// Types other than float and double fall through to Int32, so a new element type needs its own
// branch before pixelBytes is instantiated for it.
template <class T> constexpr MultiArrayDataType typeOf()
{
    if constexpr (std::is_same_v<T, float>)
        return MultiArrayDataType::Float32;
    else if constexpr (std::is_same_v<T, double>)
        return MultiArrayDataType::Float64;
    else
        return MultiArrayDataType::Int32;
}

std::string axesDescription(const std::array<int64_t, 3>& axes)
{
    return "(" + std::to_string(axes[0]) + ", " + std::to_string(axes[1]) + ", " + std::to_string(axes[2]) + ")";
}

} // namespace

std::string shapeDescription(const std::vector<int64_t>& shape)
{
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Strides are built from the last axis back, each the product of the sizes after it: [3, 256, 256]
// gets [65536, 256, 1] and count 196608. An empty shape describes one element. The caller's memory
// must outlive the view.
MultiArray MultiArray::contiguous(MultiArrayDataType type, std::vector<int64_t> shape, const void* data)
{
    MultiArray array;
    array.dataType = type;
    array.strides.assign(shape.size(), 1);
    int64_t count = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        array.strides[i] = count;
        count *= shape[i];
    }
    array.shape = std::move(shape);
    array.data = data;
    array.count = count;
    return array;
}

// Elements a shape holds, or nothing for a negative size or a product past int64.
std::optional<int64_t> elementCount(const std::vector<int64_t>& shape)
{
    int64_t count = 1;
    for (int64_t size : shape) {
        // The product runs left to right, so the place of a zero matters: [0, 2^62, 4] counts 0
        // elements, while [2^62, 4, 0] overflows before the zero and gives nothing.
        if (size < 0 || __builtin_mul_overflow(count, size, &count))
            return std::nullopt;
    }
    return count;
}

bool isContiguous(const MultiArray& array)
{
    if (array.strides.size() != array.shape.size())
        return false;
    int64_t expected = 1;
    for (size_t i = array.shape.size(); i-- > 0;) {
        // An axis of size 1 has index 0 throughout, so its stride has no effect and is not
        // compared: [1, 3, 4] with strides [99, 4, 1] passes.
        if (array.shape[i] > 1 && array.strides[i] != expected)
            return false;
        expected *= array.shape[i];
    }
    return true;
}

Result<MultiArray> MultiArray::reshaped(const std::vector<int64_t>& newShape) const
{
    const auto have = elementCount(shape);
    const auto want = elementCount(newShape);
    // The memory may hold more than the shape shows, but not less. [2, 6] can become [3, 4], but
    // not [5, 2].
    if (!want || !have || *want != *have || *have > count)
        return arrayError(
            7, "Cannot reshape an array of shape " + shapeDescription(shape) + " to " + shapeDescription(newShape));
    if (!isContiguous(*this))
        return arrayError(8, "Cannot reshape an array whose elements are not contiguous");
    MultiArray result = contiguous(dataType, newShape, data);
    // contiguous set count to the shape's product; the old value is put back so the view still
    // tells how far the memory extends.
    result.count = count;
    return result;
}

// The view goes stale when this object is destroyed or elements reallocates. Its count comes from
// shape, not from elements.size(), so the two must be kept in step, as transposed does.
MultiArray OwnedDoubleArray::view() const
{
    return MultiArray::contiguous(MultiArrayDataType::Float64, shape, elements.data());
}

Result<OwnedDoubleArray> transposed(const MultiArray& array, const std::vector<int64_t>& order)
{
    const size_t n = array.shape.size();
    if (array.dataType != MultiArrayDataType::Float64 || !array.data || array.strides.size() != n)
        return arrayError(9, "Only a float64 array can be transposed");
    // Marks the axes already used, so a repeated one is refused: [0, 0, 1] fails at its second
    // entry.
    std::vector<bool> named(n, false);
    bool valid = order.size() == n;
    for (size_t j = 0; valid && j < n; ++j) {
        valid = order[j] >= 0 && size_t(order[j]) < n && !named[size_t(order[j])];
        if (valid)
            named[size_t(order[j])] = true;
    }
    const auto total = elementCount(array.shape);
    if (!valid || !total)
        return arrayError(10, "Invalid permutation for shape " + shapeDescription(array.shape));
    // The lowest and the highest offset read must lie inside the memory the array holds: along
    // each axis a negative stride moves toward the start, a positive one toward the end.
    int64_t lowest = 0, highest = 0;
    bool overflow = false;
    // Shape [2, 3] with strides [3, 1] reaches 3 + 2 = 5, so count must be at least 6. Offsets
    // start at data itself, so a negative stride on an axis longer than 1 puts lowest below 0 and
    // is refused. Empty arrays skip this, as no element is read.
    for (size_t k = 0; k<n&& * total> 0; ++k) {
        int64_t reach = 0;
        overflow |= __builtin_mul_overflow(array.shape[k] - 1, array.strides[k], &reach);
        overflow |= __builtin_add_overflow(reach < 0 ? lowest : highest, reach, reach < 0 ? &lowest : &highest);
    }
    if (*total > 0 && (overflow || lowest < 0 || highest >= array.count))
        return arrayError(6, "The array's strides or data type do not match its shape");

    OwnedDoubleArray result;
    result.shape.resize(n);
    for (size_t i = 0; i < n; ++i)
        result.shape[i] = array.shape[size_t(order[i])];
    result.elements.assign(size_t(*total), 0.0);
    if (*total == 0)
        return result;
    std::vector<int64_t> newStrides(n, 1);
    for (size_t i = n; i-- > 1;)
        newStrides[i - 1] = newStrides[i] * result.shape[i];

    const auto* source = static_cast<const double*>(array.data);
    std::vector<int64_t> index(n, 0);
    // index counts along the source axes, and target axis j takes its position from source axis
    // order[j]. With shape [2, 3], strides [3, 1] and order [1, 0], newStrides is [2, 1], so index
    // (0, 2) reads offset 2 and writes offset 4.
    for (int64_t visited = 0; visited < *total; ++visited) {
        int64_t from = 0, to = 0;
        for (size_t j = 0; j < n; ++j) {
            from += index[j] * array.strides[j];
            to += index[size_t(order[j])] * newStrides[j];
        }
        result.elements[size_t(to)] = source[from];
        // Row-major step: the last axis moves fastest.
        for (size_t k = n; k-- > 0;) {
            if (++index[k] < array.shape[k])
                break;
            index[k] = 0;
        }
    }
    return result;
}

// Axes that are not chosen stay at index 0. For shape [1, 3, H, W], axes (1, 2, 3) read the first
// entry of the leading axis, while the default (0, 1, 2) would take 3 as the height. With two
// dimensions a given channel has no effect.
template <class T>
Result<PixelBytes> pixelBytes(
    const MultiArray& array, T min, T max, std::optional<int64_t> channel, std::optional<std::array<int64_t, 3>> axes)
{
    const int64_t n = int64_t(array.shape.size());
    if (n < 2)
        return arrayError(1, "Cannot convert MLMultiArray of shape " + shapeDescription(array.shape) + " to image");
    if (array.strides.size() != array.shape.size() || array.dataType != typeOf<T>() || !array.data)
        return arrayError(6, "The array's strides or data type do not match its shape");
    std::array<int64_t, 3> chosen = n == 2 ? std::array<int64_t, 3> { -1, 0, 1 } : std::array<int64_t, 3> { 0, 1, 2 };
    if (axes) {
        for (int64_t axis : *axes) {
            if (axis < 0 || axis >= n) {
                return arrayError(
                    2, "Invalid axes " + axesDescription(*axes) + " for shape " + shapeDescription(array.shape));
            }
        }
        chosen = *axes;
    }
    const int64_t height = array.shape[size_t(chosen[1])], width = array.shape[size_t(chosen[2])];
    const int64_t rowStep = array.strides[size_t(chosen[1])], columnStep = array.strides[size_t(chosen[2])];
    // written counts the channels taken from the array, bytesPerPixel the bytes stored. They
    // differ for three channels, which are stored as four bytes.
    int written = 1, bytesPerPixel = 1;
    int64_t selected = 0, channelStep = 0;
    if (n >= 3) {
        // A channel axis of -1 cannot come from a given triple (it is range-checked above).
        const int64_t c = chosen[0] >= 0 ? array.shape[size_t(chosen[0])] : 1;
        channelStep = chosen[0] >= 0 ? array.strides[size_t(chosen[0])] : 0;
        if (!channel) {
            if (c == 3 || c == 4) {
                written = int(c);
                bytesPerPixel = 4;
            } else if (c != 1) {
                return arrayError(
                    3, "Expected channel dimension to have 1, 3, or 4 channels, got " + std::to_string(c));
            }
        } else {
            if (*channel < 0 || *channel >= c)
                return arrayError(4, "Channel must be -1, or between 0 and " + std::to_string(c - 1));
            selected = *channel;
        }
    }
    if (height <= 0 || width <= 0)
        return arrayError(6, "The array has no pixels: shape " + shapeDescription(array.shape));
    // Every offset read must lie inside the memory (strides may be negative).
    auto offsetOf
        = [&](int64_t i, int64_t y, int64_t x) { return (i + selected) * channelStep + y * rowStep + x * columnStep; };
    // The offset is linear in i, y and x, so its lowest and highest values fall on corners of the
    // index box; testing the corners covers the elements between them.
    for (int64_t i : { int64_t(0), int64_t(written - 1) }) {
        for (int64_t y : { int64_t(0), height - 1 }) {
            for (int64_t x : { int64_t(0), width - 1 }) {
                const int64_t offset = offsetOf(i, y, x);
                if (offset < 0 || offset >= array.count)
                    return arrayError(6, "The array's strides reach past its data");
            }
        }
    }
    PixelBytes result;
    result.width = width;
    result.height = height;
    result.channels = written;
    // The fill supplies the alpha for three channels, where the loop writes just the first three
    // bytes of a pixel; a fourth channel overwrites it.
    result.bytes.assign(size_t(height * width * bytesPerPixel), 255);
    const T* data = static_cast<const T*>(array.data);
    for (int64_t i = 0; i < written; ++i) {
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                const int64_t offset = offsetOf(i, y, x);
                auto byte = toByte<T>(data[offset], min, max);
                if (!byte) {
                    if constexpr (std::is_floating_point_v<T>) {
                        return arrayError(5,
                            std::isnan(double(data[offset])) || std::isnan(double(min - max))
                                ? "A value or the range is not a number at element " + std::to_string(offset)
                                : "The range from min to max is empty");
                    } else {
                        return arrayError(5, "Integer overflow or an empty range at element " + std::to_string(offset));
                    }
                }
                result.bytes[size_t(i + bytesPerPixel * (width * y + x))] = *byte;
            }
        }
    }
    return result;
}

template Result<PixelBytes> pixelBytes<float>(
    const MultiArray&, float, float, std::optional<int64_t>, std::optional<std::array<int64_t, 3>>);
template Result<PixelBytes> pixelBytes<double>(
    const MultiArray&, double, double, std::optional<int64_t>, std::optional<std::array<int64_t, 3>>);
template Result<PixelBytes> pixelBytes<int32_t>(
    const MultiArray&, int32_t, int32_t, std::optional<int64_t>, std::optional<std::array<int64_t, 3>>);

namespace {

// QImage pads its rows to four bytes while the vector is packed, hence the copy row by row: a gray
// row of width 5 takes 5 bytes here but 8 in the image.
QImage imageOf(const PixelBytes& pixels)
{
    const bool gray = pixels.channels == 1;
    // With three channels alpha is 255, so premultiplied and plain colours are the same. With
    // four, the array's colours are taken as already multiplied by alpha.
    QImage image(int(pixels.width), int(pixels.height),
        gray ? QImage::Format_Grayscale8 : QImage::Format_RGBA8888_Premultiplied);
    const size_t rowBytes = size_t(pixels.width) * (gray ? 1 : 4);
    for (int64_t y = 0; y < pixels.height; ++y)
        std::memcpy(image.scanLine(int(y)), pixels.bytes.data() + size_t(y) * rowBytes, rowBytes);
    return image;
}

// Judges the truncated value, since that is what makeImage converts: 2147483647.5 still fits.
// Casting a double beyond the range to int32_t is undefined.
bool fitsInt32(double value)
{
    return std::isfinite(value) && std::trunc(value) >= double(std::numeric_limits<int32_t>::min())
        && std::trunc(value) <= double(std::numeric_limits<int32_t>::max());
}

} // namespace

Result<QImage> makeImage(const MultiArray& array, double min, double max, std::optional<int64_t> channel,
    std::optional<std::array<int64_t, 3>> axes)
{
    // A placeholder: the cases below either replace it or return an error of their own.
    Result<PixelBytes> pixels = arrayError(7, "");
    switch (array.dataType) {
    case MultiArrayDataType::Float32:
        pixels = pixelBytes<float>(array, float(min), float(max), channel, axes);
        break;
    case MultiArrayDataType::Float64:
        pixels = pixelBytes<double>(array, min, max, channel, axes);
        break;
    case MultiArrayDataType::Int32:
        if (!fitsInt32(min) || !fitsInt32(max))
            return arrayError(8, "min and max must be finite and inside the 32-bit range for an int32 array");
        pixels = pixelBytes<int32_t>(array, int32_t(std::trunc(min)), int32_t(std::trunc(max)), channel, axes);
        break;
    default:
        return arrayError(7, "Unsupported data type " + std::to_string(int64_t(array.dataType)));
    }
    if (!pixels)
        return pixels.error();
    return imageOf(pixels.value());
}

// Rounds to the nearest byte where pixelBytes truncates, so a scaled 127.5 becomes 128 here and
// 127 there. Planes after the third are ignored.
Result<QImage> makePlanarRGBImage(const MultiArray& array, float min, float max)
{
    if (array.dataType != MultiArrayDataType::Float32 || array.shape.size() != 3 || array.shape[0] < 3
        || array.strides.size() != 3 || !array.data)
        return arrayError(9, "Expected a float32 array of three planes, got shape " + shapeDescription(array.shape));
    const int64_t height = array.shape[1], width = array.shape[2];
    const int64_t planeStep = array.strides[0], rowStep = array.strides[1], columnStep = array.strides[2];
    // With packed columns and no negative step, the sum is one past the highest offset read: [3,
    // 256, 256] gives 131072 + 65280 + 256 = 196608, exactly its count.
    if (height <= 0 || width <= 0 || columnStep != 1 || planeStep < 0 || rowStep < 0
        || 2 * planeStep + (height - 1) * rowStep + width > array.count)
        return arrayError(9, "The planes do not fit the array's data");
    // The negated comparison also refuses a NaN limit, and the second test an infinite range.
    if (!(max > min) || !std::isfinite(max - min))
        return arrayError(5, "The range from min to max is empty");
    const float* data = static_cast<const float*>(array.data);
    QImage image(int(width), int(height), QImage::Format_RGBA8888_Premultiplied);
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = image.scanLine(int(y));
        for (int64_t x = 0; x < width; ++x) {
            for (int64_t plane = 0; plane < 3; ++plane) {
                const float v = data[plane * planeStep + y * rowStep + x];
                // Tested before the clamp, which would hand a NaN on to lround, where the result
                // is unspecified.
                if (std::isnan(v))
                    return arrayError(5, "A value is not a number in plane " + std::to_string(plane));
                const float scaled = std::clamp((v - min) * 255.0f / (max - min), 0.0f, 255.0f);
                row[x * 4 + plane] = uint8_t(std::lround(scaled));
            }
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

} // namespace platform::ml
