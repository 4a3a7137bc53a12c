/*
 * Shrinks an image one target row at a time, in two steps: the source rows under it are summed,
 * weighted, into a float row as wide as the source, and that row is then summed across into target
 * pixels. Both steps take their weights from tap tables, one for rows and one for columns, filled
 * before the stripes start and only read by them. The plain and the grey entry points share this
 * path and differ in how source bytes are turned into floats.
 */
#include "OrbiskGreenscreen/AreaScaler.h"

#include "OrbiskGreenscreen/GSExport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// `row` set to (first) or increased by (later taps) a source row's values times the tap's weight.
GS_VECTOR_CLONES void accumulateRow(
    float* __restrict row, const uint8_t* __restrict in, float weight, size_t count, bool first)
{
    // Setting on the first tap also wipes what the stripe's previous target row left in the
    // buffer, so nothing clears it in between.
    if (first) {
        for (size_t i = 0; i < count; ++i)
            row[i] = weight * float(in[i]);
    } else {
        for (size_t i = 0; i < count; ++i)
            row[i] += weight * float(in[i]);
    }
}

// The same of a BGRA row's grey, one value a pixel.
GS_VECTOR_CLONES void accumulateGreyRow(
    float* __restrict row, const uint8_t* __restrict in, float weight, size_t count, bool first)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t pixel;
        // Copied rather than cast, since a byte pointer promises no alignment for a 32-bit read.
        std::memcpy(&pixel, in + 4 * i, sizeof(pixel));
        const float value = weight * float(AreaScaler::greyOf(pixel));
        row[i] = first ? value : row[i] + value;
    }
}

} // namespace

// One row across: each target pixel the weighted sum of its source pixels, summed in registers.
// `Channels` 0: any count, given at run time.
template <int Channels>
void AreaScaler::shrinkRow(const Table& columns, const float* row, float* out, int targetWidth, int channels)
{
    constexpr int kMax = 4;
    const int count = Channels > 0 ? Channels : channels;
    for (int x = 0; x < targetWidth; ++x) {
        float sum[kMax] = {};
        for (int k = columns.first[size_t(x)]; k < columns.first[size_t(x) + 1]; ++k) {
            const Tap tap = columns.taps[size_t(k)];
            const float* in = row + size_t(tap.index) * size_t(count);
            for (int c = 0; c < (Channels > 0 ? Channels : kMax); ++c) {
                // With a run-time count the loop still runs to 4; this test keeps it from adding
                // the next pixel's values, or reading past the row's end at the last pixel.
                if (Channels > 0 || c < count)
                    sum[c] += tap.weight * in[c];
            }
        }
        for (int c = 0; c < count; ++c)
            out[size_t(x) * size_t(count) + size_t(c)] = sum[c];
    }
}

void AreaScaler::fill(Table& table, int source, int target)
{
    // Repeated shrinks between the same sizes keep the table. A new table holds 0 and 0, which no
    // accepted size pair matches.
    if (table.source == source && table.target == target)
        return;
    table.source = source;
    table.target = target;
    table.first.assign(size_t(target) + 1, 0);
    table.taps.clear();
    const double scale = double(source) / double(target);
    for (int t = 0; t < target; ++t) {
        table.first[size_t(t)] = int(table.taps.size());
        // Target t covers source [begin, end). For 5 to 2 the scale is 2.5: target 0 takes pixels
        // 0, 1 and 2 with weights 0.4, 0.4 and 0.2, target 1 takes 2, 3 and 4 with 0.2, 0.4 and
        // 0.4. Pixel 2 is split between both, and each set adds up to 1.
        const double begin = double(t) * scale, end = double(t + 1) * scale;
        for (int s = int(std::floor(begin)); s < source && double(s) < end; ++s) {
            const double covered = std::min(end, double(s + 1)) - std::max(begin, double(s));
            // Drops the slivers that rounding of begin and end can leave at a pixel boundary.
            if (covered > 1e-9)
                table.taps.push_back(Tap { s, float(covered / scale) });
        }
    }
    table.first[size_t(target)] = int(table.taps.size());
}

void AreaScaler::shrink(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow,
    int channels, float* target, int targetWidth, int targetHeight, const RowStripes& stripes)
{
    shrinkRows(source, sourceWidth, sourceHeight, sourceBytesPerRow, channels, false, target, targetWidth, targetHeight,
        stripes);
}

void AreaScaler::shrinkGrey(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow,
    float* target, int targetWidth, int targetHeight, const RowStripes& stripes)
{
    shrinkRows(
        source, sourceWidth, sourceHeight, sourceBytesPerRow, 4, true, target, targetWidth, targetHeight, stripes);
}

void AreaScaler::shrinkRows(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow,
    int channels, bool grey, float* target, int targetWidth, int targetHeight, const RowStripes& stripes)
{
    // Refused sizes leave the target untouched. As the target is never larger, each target index
    // spans at least one source pixel and so has a tap.
    if (channels < 1 || channels > 4 || targetWidth <= 0 || targetHeight <= 0 || targetWidth > sourceWidth
        || targetHeight > sourceHeight)
        return;
    fill(m_rows, sourceHeight, targetHeight);
    fill(m_columns, sourceWidth, targetWidth);
    if (grey)
        channels = 1; // out
    const size_t rowValues = size_t(sourceWidth) * size_t(channels);
    // Target rows apart, each stripe with its own row.
    stripes(targetHeight, [&](int first, int end) {
        std::vector<float> rowMemory(rowValues);
        float* __restrict row = rowMemory.data();
        for (int y = first; y < end; ++y) {
            // The source rows this target row covers, weighted, at the source's width.
            for (int k = m_rows.first[size_t(y)]; k < m_rows.first[size_t(y) + 1]; ++k) {
                const Tap tap = m_rows.taps[size_t(k)];
                const uint8_t* in = source + size_t(tap.index) * sourceBytesPerRow;
                if (grey)
                    accumulateGreyRow(row, in, tap.weight, rowValues, k == m_rows.first[size_t(y)]);
                else
                    accumulateRow(row, in, tap.weight, rowValues, k == m_rows.first[size_t(y)]);
            }
            // Target rows are packed without padding, so stripes write to separate ranges.
            float* out = target + size_t(y) * size_t(targetWidth) * size_t(channels);
            if (channels == 4)
                shrinkRow<4>(m_columns, row, out, targetWidth);
            else if (channels == 1)
                shrinkRow<1>(m_columns, row, out, targetWidth);
            else
                shrinkRow<0>(m_columns, row, out, targetWidth, channels);
        }
    });
}
