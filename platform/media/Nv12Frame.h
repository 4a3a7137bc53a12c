#pragma once

#include <QByteArray>

#include <optional>

namespace platform {

// One bi-planar 4:2:0 frame: a luma plane and an interleaved Cb/Cr plane at half resolution.
struct Nv12Frame {
    enum class Range { video, full };

    int width = 0;
    int height = 0;
    Range range = Range::video;
    QByteArray luma;
    int lumaStride = 0; // bytes per luma row
    QByteArray chroma;
    int chromaStride = 0; // bytes per Cb/Cr row
};

// Packed 8-bit RGB, 3 bytes a pixel, rows top to bottom without padding, by the BT.709 matrix.
// Nothing when the size is not positive or the planes are too small for it.
std::optional<QByteArray> makeRGBData(const Nv12Frame& frame);

} // namespace platform
