#pragma once

#include "OrbiskCorvex/core/pixel/PixelPlanes.h"

#include <cstdint>
#include <vector>

namespace pixeltransfer {

// Resamples planes of one format to another size, plane by plane, with a separable triangle
// filter in fixed point: linear interpolation going up, and going down a filter widened to the
// reduction so that every source pixel counts (no aliasing from skipped rows). Packed 4:2:2 has
// no plane of single samples and is not scaled here (see kPlanar422WorkingFormat). Keeps its
// filter tables and working rows between calls of the same sizes; one thread at a time.
class PixelPlaneScaler {
public:
    // False for a format it cannot scale or formats that differ.
    bool scale(const PixelPlanes& source, const PixelPlanes& destination);

    static bool canScale(std::uint32_t format);

    // Weights of one axis: `count` taps per output sample, source indices clamped to the edge.
    struct Taps {
        int sourceLength = 0;
        int destinationLength = 0;
        int count = 0;
        std::vector<int> index;
        std::vector<std::int16_t> weight; // sums to 1 << 14 per output sample
    };
    static Taps makeTaps(int sourceLength, int destinationLength);

private:
    void scalePlane(const std::uint8_t* source, int sourceBytesPerRow, int sourceWidth, int sourceHeight,
        std::uint8_t* destination, int destinationBytesPerRow, int destinationWidth, int destinationHeight,
        int components);
    const Taps& taps(std::vector<Taps>& cache, int sourceLength, int destinationLength);

    std::vector<Taps> m_horizontal;
    std::vector<Taps> m_vertical;
    std::vector<std::int32_t> m_sums;
    std::vector<std::uint16_t> m_column;
};

} // namespace pixeltransfer
