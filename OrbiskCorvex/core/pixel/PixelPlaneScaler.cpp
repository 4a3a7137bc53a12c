/*
 * Resizes each plane in two passes of fixed-point weighted sums. scale checks both images, then
 * gives every plane to scalePlane, which fetches one weight table per axis. For each output row it
 * blends whole source rows into a single working row, and filterRow resamples that row across its
 * width into bytes. The tables come from makeTaps and stay cached per axis; they and the working
 * rows belong to the object and are reused from plane to plane.
 */
#include "OrbiskCorvex/core/pixel/PixelPlaneScaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pixeltransfer {

namespace {

constexpr int kWeightBits = 14;
// Vertical sums keep 6 fractional bits in 16-bit columns: 255 << 6 fits, and a horizontal sum
// of them with 14-bit weights fits in 32 bits.
constexpr int kColumnShift = kWeightBits - 6;
// A finished sum carries 6 bits from the column and 14 from the weight: 255 << 6 is 16320, and
// 16320 * 16384 shifted right by 20 is 255 again.
constexpr int kOutputShift = 6 + kWeightBits;
// Filter tables kept per axis: a session sees one or two sizes.
constexpr std::size_t kCachedTaps = 4;

// Horizontal pass for one output row. index holds pixel positions, hence the factor Components
// before a sample is read; interleaved components share the weights but are summed apart.
template <int Components>
void filterRow(const std::uint16_t* __restrict column, const PixelPlaneScaler::Taps& taps, std::uint8_t* __restrict out)
{
    const int count = taps.count;
    for (int x = 0; x < taps.destinationLength; ++x) {
        const int* __restrict index = taps.index.data() + std::size_t(x) * std::size_t(count);
        const std::int16_t* __restrict weight = taps.weight.data() + std::size_t(x) * std::size_t(count);
        int sums[Components] = {};
        for (int k = 0; k < count; ++k) {
            const std::uint16_t* sample = column + std::size_t(index[k]) * Components;
            for (int c = 0; c < Components; ++c)
                sums[c] += int(weight[k]) * int(sample[c]);
        }
        for (int c = 0; c < Components; ++c)
            out[x * Components + c]
                = std::uint8_t(std::min((sums[c] + (1 << (kOutputShift - 1))) >> kOutputShift, 255));
    }
}

// Four components (packed RGB) are one vector: a whole pixel per multiply.
template <>
void filterRow<4>(
    const std::uint16_t* __restrict column, const PixelPlaneScaler::Taps& taps, std::uint8_t* __restrict out)
{
    using Int4 = std::int32_t __attribute__((vector_size(16)));
    using UShort4 = std::uint16_t __attribute__((vector_size(8)));
    const int count = taps.count;
    const Int4 rounding = Int4 {} + (1 << (kOutputShift - 1));
    for (int x = 0; x < taps.destinationLength; ++x) {
        const int* __restrict index = taps.index.data() + std::size_t(x) * std::size_t(count);
        const std::int16_t* __restrict weight = taps.weight.data() + std::size_t(x) * std::size_t(count);
        Int4 sum = rounding;
        for (int k = 0; k < count; ++k) {
            UShort4 sample;
            std::memcpy(&sample, column + std::size_t(index[k]) * 4, sizeof sample);
            sum += __builtin_convertvector(sample, Int4) * int(weight[k]);
        }
        sum >>= kOutputShift;
        for (int c = 0; c < 4; ++c)
            out[x * 4 + c] = std::uint8_t(std::min(sum[c], 255));
    }
}

} // namespace

bool PixelPlaneScaler::canScale(std::uint32_t format)
{
    const PixelLayout layout = PixelLayout::of(format);
    return layout.kind == PixelLayout::Kind::rgb32 || layout.kind == PixelLayout::Kind::luma
        || (layout.kind == PixelLayout::Kind::ycbcr && layout.ycbcr != PixelLayout::Ycbcr::uyvy);
}

