#include "OrbiskGreenscreen/BoxMean.h"

#include "OrbiskGreenscreen/GSExport.h"

#include <algorithm>

namespace {

// `sum` set to the rows' sum, value by value.
GS_VECTOR_CLONES void sumRows(const float* const* rows, int count, float* __restrict sum, size_t values)
{
    for (size_t i = 0; i < values; ++i)
        sum[i] = rows[0][i];
    for (int k = 1; k < count; ++k) {
        const float* __restrict row = rows[k];
        for (size_t i = 0; i < values; ++i)
            sum[i] += row[i];
    }
}

// Each value of the pixels away from the borders: the sum of its own and the `radius` pixels each
// side (`step` values apart), times `scale`.
GS_VECTOR_CLONES void sumAcross(
    const float* __restrict in, float* __restrict out, size_t begin, size_t end, size_t step, int radius, float scale)
{
    for (size_t i = begin; i < end; ++i)
        out[i] = in[i];
    for (int k = 1; k <= radius; ++k) {
        const size_t offset = size_t(k) * step;
        for (size_t i = begin; i < end; ++i)
            out[i] += in[i - offset] + in[i + offset];
    }
    for (size_t i = begin; i < end; ++i)
        out[i] *= scale;
}

} // namespace

void boxMeanRows(const cv::Mat& in, cv::Mat& out, int radius, int first, int end, std::vector<float>& scratch)
{
    const int width = in.cols, height = in.rows, channels = in.channels();
    if (width <= 0 || height <= 0 || radius < 0)
        return;
    const size_t values = size_t(width) * size_t(channels);
    const float scale = float(1.0 / (double(2 * radius + 1) * double(2 * radius + 1)));
    scratch.resize(values);
    std::vector<const float*> rows(size_t(2 * radius + 1));
    for (int y = std::max(first, 0); y < std::min(end, height); ++y) {
        for (int k = -radius; k <= radius; ++k)
            rows[size_t(k + radius)] = in.ptr<float>(std::clamp(y + k, 0, height - 1));
        sumRows(rows.data(), 2 * radius + 1, scratch.data(), values);
        float* target = out.ptr<float>(y);
        const size_t step = size_t(channels);
        // The pixels whose window stays inside the row, then those near the ends, clamped.
        const int inside = std::max(0, width - 2 * radius);
        if (inside > 0)
            sumAcross(
                scratch.data(), target, size_t(radius) * step, size_t(radius + inside) * step, step, radius, scale);
        for (int x = 0; x < width; ++x) {
            if (x >= radius && x < radius + inside)
                continue;
            for (int c = 0; c < channels; ++c) {
                float sum = 0;
                for (int k = -radius; k <= radius; ++k)
                    sum += scratch[size_t(std::clamp(x + k, 0, width - 1)) * step + size_t(c)];
                target[size_t(x) * step + size_t(c)] = sum * scale;
            }
        }
    }
}
