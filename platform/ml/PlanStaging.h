#pragma once

// Copying a lowered plan's model inputs in and its outputs out: the model's tensors are NCHW, the
// plan's values NHWC, and a joined value holds, per pixel, the columns its convolution reads (see
// ConvolutionPlan::Value). Shared by the backends that run a plan.

#include "platform/ml/ConvolutionPlan.h"

#include <cstdint>
#include <vector>

namespace platform::ml {

// Moves the channels of `count` items of `c` channels and `hw` pixels between planes (NCHW) and
// pixels (NHWC), in the direction `toPixels` says.
inline void transposeChannels(const float* source, float* target, int64_t count, int64_t c, int64_t hw, bool toPixels)
{
    // A channel's step and a pixel's step in a plane layout and in a pixel layout.
    const int64_t planeChannel = hw, planePixel = 1, pixelChannel = 1, pixelPixel = c;
    const int64_t sourceChannel = toPixels ? planeChannel : pixelChannel;
    const int64_t sourcePixel = toPixels ? planePixel : pixelPixel;
    const int64_t targetChannel = toPixels ? pixelChannel : planeChannel;
    const int64_t targetPixel = toPixels ? pixelPixel : planePixel;
    for (int64_t n = 0; n < count; ++n) {
        const float* s = source + n * c * hw;
        float* t = target + n * c * hw;
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t i = 0; i < hw; ++i)
                t[ch * targetChannel + i * targetPixel] = s[ch * sourceChannel + i * sourcePixel];
        }
    }
}

// NCHW -> NHWC.
inline void toNhwc(const float* source, float* target, int64_t count, int64_t c, int64_t hw)
{
    transposeChannels(source, target, count, c, hw, true);
}

// NHWC -> NCHW.
inline void toNchw(const float* source, float* target, int64_t count, int64_t c, int64_t hw)
{
    transposeChannels(source, target, count, c, hw, false);
}

// One part (NCHW, `count` items) of a joined value (NHWC, the part's channels at `offset` in each
// of the pixel's columns), each number passed through `convert`. A number lands in several columns:
// each row is converted once, then spread.
template <typename T, typename Convert>
void stagePart(const float* source, const ConvolutionPlan::Value& part, T* target, const ConvolutionPlan::Value& joined,
    int64_t count, int64_t offset, Convert convert)
{
    const T zero = convert(0.0f);
    const int64_t c = part.channels, h = part.height, w = part.width;
    const int64_t width = joined.width, channels = joined.channels, columnChannels = channels / joined.columns;
    std::vector<T> converted(static_cast<size_t>(w));
    for (int64_t n = 0; n < count; ++n) {
        const float* s = source + n * c * h * w;
        T* t = target + n * channels * h * width;
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t y = 0; y < h; ++y) {
                const float* row = s + (ch * h + y) * w;
                for (int64_t x = 0; x < w; ++x)
                    converted[size_t(x)] = convert(row[x]);
                T* pixel = t + y * width * channels + offset + ch;
                for (int64_t x = 0; x < width; ++x, pixel += channels) {
                    for (int64_t k = 0; k < joined.columns; ++k) {
                        const int64_t from = x * joined.columnStride - joined.columnPad + k * joined.columnStep;
                        pixel[k * columnChannels] = from >= 0 && from < w ? converted[size_t(from)] : zero;
                    }
                }
            }
        }
    }
}

// Every part of `plan`'s joined value `joined`, read from `inputData(part value)`, into `target`.
template <typename T, typename InputData, typename Convert>
void stageJoined(const ConvolutionPlan& plan, const ConvolutionPlan::Value& joined, T* target, int64_t count,
    InputData inputData, Convert convert)
{
    int64_t offset = 0;
    for (const int part : joined.joins) {
        const auto& partValue = plan.values[size_t(part)];
        stagePart(inputData(partValue), partValue, target, joined, count, offset, convert);
        offset += partValue.channels;
    }
}

} // namespace platform::ml
