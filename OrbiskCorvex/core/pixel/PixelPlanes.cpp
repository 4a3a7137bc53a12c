/*
 * Describes how pixel formats are laid out in memory and builds images on that description.
 * PixelLayout::of turns a format code into channel positions or a plane arrangement, and the plane
 * queries work out their answers from it on each call, using just format and size. region points
 * planes into an existing buffer, allocate points them into storage of their own, and fillBlack
 * paints either kind. A row holds planeWidth times planeComponents bytes of samples, and
 * bytesPerRow leads to the next one.
 */
#include "OrbiskCorvex/core/pixel/PixelPlanes.h"

#include <cstring>

namespace pixeltransfer {

namespace {

using platform::PixelFormat::abgr32;
using platform::PixelFormat::argb32;
using platform::PixelFormat::bgra32;
using platform::PixelFormat::i420;
using platform::PixelFormat::nv12FullRange;
using platform::PixelFormat::nv12VideoRange;
using platform::PixelFormat::oneComponent8;
using platform::PixelFormat::rgba32;
using platform::PixelFormat::uyvy422;

constexpr int kRowAlignment = 64;

// The arguments are byte positions of the channels inside a four-byte pixel: bgra32 passes 2 for
// red and 3 for alpha.
PixelLayout rgb(int red, int green, int blue, int alpha)
{
    PixelLayout layout;
    layout.kind = PixelLayout::Kind::rgb32;
    layout.red = red;
    layout.green = green;
    layout.blue = blue;
    layout.alpha = alpha;
    return layout;
}

PixelLayout ycbcrLayout(PixelLayout::Ycbcr kind, bool fullRange, bool chromaHalfHeight)
{
    PixelLayout layout;
    layout.kind = PixelLayout::Kind::ycbcr;
    layout.ycbcr = kind;
    layout.fullRange = fullRange;
    layout.chromaHalfHeight = chromaHalfHeight;
    return layout;
}

// Steps by bytesPerRow but writes only rowBytes, so when the planes are a region of a larger image
// the pixels beside it survive.
void fillRows(std::uint8_t* data, int bytesPerRow, int rowBytes, int rows, std::uint8_t value)
{
    for (int row = 0; row < rows; ++row)
        std::memset(data + std::size_t(row) * std::size_t(bytesPerRow), value, std::size_t(rowBytes));
}

} // namespace

PixelLayout PixelLayout::of(std::uint32_t format)
{
    switch (format) {
    case bgra32:
        return rgb(2, 1, 0, 3);
    case rgba32:
        return rgb(0, 1, 2, 3);
    case argb32:
        return rgb(1, 2, 3, 0);
    case abgr32:
        return rgb(3, 2, 1, 0);
    case nv12VideoRange:
        return ycbcrLayout(Ycbcr::nv12, false, true);
    case nv12FullRange:
        return ycbcrLayout(Ycbcr::nv12, true, true);
    case i420:
        return ycbcrLayout(Ycbcr::i420, false, true);
    case uyvy422:
        return ycbcrLayout(Ycbcr::uyvy, false, false);
    case kPlanar422WorkingFormat:
        return ycbcrLayout(Ycbcr::planar422, false, false);
    case oneComponent8: {
        PixelLayout layout;
        layout.kind = Kind::luma;
        layout.fullRange = true;
        return layout;
    }
    default:
        return {};
    }
}

int PixelPlanes::planeCount() const
{
    const PixelLayout layout = PixelLayout::of(format);
    if (layout.kind != PixelLayout::Kind::ycbcr)
        return 1;
    switch (layout.ycbcr) {
    case PixelLayout::Ycbcr::nv12:
        return 2;
    case PixelLayout::Ycbcr::uyvy:
        return 1;
    default:
        return 3;
    }
}

// Counts samples, not pixels, and rounds halves up so that a last odd column keeps its chroma.
// Five pixels of packed 4:2:2 are 3 groups of 4 components, or 12 bytes.
int PixelPlanes::planeWidth(int index) const
{
    const PixelLayout layout = PixelLayout::of(format);
    if (layout.kind != PixelLayout::Kind::ycbcr)
        return width;
    // A packed 4:2:2 row is a run of Cb Y' Cr Y' pairs.
    if (index > 0 || layout.ycbcr == PixelLayout::Ycbcr::uyvy)
        return (width + 1) / 2;
    return width;
}

// Rounds up as well: 5 rows need 3 rows of 4:2:0 chroma, while planar 4:2:2 keeps all 5.
int PixelPlanes::planeHeight(int index) const
{
    const PixelLayout layout = PixelLayout::of(format);
    return index > 0 && layout.chromaHalfHeight ? (height + 1) / 2 : height;
}

int PixelPlanes::planeComponents(int index) const
{
    const PixelLayout layout = PixelLayout::of(format);
    if (layout.kind == PixelLayout::Kind::luma)
        return 1;
    if (layout.kind == PixelLayout::Kind::rgb32 || layout.ycbcr == PixelLayout::Ycbcr::uyvy)
        return 4;
    return index == 1 && layout.ycbcr == PixelLayout::Ycbcr::nv12 ? 2 : 1;
}

// The result borrows the buffer's memory, which has to stay in place while the planes are in use.
// A refused request returns a default-constructed PixelPlanes.
PixelPlanes PixelPlanes::region(const platform::PixelBuffer& buffer, int x, int y, int width, int height)
{
    PixelPlanes planes;
    const PixelLayout layout = PixelLayout::of(buffer.pixelFormat());
    if (layout.kind == PixelLayout::Kind::unsupported || layout.ycbcr == PixelLayout::Ycbcr::planar422 || x < 0 || y < 0
        || width <= 0 || height <= 0 || x + width > buffer.width() || y + height > buffer.height())
        return planes;
    // An odd origin can fall inside a chroma sample shared by neighbouring pixels, which would
    // shift colour against luma. Odd sizes are accepted.
    if (layout.kind == PixelLayout::Kind::ycbcr && (x % 2 || y % 2))
        return planes;
    // Has to be set before the loop, because planeComponents reads it.
    planes.format = buffer.pixelFormat();
    planes.width = width;
    planes.height = height;
    for (int index = 0; index < buffer.planeCount() && index < 3; ++index) {
        // For NV12 at x 10, y 6, plane 0 starts 6 rows and 10 bytes in, and plane 1 starts 3 rows
        // and 5 * 2 = 10 bytes in. In packed 4:2:2, x 10 is 5 pairs, or 20 bytes.
        const int sampleX = index == 0 ? x : x / 2;
        const int sampleY = index == 0 || !layout.chromaHalfHeight ? y : y / 2;
        // Packed 4:2:2 samples are pairs of pixels.
        const int offsetX = layout.ycbcr == PixelLayout::Ycbcr::uyvy && layout.kind == PixelLayout::Kind::ycbcr
            ? x / 2 * 4
            : sampleX * planes.planeComponents(index);
        planes.data[std::size_t(index)]
            = buffer.data(index) + std::size_t(sampleY) * std::size_t(buffer.bytesPerRow(index)) + std::size_t(offsetX);
        planes.bytesPerRow[std::size_t(index)] = buffer.bytesPerRow(index);
    }
    return planes;
}

PixelPlanes PixelPlanes::allocate(std::uint32_t format, int width, int height)
{
    PixelPlanes planes;
    if (PixelLayout::of(format).kind == PixelLayout::Kind::unsupported || width <= 0 || height <= 0)
        return planes;
    planes.format = format;
    planes.width = width;
    planes.height = height;
    std::size_t total = 0;
    std::array<std::size_t, 3> offsets {};
    // Measures first. A 101 by 51 NV12 image has rows of 101 and 102 bytes, both padded to 128, so
    // chroma starts at 128 * 51 = 6528 and the total is 6528 + 128 * 26 = 9856.
    for (int index = 0; index < planes.planeCount(); ++index) {
        const int rowBytes = planes.planeWidth(index) * planes.planeComponents(index);
        const int aligned = (rowBytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
        planes.bytesPerRow[std::size_t(index)] = aligned;
        offsets[std::size_t(index)] = total;
        total += std::size_t(aligned) * std::size_t(planes.planeHeight(index));
    }
    // Pointers are taken only after this one resize, since resizing can move the storage and leave
    // earlier pointers dangling.
    planes.m_storage.resize(total);
    for (int index = 0; index < planes.planeCount(); ++index)
        planes.data[std::size_t(index)] = planes.m_storage.data() + offsets[std::size_t(index)];
    return planes;
}

void fillBlack(const PixelPlanes& planes)
{
    const PixelLayout layout = PixelLayout::of(planes.format);
    if (layout.kind == PixelLayout::Kind::rgb32) {
        // Black is opaque here; as the alpha byte differs from the other three, rows are written
        // pixel by pixel instead of with one memset.
        std::uint8_t pixel[4] = { 0, 0, 0, 0 };
        pixel[layout.alpha] = 255;
        for (int y = 0; y < planes.height; ++y) {
            std::uint8_t* row = planes.data[0] + std::size_t(y) * std::size_t(planes.bytesPerRow[0]);
            for (int x = 0; x < planes.width; ++x)
                std::memcpy(row + std::size_t(x) * 4, pixel, 4);
        }
        return;
    }
    if (layout.kind == PixelLayout::Kind::luma) {
        fillRows(planes.data[0], planes.bytesPerRow[0], planes.width, planes.height, 0);
        return;
    }
    if (layout.kind != PixelLayout::Kind::ycbcr)
        return;
    // Video range puts black luma at 16. Chroma is stored around a neutral 128, so filling it with
    // zero would give a strong tint instead of black.
    const std::uint8_t black = layout.fullRange ? 0 : 16;
    if (layout.ycbcr == PixelLayout::Ycbcr::uyvy) {
        const std::uint8_t pair[4] = { 128, black, 128, black };
        for (int y = 0; y < planes.height; ++y) {
            std::uint8_t* row = planes.data[0] + std::size_t(y) * std::size_t(planes.bytesPerRow[0]);
            for (int x = 0; x < planes.planeWidth(0); ++x)
                std::memcpy(row + std::size_t(x) * 4, pair, 4);
        }
        return;
    }
    fillRows(planes.data[0], planes.bytesPerRow[0], planes.width, planes.height, black);
    // For a width of 101, NV12 fills 51 * 2 = 102 bytes per chroma row, and I420 fills 51 in each
    // of its two chroma planes.
    for (int index = 1; index < planes.planeCount(); ++index)
        fillRows(planes.data[std::size_t(index)], planes.bytesPerRow[std::size_t(index)],
            planes.planeWidth(index) * planes.planeComponents(index), planes.planeHeight(index), 128);
}

} // namespace pixeltransfer
