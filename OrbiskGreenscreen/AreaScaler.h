#pragma once

#include "OrbiskGreenscreen/RowStripes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Shrinks 8-bit images by area (each target pixel the mean of the source area it covers, as
// OpenCV's INTER_AREA) into floats, without rounding to 8 bits in between. Separable: rows first,
// then columns, with the weights of a size pair computed once. OpenCV's own area path for a
// non-integer ratio (720p to a model's 256 x 256) took four times as long as the model's input
// needs. Not thread-safe: one instance per caller (it keeps its tables); a
// shrink runs its rows on the threads `stripes` gives (OpenCV's by default).
class AreaScaler {
public:
    // `channels` (1 to 4) interleaved 8-bit values per source pixel in, as many floats per target pixel
    // out (rows of targetWidth x channels floats). The target must not be larger than the source
    // on either side.
    void shrink(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow, int channels,
        float* target, int targetWidth, int targetHeight, const RowStripes& stripes = onOpenCvThreads);
    // The same of a BGRA image's grey (greyOf each pixel), one float per target pixel, without a
    // grey copy of the image in between.
    void shrinkGrey(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow, float* target,
        int targetWidth, int targetHeight, const RowStripes& stripes = onOpenCvThreads);

    // The grey of a BGRA pixel (blue in its lowest byte) exactly as OpenCV's cvtColor makes it
    // (BGRA2GRAY on 8 bits: weights in 15 bits, rounded).
    static uint32_t greyOf(uint32_t pixel)
    {
        return ((pixel & 0xffu) * 3735u + ((pixel >> 8) & 0xffu) * 19235u + ((pixel >> 16) & 0xffu) * 9798u
                   + (1u << 14))
            >> 15;
    }

private:
    struct Tap {
        int index;
        float weight;
    };
    // Per target index, its first tap in `taps`; the last entry ends the table.
    struct Table {
        int source = 0, target = 0;
        std::vector<int> first;
        std::vector<Tap> taps;
    };
    static void fill(Table& table, int source, int target);
    // `grey`: 4 channels in, their grey summed (channels 1 out).
    void shrinkRows(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceBytesPerRow, int channels,
        bool grey, float* target, int targetWidth, int targetHeight, const RowStripes& stripes);
    template <int Channels>
    static void shrinkRow(const Table& columns, const float* row, float* out, int targetWidth, int channels = Channels);

    Table m_rows, m_columns;
};
