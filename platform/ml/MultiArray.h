#pragma once

#include "platform/core/Error.h"

#include <QImage>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::ml {

// Element types a multi-array holds, with their numeric codes.
enum class MultiArrayDataType : int64_t {
    Float16 = 0x10010,
    Float32 = 0x10020,
    Float64 = 0x10040,
    Int32 = 0x20020,
};

// A strided view over a model's output (not owning). Offsets are in elements; `count` is how
// many elements the memory holds, so that no shape or stride reads past it.
struct MultiArray {
    MultiArrayDataType dataType = MultiArrayDataType::Float32;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    const void* data = nullptr;
    int64_t count = 0;

    // A contiguous row-major view.
    static MultiArray contiguous(MultiArrayDataType type, std::vector<int64_t> shape, const void* data);

    // The same memory and data type under another shape with row-major strides (no copy). The new
    // dimensions' product must equal the element count, and the array must be contiguous.
    Result<MultiArray> reshaped(const std::vector<int64_t>& newShape) const;
};

// A float64 array that owns its elements (contiguous, row-major); `view()` reads it.
struct OwnedDoubleArray {
    std::vector<int64_t> shape;
    std::vector<double> elements;

    MultiArray view() const;
};

// The float64 array with its axes permuted: new shape[i] = shape[order[i]]. `order` has one entry
// per dimension and names each axis once.
Result<OwnedDoubleArray> transposed(const MultiArray& array, const std::vector<int64_t>& order);

// Image bytes made of an array: 1 gray byte or 4 RGBA bytes per pixel, rows top to bottom.
struct PixelBytes {
    std::vector<uint8_t> bytes;
    int64_t width = 0;
    int64_t height = 0;
    int channels = 0; // channels written: 1, 3 or 4
};

// Maps v to ((v - min) * 255) / (max - min) clamped to 0...255, in the element type's arithmetic.
// Axes are (channel, height, width); the defaults are (-1, 0, 1) for 2-D and (0, 1, 2) otherwise.
// The error messages are the fixed texts callers show: "Cannot convert MLMultiArray of shape [5]
// to image", "Invalid axes (0, 1, 3) for shape [1, 3, 4]", "Expected channel dimension to have 1,
// 3, or 4 channels, got 2", "Channel must be -1, or between 0 and 2". A NaN element, an int32
// overflow or a zero range is an error too, never an undefined byte.
template <class T>
Result<PixelBytes> pixelBytes(const MultiArray& array, T min, T max, std::optional<int64_t> channel = std::nullopt,
    std::optional<std::array<int64_t, 3>> axes = std::nullopt);

// Dispatches on the data type (float32: min and max as floats; int32: truncated, and inside the
// 32-bit range; float64); other types: "Unsupported data type <code>". Gray or premultiplied RGBA.
Result<QImage> makeImage(const MultiArray& array, double min, double max, std::optional<int64_t> channel = std::nullopt,
    std::optional<std::array<int64_t, 3>> axes = std::nullopt);

// A float32 array of three planes [3, H, W]: red from plane 0, green 1, blue 2; min -> 0,
// max -> 255, clamped; alpha 255.
Result<QImage> makePlanarRGBImage(const MultiArray& array, float min, float max);

// "[3, 256, 256]"
std::string shapeDescription(const std::vector<int64_t>& shape);

} // namespace platform::ml
