#pragma once

#include "OrbiskCorvex/core/pixel/PixelPlanes.h"

namespace pixeltransfer {

// Y'CbCr <-> R'G'B' weights of a standard (Kr, Kb).
struct YCbCrMatrix {
    double kr = 0.299;
    double kb = 0.114;
};
inline constexpr YCbCrMatrix kMatrixITU_R_601_4 { 0.299, 0.114 };
inline constexpr YCbCrMatrix kMatrixITU_R_709_2 { 0.2126, 0.0722 };

// Converts `source` into `destination` of the same size, between any two of the formats
// PixelLayout knows, in 16-bit fixed point. Luma alone is full range: R'G'B' weighted by the
// matrix going down, grey going up, neutral chroma into Y'CbCr. Video range maps Y' 16-235 and Cb/Cr 16-240 onto
// 0-255; full range uses the whole byte for both. Chroma is taken from the nearest sample going
// up and averaged over the covered pixels going down. Alpha is kept between RGB orders, dropped
// by Y'CbCr and opaque out of it. False for formats it does not know or sizes that differ.
bool convertPixels(const PixelPlanes& source, const PixelPlanes& destination, YCbCrMatrix matrix);

} // namespace pixeltransfer