PixelPlaneScaler::Taps PixelPlaneScaler::makeTaps(int sourceLength, int destinationLength)
{
    Taps taps;
    taps.sourceLength = sourceLength;
    taps.destinationLength = destinationLength;
    const double ratio = double(sourceLength) / double(destinationLength);
    // Going up, the radius stays at 1 and two neighbours are blended; going down, it grows with
    // the ratio. From 4 to 2 samples the radius is 2, with 4 taps.
    const double radius = std::max(1.0, ratio);
    // The open interval (centre - radius, centre + radius) holds at most ceil(2 radius) integers.
    taps.count = std::max(1, int(std::ceil(2 * radius)));
    taps.index.resize(std::size_t(destinationLength) * std::size_t(taps.count));
    taps.weight.resize(taps.index.size());
    std::vector<double> weights(std::size_t(taps.count));
    for (int out = 0; out < destinationLength; ++out) {
        // Sample centres line up: output pixel o covers source [o, o + 1) * ratio.
        const double centre = (out + 0.5) * ratio - 0.5;
        // First integer strictly inside the interval. From 4 to 2, output 0 has centre 0.5 and
        // starts at -1, with weights 0.25, 0.75, 0.75, 0.25 stored as 2048, 6144, 6144, 2048. The
        // integer nearest the centre weighs at least 0.5, which keeps total above zero.
        const int first = int(std::floor(centre - radius)) + 1;
        double total = 0;
        for (int k = 0; k < taps.count; ++k) {
            weights[std::size_t(k)] = std::max(0.0, 1.0 - std::abs(first + k - centre) / radius);
            total += weights[std::size_t(k)];
        }
        // From 3 to 2 samples, output 0 rounds to 1820, 9102 and 5461, which add up to 16383; the
        // missing 1 turns the middle weight into 9103.
        int sum = 0, largest = 0;
        const std::size_t base = std::size_t(out) * std::size_t(taps.count);
        for (int k = 0; k < taps.count; ++k) {
            const int weight = int(std::lround(weights[std::size_t(k)] / total * (1 << kWeightBits)));
            taps.weight[base + std::size_t(k)] = std::int16_t(weight);
            // Taps beyond an edge keep their weight but read the edge sample, so position -1
            // counts as sample 0.
            taps.index[base + std::size_t(k)] = std::clamp(first + k, 0, sourceLength - 1);
            sum += weight;
            if (weight > taps.weight[base + std::size_t(largest)])
                largest = k;
        }
        // Rounding leftovers go to the heaviest tap, so flat areas keep their value exactly.
        taps.weight[base + std::size_t(largest)] += std::int16_t((1 << kWeightBits) - sum);
    }
    return taps;
}

// Finds the table for a size pair or builds it. A full cache drops its oldest entry, not the least
// recently used, and a miss may move the others, so a returned reference holds only until the next
// miss on the same cache.
const PixelPlaneScaler::Taps& PixelPlaneScaler::taps(std::vector<Taps>& cache, int sourceLength, int destinationLength)
{
    for (const Taps& taps : cache)
        if (taps.sourceLength == sourceLength && taps.destinationLength == destinationLength)
            return taps;
    if (cache.size() >= kCachedTaps)
        cache.erase(cache.begin());
    cache.push_back(makeTaps(sourceLength, destinationLength));
    return cache.back();
}

bool PixelPlaneScaler::scale(const PixelPlanes& source, const PixelPlanes& destination)
{
    // These checks come before the first write, so a refusal leaves the destination as it was.
    if (!source.isValid() || !destination.isValid() || source.format != destination.format || !canScale(source.format))
        return false;
    for (int plane = 0; plane < source.planeCount(); ++plane) {
        const auto index = std::size_t(plane);
        scalePlane(source.data[index], source.bytesPerRow[index], source.planeWidth(plane), source.planeHeight(plane),
            destination.data[index], destination.bytesPerRow[index], destination.planeWidth(plane),
            destination.planeHeight(plane), source.planeComponents(plane));
    }
    return true;
}

// Source and destination must not overlap: a source row can be needed again after earlier output
// rows have been written.
void PixelPlaneScaler::scalePlane(const std::uint8_t* source, int sourceBytesPerRow, int sourceWidth, int sourceHeight,
    std::uint8_t* destination, int destinationBytesPerRow, int destinationWidth, int destinationHeight, int components)
{
    // Both references can be held together because each axis has its own cache; in a shared one
    // the second lookup could evict or move the first table.
    const Taps& vertical = taps(m_vertical, sourceHeight, destinationHeight);
    const Taps& horizontal = taps(m_horizontal, sourceWidth, destinationWidth);
    const int rowSamples = sourceWidth * components;
    m_sums.resize(std::size_t(rowSamples));
    m_column.resize(std::size_t(rowSamples));
    for (int y = 0; y < destinationHeight; ++y) {
        // Vertical pass over whole rows: the weight is constant along the row.
        std::int32_t* __restrict sums = m_sums.data();
        std::fill(sums, sums + rowSamples, 1 << (kColumnShift - 1));
        for (int k = 0; k < vertical.count; ++k) {
            const std::size_t tap = std::size_t(y) * std::size_t(vertical.count) + std::size_t(k);
            // 16-bit operands with a 32-bit product: the vectoriser's widening multiply.
            const auto weight = std::int16_t(vertical.weight[tap]);
            // Equal heights give each row the weights 16384 and 0, so this saves a whole row of
            // multiplications per output row.
            if (!weight)
                continue;
            const std::uint8_t* __restrict row
                = source + std::size_t(vertical.index[tap]) * std::size_t(sourceBytesPerRow);
            for (int i = 0; i < rowSamples; ++i)
                sums[i] += int(weight) * int(std::int16_t(row[i]));
        }
        std::uint16_t* __restrict column = m_column.data();
        for (int i = 0; i < rowSamples; ++i)
            column[i] = std::uint16_t(sums[i] >> kColumnShift);
        std::uint8_t* out = destination + std::size_t(y) * std::size_t(destinationBytesPerRow);
        switch (components) {
        case 1:
            filterRow<1>(column, horizontal, out);
            break;
        case 2:
            filterRow<2>(column, horizontal, out);
            break;
        // Only packed RGB gets here: planeComponents returns 1, 2 or 4, and scale has already
        // refused packed 4:2:2.
        default:
            filterRow<4>(column, horizontal, out);
            break;
        }
    }
}

} // namespace pixeltransfer
