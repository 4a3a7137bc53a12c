#pragma once

#include "OrbiskGreenscreen/GSExport.h"
#include "OrbiskGreenscreen/RowStripes.h"
#include "platform/core/PixelBuffer.h"

#include <cstdint>
#include <vector>

// Hard edges of a mask on the CPU, as ThresholdCIFilter then MSAACIFIlter make them on the GPU
// (within 3 steps of 255; alpha exact): every value becomes 0 or 255 at the threshold, then each
// pixel on the outline is smoothed along it (FXAA), its alpha kept at the thresholded value.
// Inside and outside the outline nothing is computed, so the cost follows the outline's length,
// where the GPU passes (on llvmpipe) cost tens of milliseconds a 720p frame whatever the mask.
// Not thread-safe: one instance per caller (it keeps its working plane).
class GS_EXPORT MaskHardEdges {
public:
    // `mask`: BGRA with equal channels (the first is read); `out`: BGRA of its size.
    void apply(const platform::PixelBuffer& mask, float threshold, platform::PixelBuffer& out);

    // For a caller that thresholds as it makes the mask (no full-size mask in between): the 0 or
    // 1 plane (rows of `width` bytes) the next smooth() reads, to be filled by the caller.
    uint8_t* binary(int width, int height);
    // The plane filled through binary(), flat inside and outside and smoothed along its outline,
    // into `out` (BGRA of the plane's size), its rows on the threads `stripes` gives.
    void smooth(platform::PixelBuffer& out, const RowStripes& stripes = onOpenCvThreads);

private:
    int m_width = 0, m_height = 0;
    std::vector<uint8_t> m_binary; // 0 or 1 per pixel
};
